// Assembly of the site's server, shared by Start and by tests that run the site in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/static_files.hpp"
#include "web/app.hpp"
#include "web/error.hpp"

namespace server {

class RequestMetrics;

// The paths of the route table, in its order.
std::vector<std::string_view> siteRoutePaths();

// In this order: the request-counting layer (when `requests` is given), the access-log and
// recovery layers, the renderer over the pages of `files`, then the routes. A page set that
// fails to load is returned before any route is added.
web::Result buildSite(web::App& app, const StaticFiles& files, RequestMetrics* requests = nullptr);

// Where the operations listener (metrics and probes) listens.
struct OperationsAddress {
  std::string host;  // empty: every address
  std::int64_t port = 0;
  std::string shown;  // as the operator wrote it, for messages
};

// Start with the pages of `files` (Start passes the embedded ones): a page set that fails to
// load ends the process with its error on standard error and status 1; so does an operations
// address that cannot be listened on. Otherwise serves at `port` on `host` (empty: all
// addresses) until serving fails, then prints the failure message.
void startSite(std::int64_t port, const StaticFiles& files, web::AppOptions options = {},
               std::optional<OperationsAddress> operations = std::nullopt, std::string host = {});

}  // namespace server
