/*
 * Turns the argument list into a complete Options, a help request or the first error met, so
 * half-filled options never reach the caller. Each argument is split into name and value, its name
 * is checked, its value is fetched, and only then is the value checked and stored. The usage text
 * is built here too, with its fault list taken from faultKinds() rather than written out.
 */
#include "emulator/options.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "emulator/integer.hpp"
#include "plinqo/version.hpp"

namespace emulator {

ParsedOptions parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // There are no positional arguments. An empty argument and a lone "-" are refused here, while
    // "--" gets through with an empty name and ends as an unknown option.
    if (arg.size() < 2 || arg[0] != '-')
      return OptionError{fmt::format("unexpected argument: {}", arg)};
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> inlineValue;
    // Only the first "=" splits, so --fault=delay=500 gives the name "fault" and the value
    // "delay=500".
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Returns at once, so arguments are judged from left to right: "--help --bogus" shows the
    // help, "--bogus --help" is an error.
    if (name == "h" || name == "help") return HelpRequested{};
    if (name == "strict") {
      if (inlineValue) return OptionError{"--strict takes no value"};
      options.strict = true;
      continue;
    }

    // Checked before a value is fetched, so a mistyped last option is reported as unknown and not
    // as lacking a value. A new option with a value needs both its name here and a branch below;
    // without the branch its value would land in seedFile.
    const bool known = name == "host" || name == "port" || name == "uid" || name == "pass" ||
                       name == "token-lifetime" || name == "seed-file" || name == "tls-cert" ||
                       name == "tls-key" || name == "fault";
    if (!known) return OptionError{fmt::format("unknown option: {}", arg)};
    std::string_view value;
    // An inline value counts as given even when empty, so --uid= sets an empty user id and does
    // not consume the next argument.
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--pass --strict" sets the password to
      // "--strict" and leaves strict mode off.
      value = args[++i];
    } else {
      return OptionError{fmt::format("option needs a value: --{}", name)};
    }

    if (name == "host") {
      if (value.empty()) return OptionError{"--host needs an address"};
      options.host = value;
    } else if (name == "port") {
      constexpr auto kLargestPort = std::numeric_limits<std::uint16_t>::max();
      const auto port = parseInteger(value);
      // The range is checked on the wide integer, before the cast: 65536 narrowed to 16 bits would
      // become 0, which asks for any free port.
      if (!port || *port < 0 || *port > kLargestPort) {
        return OptionError{
            fmt::format("--port must be an integer from 0 to {}, not \"{}\"", kLargestPort, value)};
      }
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "uid") {
      options.uid = value;
    } else if (name == "pass") {
      options.pass = value;
    } else if (name == "token-lifetime") {
      const auto seconds = parseInteger(value);
      if (!seconds || *seconds < 1 || *seconds > kLongestSeconds) {
        return OptionError{
            fmt::format("--token-lifetime must be a number of seconds from 1 to {}, not \"{}\"",
                        kLongestSeconds, value)};
      }
      options.tokenLifetimeSeconds = *seconds;
    } else if (name == "tls-cert") {
      options.tlsCertificate = value;
    } else if (name == "tls-key") {
      options.tlsKey = value;
    } else if (name == "fault") {
      auto fault = parseFaultSpec(value);
      if (const auto* error = std::get_if<FaultError>(&fault)) {
        return OptionError{"--fault: " + error->message};
      }
      // Faults add up over repeated options, whereas for the others the last value given wins.
      options.faults.push_back(std::get<Fault>(std::move(fault)));
    } else {
      options.seedFile = value;
    }
  }
  // Waits until all arguments are read, so the two options may come in either order. The
  // comparison is true when exactly one is empty; an empty value counts as not given.
  if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
    return OptionError{"--tls-cert and --tls-key go together: give both files or neither"};
  }
  return options;
}

namespace {

std::string faultTable() {
  std::string table;
  for (const FaultKind& kind : faultKinds()) {
    const std::string head =
        kind.value.empty() ? std::string(kind.name) : fmt::format("{}={}", kind.name, kind.value);
    // Pads the head to 30 characters so that the effects line up after 33 (2 + 30 + 1); a longer
    // head pushes its own effect to the right.
    table += fmt::format("  {:<30} {}\n", head, kind.effect);
  }
  return table;
}

}  // namespace

// The defaults quoted in the text are written by hand and must be changed along with the
// initializers in Options. Doubled braces are fmt's escape for a literal brace in the JSON
// examples.
std::string usageText(std::string_view program) {
  return fmt::format(
      "Usage: {} [options]\n"
      "A local stand-in of the Plinqo label service (version {}), for development and tests\n"
      "only.\n"
      "Labels live in memory and are lost when it stops.\n"
      "\n"
      "  --host ADDR             address to listen on (default 127.0.0.1)\n"
      "  --port N                port to listen on, 0 for any free one (default 9011)\n"
      "  --uid USER              user id that get-access-token accepts (default empty)\n"
      "  --pass PASSWORD         password that get-access-token accepts (default empty)\n"
      "  --token-lifetime SECS   lifetime of an access token in seconds (default 7200)\n"
      "  --seed-file FILE        start with the labels of this JSON file instead of the samples\n"
      "  --tls-cert FILE         serve HTTPS with this PEM certificate (chain) ...\n"
      "  --tls-key FILE          ... and this PEM private key; both or neither\n"
      "  --fault NAME[=VALUE][@PATH]\n"
      "                          switch a fault on from the start; repeatable. @PATH limits it\n"
      "                          to requests for exactly that path (e.g. @/api/new-label)\n"
      "  --strict                refuse API calls and editor URLs that break the protocol's\n"
      "                          rules: a parameter missing, unknown, repeated or out of order,\n"
      "                          \"+\" in a value, a lower-case or unescaped byte; the refusal\n"
      "                          names the rule\n"
      "  -h, --help              show this text\n"
      "\n"
      "Faults (each applies to the paths where it makes sense):\n"
      "{}"
      "\n"
      "While running, loopback clients switch faults without a restart:\n"
      "  PUT /_emulator/faults     body "
      "[{{\"name\":\"delay\",\"value\":\"500\",\"path\":\"/api/new-label\"}}]\n"
      "                            replaces the active set (\"value\" and \"path\" optional)\n"
      "  GET /_emulator/faults     the active set in that form\n"
      "  DELETE /_emulator/faults  switches every fault off\n"
      "Other peers get 403. GET /healthz answers {{\"labels\":N,\"faults\":[...]}} (HEAD: the\n"
      "same without the body).\n"
      "Each request-log line names the faults that shaped its answer (member \"fault\").\n",
      program, plinqo::kVersion, faultTable());
}

}  // namespace emulator
