#pragma once

#include <cstdint>
#include <memory>

#include "sdk/plinqo.hpp"

// The process-wide account record, set once by start-up before Start.
extern std::unique_ptr<sdk::ThirdApp> thirdApp;

// Builds the site's server and serves on all addresses at port. Returns only when serving has
// failed, after printing the failure message.
void Start(std::int64_t port);
