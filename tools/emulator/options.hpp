// The emulator's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emulator/faults.hpp"

namespace emulator {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9011;
  std::string uid{};
  std::string pass{};
  std::int64_t tokenLifetimeSeconds = 7200;
  std::string seedFile{};        // empty: the built-in sample labels
  std::string tlsCertificate{};  // both set: HTTPS
  std::string tlsKey{};
  std::vector<Fault> faults{};
  bool strict = false;  // refuse requests that break the protocol's rules
};

struct HelpRequested {};
struct OptionError {
  std::string message{};
};

using ParsedOptions = std::variant<Options, HelpRequested, OptionError>;

// Options take their value as the next argument or after "=" (--port=9011); one or two
// dashes are accepted.
ParsedOptions parseOptions(const std::vector<std::string_view>& args);

std::string usageText(std::string_view program);

}  // namespace emulator
