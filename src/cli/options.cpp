/*
 * Turns command-line arguments and named settings into checked values, or into an Exit that
 * carries a status and the complete text for the user. parseOptions walks the arguments and passes
 * the port text to parseIntegerLiteral, which handles the sign and leaves the digits to
 * parseMagnitude. Its Options then go to chooseDeployment, where an address given there outranks
 * the settings. The choose functions read settings through a lookup supplied by the caller, and
 * environmentSetting can serve as that lookup on the real environment. Nothing here prints or ends
 * the process, and no state is kept between calls.
 */
#include "cli/options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "text/log_quote.hpp"

namespace cli {
namespace {

constexpr std::string_view kPortName = "p";
constexpr std::string_view kIpName = "ip";

// ASCII letters fold to lower case; other bytes stay outside 'a'..'z'.
unsigned char foldCase(unsigned char byte) {
  // Setting this bit changes some other bytes as well: 0x10 becomes the digit "0". Digits and
  // underscores are therefore tested on the original byte, and the folded one is compared with
  // letters alone.
  return byte | 0x20;
}

bool isDecimalDigit(unsigned char byte) {
  return byte >= '0' && byte <= '9';
}

// "_" may stand only between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  // Remembers what the previous character was. "0x_1f" passes because the prefix counts as a
  // digit, "_1" fails at the start state, and "1__0" fails when the second underscore follows the
  // first.
  enum class Seen { start, digit, underscore, other };
  Seen seen = Seen::start;
  std::size_t index = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0') {
    const unsigned char marker = foldCase(static_cast<unsigned char>(text[1]));
    if (marker == 'b' || marker == 'o' || marker == 'x') {
      index = 2;
      seen = Seen::digit;  // the prefix counts as a digit here
      hex = marker == 'x';
    }
  }
  for (; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    const unsigned char folded = foldCase(byte);
    if (isDecimalDigit(byte) || (hex && folded >= 'a' && folded <= 'f')) {
      seen = Seen::digit;
      continue;
    }
    if (byte == '_') {
      if (seen != Seen::digit) return false;
      seen = Seen::underscore;
      continue;
    }
    if (seen == Seen::underscore) return false;
    seen = Seen::other;
  }
  // An underscore at the very end has no later character to expose it, so it is caught here.
  return seen != Seen::underscore;
}

// The magnitude after the sign. Digits are checked in order, so an overflow reports a range
// error even when a bad character follows it, as strconv.ParseUint does.
std::variant<std::uint64_t, IntegerError> parseMagnitude(std::string_view text) {
  if (text.empty()) return IntegerError::parse;
  unsigned base = 10;
  std::string_view digits = text;
  // A prefix needs at least one character after it. "0x" is too short, so it is read as octal and
  // fails on "x"; "0" leaves no digits, the loop does not run, and the value is 0.
  if (text[0] == '0') {
    const unsigned char marker =
        text.size() >= 3 ? foldCase(static_cast<unsigned char>(text[1])) : '\0';
    switch (marker) {
      case 'b':
        base = 2;
        digits.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        digits.remove_prefix(2);
        break;
      case 'x':
        base = 16;
        digits.remove_prefix(2);
        break;
      default:
        base = 8;
        digits.remove_prefix(1);
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For base 10 this is 1844674407370955162, and ten times that exceeds the 64-bit maximum. One
  // less still fits after the multiplication, but adding a digit above 5 then wraps, which the
  // comparison of next with value catches.
  const std::uint64_t cutoff = kMax / base + 1;  // smallest value whose product overflows
  bool sawUnderscore = false;
  std::uint64_t value = 0;
  for (const char character : digits) {
    const auto byte = static_cast<unsigned char>(character);
    unsigned digit = 0;
    if (byte == '_') {
      sawUnderscore = true;
      continue;
    }
    if (isDecimalDigit(byte)) {
      digit = byte - '0';
    } else if (foldCase(byte) >= 'a' && foldCase(byte) <= 'z') {
      // Letters count from 10 to 35 whatever the base, and the test against base then refuses
      // those that do not belong, such as "a" in a decimal literal.
      digit = foldCase(byte) - 'a' + 10;
    } else {
      return IntegerError::parse;
    }
    // The digit is checked before the overflow, so a character that is both invalid and one place
    // too far reports a parse error.
    if (digit >= base) return IntegerError::parse;
    if (value >= cutoff) return IntegerError::range;
    value *= base;
    const std::uint64_t next = value + digit;
    if (next < value) return IntegerError::range;
    value = next;
  }
  // Placement is judged on the text with its prefix, since an underscore directly after "0x" is
  // allowed. Coming last, it yields to a range error found in the loop.
  if (sawUnderscore && !underscoresWellPlaced(text)) return IntegerError::parse;
  return value;
}

// Gives one line without its newline, which parseOptions adds through fail. For the value "abc"
// and the name "p" it reads: invalid value "abc" for flag -p: parse error.
std::string invalidValueLine(std::string_view value, std::string_view name, IntegerError error) {
  // Go's %q quoting, the same as the logger's message member.
  std::string line = "invalid value ";
  text::appendLogQuoted(line, value);
  line += " for flag -";
  line += name;
  line += ": ";
  line += error == IntegerError::parse ? "parse error" : "value out of range";
  return line;
}

}  // namespace

// Ends with a newline, so an error line can be put in front and the result printed as it is. The
// default port is plain text here and does not follow a change made elsewhere.
std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text +=
      ":\n"
      "  -ip string\n"
      "    \tPlinqoCenter的安装IP地址\n"
      "  -p int\n"
      "    \tWEB端口 (default 8000)\n";
  return text;
}

// One sign at most is removed, so the second sign of "+-5" reaches parseMagnitude and is refused
// as a bad digit. An empty text and a lone sign both give a parse error.
std::variant<std::int64_t, IntegerError> parseIntegerLiteral(std::string_view text) {
  std::string_view unsignedPart = text;
  bool negative = false;
  if (!unsignedPart.empty() && (unsignedPart[0] == '+' || unsignedPart[0] == '-')) {
    negative = unsignedPart[0] == '-';
    unsignedPart.remove_prefix(1);
  }
  const auto magnitude = parseMagnitude(unsignedPart);
  if (const auto* error = std::get_if<IntegerError>(&magnitude)) return *error;
  const std::uint64_t value = std::get<std::uint64_t>(magnitude);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
  // With a minus, exactly 2^63 is allowed, because that is INT64_MIN; without one, the largest
  // value is 2^63 - 1.
  if (negative ? value > kMinMagnitude : value >= kMinMagnitude) return IntegerError::range;
  // Two's complement wrap (defined since C++20) also covers INT64_MIN.
  return static_cast<std::int64_t>(negative ? std::uint64_t{0} - value : value);
}

// Parsing stops at the first error, at "--" or at the first argument that is not an option, and
// whatever follows is ignored. An option given twice keeps its last value.
std::variant<Options, Exit> parseOptions(std::string_view program,
                                         std::span<const std::string_view> args) {
  const auto fail = [&](std::string message) {
    message += '\n';
    message += usageText(program);
    return Exit{kExitUsage, std::move(message)};
  };

  Options options;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view argument = args[next];
    // A lone "-" is too short to be an option and ends the parsing, just as a plain word does.
    if (argument.size() < 2 || argument[0] != '-') break;
    const std::size_t dashes = argument[1] == '-' ? 2 : 1;
    if (argument.size() == dashes) {
      ++next;  // "--": end of the options, dropped
      break;
    }
    std::string_view name = argument.substr(dashes);
    // The name has at least one character here, because an argument made of dashes alone was
    // handled above. "---p" leaves "-p" and "-=x" leaves "=x"; both are bad syntax.
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(argument));
    ++next;

    std::optional<std::string_view> value;
    // The first equals sign splits, so "-ip=a=b" gives the value "a=b". "-ip=" gives an empty
    // value that still counts as present, so the next argument is not consumed.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != kPortName && name != kIpName) {
      if (name == "h" || name == "help") return Exit{kExitHelp, usageText(program)};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // The next argument is taken whatever it looks like: "-ip -p" sets the address to "-p".
    if (!value) {
      if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }

    if (name == kIpName) {
      options.ip = *value;
      continue;
    }
    const auto port = parseIntegerLiteral(*value);
    if (const auto* error = std::get_if<IntegerError>(&port)) {
      return fail(invalidValueLine(*value, name, *error));
    }
    options.port = std::get<std::int64_t>(port);
  }
  return options;
}

// std::getenv needs a terminated string, which a view does not promise, hence the temporary. The
// result is a copy, so later changes to the environment do not affect it. A variable set to
// nothing gives an empty string, not nullopt.
std::optional<std::string> environmentSetting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// With an address given, the lookup is not called at all. Otherwise the public host is required,
// while a missing user or password becomes an empty string and does not stop the start.
std::variant<Deployment, Exit> chooseDeployment(const Options& options,
                                                const SettingLookup& lookup) {
  if (!options.ip.empty()) {
    // PlinqoCenter listens on plain HTTP at 9011; the address goes in as the operator wrote it.
    return Deployment{
        .host = "http://" + options.ip + ":9011", .uid = {}, .pass = {}, .isPublic = false};
  }
  std::optional<std::string> host = lookup(kPublicHostVariable);
  if (!host || host->empty()) {
    std::string line = "环境变量 ";
    line += kPublicHostVariable;
    line +=
        " 未设置：请设为普林克官网的基础URL（https://主机名，末尾不带/），"
        "或使用PlinqoCenter请用-ip设置IP地址\n";
    return Exit{kExitMissingSetting, std::move(line)};
  }
  return Deployment{.host = std::move(*host),
                    .uid = lookup(kDemoUidVariable).value_or(""),
                    .pass = lookup(kDemoPassVariable).value_or(""),
                    .isPublic = true};
}

namespace {

Exit badMetricsAddress(std::string_view value, std::string_view reason) {
  std::string line = "环境变量 ";
  line += kMetricsAddressVariable;
  line += " 的值 ";
  text::appendLogQuoted(line, value);
  line += " 无效：";
  line += reason;
  line += "；应为 主机:端口，例如 127.0.0.1:9464\n";
  return Exit{kExitBadSetting, std::move(line)};
}

// Accepts printable ASCII except the space and the punctuation listed. A colon passes here, so the
// callers deal with it themselves.
bool hostCharacterAllowed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f && c != '/' && c != '[' && c != ']' && c != '@' && c != '?' &&
         c != '#';
}

}  // namespace

// An unset or empty setting gives an empty optional, which is a valid outcome and distinct from
// the Exit for a bad value.
std::variant<std::optional<MetricsAddress>, Exit> chooseMetricsAddress(
    const SettingLookup& lookup) {
  const std::optional<std::string> value = lookup(kMetricsAddressVariable);
  if (!value || value->empty()) return std::optional<MetricsAddress>();
  const std::string_view text = *value;
  // The last colon separates the port, so "[::1]:9464" splits into "[::1]" and "9464". Without
  // brackets, "::1:9464" leaves "::1" as the host and is refused below for its colon. ":9464" is
  // accepted with an empty host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return badMetricsAddress(text, "缺少端口");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) {
      return badMetricsAddress(text, "IPv6 地址的方括号不完整");
    }
    host = host.substr(1, host.size() - 2);
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') {
        return badMetricsAddress(text, "方括号中不是 IPv6 地址");
      }
    }
  } else if (!std::all_of(host.begin(), host.end(), hostCharacterAllowed)) {
    return badMetricsAddress(text, "主机名含有不允许的字符");
  } else if (host.find(':') != std::string_view::npos) {
    return badMetricsAddress(text, "IPv6 地址须写在方括号中，例如 [::1]:9464");
  }
  // Five digits at most keep std::stoll from overflowing, and the digit test keeps it from
  // throwing on other text. Anything else becomes -1, so the range check refuses it with the same
  // message as "99999". Port 0 is accepted.
  const bool decimal =
      !portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::int64_t port = decimal ? std::stoll(std::string(portText)) : -1;
  if (port < 0 || port > 65535) {
    return badMetricsAddress(text, "端口须为 0 到 65535 之间的十进制数");
  }
  return std::optional<MetricsAddress>(MetricsAddress{std::string(host), port, std::string(text)});
}

namespace {

Exit badSetting(std::string_view variable, std::string_view value, std::string_view reason,
                std::string_view expected) {
  std::string line = "环境变量 ";
  line += variable;
  line += " 的值 ";
  text::appendLogQuoted(line, value);
  line += " 无效：";
  line += reason;
  line += "；";
  line += expected;
  line += "\n";
  return Exit{kExitBadSetting, std::move(line)};
}

}  // namespace

// Returns the host without brackets, or an empty string when the setting is unset or empty.
std::variant<std::string, Exit> chooseListenAddress(const SettingLookup& lookup) {
  const std::optional<std::string> value = lookup(kListenAddressVariable);
  if (!value || value->empty()) return std::string();
  constexpr std::string_view expected = "应为 IP 地址或主机名（端口由 -p 指定），例如 127.0.0.1";
  std::string_view host = *value;
  const bool bracketed = host.starts_with('[');
  if (bracketed) {
    if (!host.ends_with(']') || host.size() < 3) {
      return badSetting(kListenAddressVariable, *value, "IPv6 地址的方括号不完整", expected);
    }
    host = host.substr(1, host.size() - 2);
  }
  if (bracketed || host.find(':') != std::string_view::npos) {
    in6_addr parsed{};
    // inet_pton does not accept a zone, so it is cut off for the check and kept in the result:
    // "fe80::1%eth0" is tested as "fe80::1" and returned whole.
    const std::string address(host.substr(0, host.find('%')));
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
      return badSetting(kListenAddressVariable, *value, "不是 IPv6 地址（端口须由 -p 指定）",
                        expected);
    }
    return std::string(host);
  }
  if (!std::all_of(host.begin(), host.end(), hostCharacterAllowed)) {
    return badSetting(kListenAddressVariable, *value, "主机名含有不允许的字符", expected);
  }
  return std::string(host);
}

std::variant<std::optional<std::uint64_t>, Exit> chooseDescriptorLimit(
    const SettingLookup& lookup) {
  const std::optional<std::string> value = lookup(kDescriptorLimitVariable);
  if (!value || value->empty()) return std::optional<std::uint64_t>();
  // Nine digits at most keep std::stoull within range. Other text becomes 0, which is below the
  // least limit, so one message serves both malformed and too small values.
  const bool decimal = value->size() <= 9 && std::all_of(value->begin(), value->end(), [](char c) {
                         return c >= '0' && c <= '9';
                       });
  const std::uint64_t limit = decimal ? std::stoull(*value) : 0;
  if (limit < kLeastDescriptorLimit) {
    return badSetting(kDescriptorLimitVariable, *value, "须为不小于 64 的十进制整数", "例如 16384");
  }
  return std::optional<std::uint64_t>(limit);
}

}  // namespace cli
