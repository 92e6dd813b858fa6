#pragma once

#include <cstdint>

#include "server/third_app.hpp"

// Builds the site's server and serves on all addresses at port. Returns only when serving has
// failed, after printing the failure message.
void Start(std::int64_t port);
