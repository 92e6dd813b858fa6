#include "emulator/options.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace emulator {

namespace {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-')
      return OptionError{fmt::format("unexpected argument: {}", arg)};
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> inlineValue;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") return HelpRequested{};

    const bool known = name == "host" || name == "port" || name == "uid" || name == "pass" ||
                       name == "token-lifetime" || name == "seed-file";
    if (!known) return OptionError{fmt::format("unknown option: {}", arg)};
    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return OptionError{fmt::format("option needs a value: --{}", name)};
    }

    if (name == "host") {
      if (value.empty()) return OptionError{"--host needs an address"};
      options.host = value;
    } else if (name == "port") {
      const auto port = parseInteger(value);
      if (!port || *port < 0 || *port > 65535) {
        return OptionError{
            fmt::format("--port must be an integer from 0 to 65535, not \"{}\"", value)};
      }
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "uid") {
      options.uid = value;
    } else if (name == "pass") {
      options.pass = value;
    } else if (name == "token-lifetime") {
      const auto seconds = parseInteger(value);
      if (!seconds || *seconds < 1 || *seconds > 10 * 365 * 24 * 3600) {
        return OptionError{fmt::format(
            "--token-lifetime must be a number of seconds from 1 to 315360000, not \"{}\"", value)};
      }
      options.tokenLifetimeSeconds = *seconds;
    } else {
      options.seedFile = value;
    }
  }
  return options;
}

std::string usageText(std::string_view program) {
  return fmt::format(
      "Usage: {} [options]\n"
      "A local stand-in of the Plinqo label service, for development and tests only.\n"
      "Labels live in memory and are lost when it stops.\n"
      "\n"
      "  --host ADDR             address to listen on (default 127.0.0.1)\n"
      "  --port N                port to listen on, 0 for any free one (default 9011)\n"
      "  --uid USER              user id that get-access-token accepts (default empty)\n"
      "  --pass PASSWORD         password that get-access-token accepts (default empty)\n"
      "  --token-lifetime SECS   lifetime of an access token in seconds (default 7200)\n"
      "  --seed-file FILE        start with the labels of this JSON file instead of the samples\n"
      "  -h, --help              show this text\n",
      program);
}

}  // namespace emulator
