// Assembly of the site's server, shared by Start and by tests that run the site in-process.
#pragma once

#include <cstdint>

#include "server/static_files.hpp"
#include "web/app.hpp"
#include "web/error.hpp"

namespace server {

// In this order: the access-log and recovery layers, the renderer over the pages of `files`,
// then the routes. A page set that fails to load is returned before any route is added.
web::Result buildSite(web::App& app, const StaticFiles& files);

// Start with the pages of `files` (Start passes the embedded ones): a page set that fails to
// load ends the process with its error on standard error and status 1; otherwise serves on
// all addresses at `port` until serving fails, then prints the failure message.
void startSite(std::int64_t port, const StaticFiles& files, web::AppOptions options = {});

}  // namespace server
