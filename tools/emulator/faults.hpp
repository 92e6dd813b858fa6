// Faults that make the emulator answer the way a failing label service does. They are set at
// start (--fault) and replaced while running through the control route.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace emulator {

// The faults the emulator knows, for the answers to ask for without spelling their names.
enum class FaultName : std::uint8_t {
  refuseCredentials,
  errWithoutMessage,
  expiredToken,
  tokenLifetime,
  delay,
  truncate,
  htmlError,
  drop,
  largeBody,
  frameOptions,
  frameAncestors,
  clockOffset,
  missingThumbnails,
  closeAfterActing,
};

// The name as --fault, the control route and the request log write it: "html-error".
std::string_view faultNameText(FaultName name);
// The fault that `text` names, spelt exactly so (letter case too).
std::optional<FaultName> parseFaultName(std::string_view text);

// The longest token lifetime and clock offset, on the command line and in faults: ten years.
inline constexpr std::int64_t kLongestSeconds = 10LL * 365 * 24 * 3600;

struct Fault {
  std::string name{};
  std::string value{};  // empty for a fault that takes none
  std::string path{};   // empty: every path the fault makes sense for
  friend bool operator==(const Fault&, const Fault&) = default;

  bool appliesTo(std::string_view requestPath) const { return path.empty() || path == requestPath; }
};

struct FaultError {
  std::string message{};
};

// One entry of the table that --help and the README show.
struct FaultKind {
  std::string_view name;
  std::string_view value;  // what the value is; empty when the fault takes none
  std::string_view effect;
};
const std::vector<FaultKind>& faultKinds();

// Checks a fault's name, value and path; the value comes back in its normal form
// ("+30" → "30", "deny" → "DENY").
std::variant<Fault, FaultError> validateFault(Fault fault);

// NAME[=VALUE][@PATH], as --fault takes it.
std::variant<Fault, FaultError> parseFaultSpec(std::string_view spec);

// [{"name":...,"value":...,"path":...}, ...] with "value" and "path" optional; a number is
// accepted as the value too.
std::variant<std::vector<Fault>, FaultError> parseFaultList(std::string_view json);
std::string faultListJson(const std::vector<Fault>& faults);

// The active faults, shared by every connection. Thread-safe.
class FaultSet {
 public:
  explicit FaultSet(std::vector<Fault> faults = {});

  // A later fault of the same name and path takes the place of an earlier one.
  void replace(std::vector<Fault> faults);
  std::vector<Fault> active() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_{};
};

// The faults of `faults` that apply to one request path, for the answer to look up by name.
class ApplicableFaults {
 public:
  ApplicableFaults(const std::vector<Fault>& faults, std::string_view requestPath);

  // The value of the named fault when it applies (a fault limited to this very path wins over
  // one for every path), and notes it as having shaped the answer.
  std::optional<std::string> use(FaultName name);
  bool has(FaultName name) const;
  // The names of the faults used so far, comma-separated; empty when none.
  const std::string& used() const { return used_; }

 private:
  const Fault* find(FaultName name) const;

  std::vector<Fault> faults_{};
  std::vector<std::string> usedNames_{};
  std::string used_{};
};

}  // namespace emulator
