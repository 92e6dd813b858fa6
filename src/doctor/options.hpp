// plinqo-doctor's command line, as a pure function: the site's own -ip (and -p, which gives the
// default site origin's port), plus --site-origin and --json. The conventions are the site's:
// one or two dashes, the value after "=" or as the next argument, the last occurrence wins.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/options.hpp"
#include "doctor/urls.hpp"

namespace doctor {

struct Options {
  std::string ip;  // PlinqoCenter's address, as the site takes it; empty for the public service
  Origin siteOrigin{"http", "localhost", 8000};
  bool json = false;
};

std::string usageText(std::string_view program);

// A help request gives the usage text and status 0; an error its message, the usage text and
// status 2.
std::variant<Options, cli::Exit> parseOptions(std::string_view program,
                                              std::span<const std::string_view> args);

}  // namespace doctor
