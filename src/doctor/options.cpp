/*
 * Reads the arguments once from left to right and returns either the filled options or an exit
 * with its text and status. The first error or help request ends the reading. The port and the
 * site origin are held aside until the loop is done, because a given origin overrides the port in
 * whatever order they came.
 */
#include "doctor/options.hpp"

#include <fmt/format.h>

#include <optional>

#include "plinqo/version.hpp"

namespace doctor {

std::string usageText(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -ip string\n"
      "    \taddress of the on-premises PlinqoCenter server, as given to the site\n"
      "  -json\n"
      "    \tprint the findings as one JSON document\n"
      "  -p int\n"
      "    \tthe site's port, for the default site origin (default 8000)\n"
      "  -site-origin string\n"
      "    \tthe origin from which browsers load the site (default http://localhost:PORT)\n"
      "Checks why the site cannot work with the label service on this machine, with the\n"
      "site's settings: PLINQO_PUBLIC_HOST, PLINQO_DEMO_UID, PLINQO_DEMO_PASS (or -ip), the\n"
      "proxy and trust-store variables. Exit status: 0 when nothing failed, 1 otherwise, 2 for\n"
      "a usage error. Version {}.\n",
      program, plinqo::kVersion);
}

std::variant<Options, cli::Exit> parseOptions(std::string_view program,
                                              std::span<const std::string_view> args) {
  const auto fail = [&](std::string_view message) {
    return cli::Exit{cli::kExitUsage, fmt::format("{}\n{}", message, usageText(program))};
  };
  Options options;
  std::optional<std::string_view> siteOrigin;
  std::int64_t port = cli::kDefaultPort;

  // The body advances `next` itself, by one for the flag and by one more when its value is a
  // separate argument.
  for (size_t next = 0; next < args.size();) {
    const std::string_view argument = args[next++];
    if (argument.size() < 2 || argument[0] != '-') {
      return fail(fmt::format("unexpected argument: {}", argument));
    }
    const size_t dashes = argument[1] == '-' ? 2 : 1;
    std::string_view name = argument.substr(dashes);
    // Refuses "--", which leaves an empty name, as well as "---p" and "-=5".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", argument));
    }
    std::optional<std::string_view> value;
    // Cuts at the first "=", so the value may contain more of them, and "-ip=" gives an empty
    // value, not a missing one.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") return cli::Exit{cli::kExitHelp, usageText(program)};
    // A boolean never takes the next argument: "-json=false" works, but in "-json false" the
    // second word is an unexpected argument.
    if (name == "json") {
      if (value && *value != "true" && *value != "false") {
        return fail(fmt::format("invalid boolean value \"{}\" for -json", *value));
      }
      options.json = !value || *value == "true";
      continue;
    }
    // Comes before the value is fetched, so an unknown flag at the end is reported as unknown and
    // not as lacking a value.
    if (name != "ip" && name != "p" && name != "site-origin") {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (next == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // Taken as it is, even with a leading dash: "-ip -json" sets the address to "-json".
      value = args[next++];
    }
    if (name == "ip") {
      options.ip = *value;
    } else if (name == "site-origin") {
      siteOrigin = *value;
    } else {
      const auto parsed = cli::parseIntegerLiteral(*value);
      const auto* number = std::get_if<std::int64_t>(&parsed);
      // The pointer is null when the text did not parse to an integer. The range keeps the later
      // cast to 16 bits free of loss.
      if (number == nullptr || *number < 1 || *number > 65535) {
        return fail(fmt::format("invalid value \"{}\" for flag -p: not a port number", *value));
      }
      port = *number;
    }
  }

  if (siteOrigin) {
    // Checks only the last origin given; an earlier one has been overwritten unchecked.
    SiteOriginCheck check = checkSiteOrigin(*siteOrigin);
    if (!check.origin) {
      return fail(fmt::format("invalid value \"{}\" for flag -site-origin: {}", *siteOrigin,
                              check.problem));
    }
    options.siteOrigin = std::move(*check.origin);
  } else {
    options.siteOrigin.port = static_cast<std::uint16_t>(port);
  }
  return options;
}

}  // namespace doctor
