// The site's command line and the choice of the label service's deployment, as pure functions:
// no I/O here (environmentSetting only reads the environment), the caller writes the texts and
// ends the process.
//
// The parser follows the conventions and texts of Go's standard flag package: one or two
// dashes, the value after "=" or as the whole next argument, the first non-option argument
// ends the options, "--" ends them and is dropped, the last occurrence of an option wins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace cli {

inline constexpr std::int64_t kDefaultPort = 8000;

struct Options {
  std::int64_t port = kDefaultPort;  // any int64; whether it can be listened on is found later
  std::string ip;                    // PlinqoCenter's address; empty selects the public service
  friend bool operator==(const Options&, const Options&) = default;
};

// The process ends here: exit status and the whole text for standard error.
struct Exit {
  int status = 0;
  std::string stderrText;
  friend bool operator==(const Exit&, const Exit&) = default;
};

inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitMissingSetting = 1;

// "Usage of <program>:" and one entry per option, in the order of their names.
std::string usageText(std::string_view program);

// Parses the arguments that follow the program name. A help request gives the usage text and
// status 0; an error gives its message line, the usage text and status 2.
std::variant<Options, Exit> parseOptions(std::string_view program,
                                         std::span<const std::string_view> args);

// A literal as Go's strconv.ParseInt(text, 0, 64) reads it: optional sign; base prefix 0x/0X,
// 0o/0O, 0b/0B or a bare leading 0 (octal), else decimal; "_" only between digits or right
// after the prefix.
enum class IntegerError { parse, range };
std::variant<std::int64_t, IntegerError> parseIntegerLiteral(std::string_view text);

// Names of the deployment settings in the environment.
inline constexpr std::string_view kPublicHostVariable = "PLINQO_PUBLIC_HOST";
inline constexpr std::string_view kDemoUidVariable = "PLINQO_DEMO_UID";
inline constexpr std::string_view kDemoPassVariable = "PLINQO_DEMO_PASS";

// Looks a deployment setting up by name; nullopt when it is not set.
using SettingLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as a SettingLookup: the one impure function here.
std::optional<std::string> environmentSetting(std::string_view name);

// What the account record is made of, and whether the public service's note is due.
struct Deployment {
  std::string host;
  std::string uid;
  std::string pass;
  bool isPublic = false;
  friend bool operator==(const Deployment&, const Deployment&) = default;
};

// On-premises when options.ip is set (no setting is read then), else the public service from
// the settings; a missing or empty public host ends the process with status 1.
std::variant<Deployment, Exit> chooseDeployment(const Options& options,
                                                const SettingLookup& lookup);

// Where the operations listener (metrics and probes) listens: HOST:PORT, the host empty for
// every address, an IPv6 address in brackets, the port decimal (0: one the system picks).
inline constexpr std::string_view kMetricsAddressVariable = "PLINQO_METRICS_ADDRESS";
inline constexpr int kExitBadSetting = 1;

struct MetricsAddress {
  std::string host;  // without brackets
  std::int64_t port = 0;
  std::string text;  // as the operator wrote it
  friend bool operator==(const MetricsAddress&, const MetricsAddress&) = default;
};

// Read in every mode. Unset or empty: the listener is off (nullopt). A value not of the form
// above ends the process with status 1 and a line naming the variable.
std::variant<std::optional<MetricsAddress>, Exit> chooseMetricsAddress(const SettingLookup& lookup);

// Where the site listens, at the port of -p: an IP address (IPv6 with or without brackets) or a
// host name. Unset or empty: every address (""). A value of another form ends the process with
// status 1 and a line naming the variable.
inline constexpr std::string_view kListenAddressVariable = "PLINQO_LISTEN_ADDRESS";
std::variant<std::string, Exit> chooseListenAddress(const SettingLookup& lookup);

// The process's limit of open descriptors (its soft RLIMIT_NOFILE), set at start: a decimal
// number from kLeastDescriptorLimit up. Unset or empty: the limit as inherited (nullopt).
inline constexpr std::string_view kDescriptorLimitVariable = "PLINQO_DESCRIPTOR_LIMIT";
inline constexpr std::uint64_t kLeastDescriptorLimit = 64;
std::variant<std::optional<std::uint64_t>, Exit> chooseDescriptorLimit(const SettingLookup& lookup);

}  // namespace cli
