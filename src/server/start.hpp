#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/process_third_app.hpp"
#include "server/site.hpp"

// Builds the site's server and serves at port, on `host` (empty: all addresses). Returns only
// when serving has failed, after printing the failure message.
// With an operations address, the metrics and probes listen there too.
void Start(std::int64_t port, std::optional<server::OperationsAddress> operations = std::nullopt,
           std::string host = {});
