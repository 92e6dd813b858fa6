/*
 * Turns faults from text into checked values and picks the ones that shape an answer. Command-line
 * specs and JSON lists both end in validateFault, which looks the name up in kRules and puts the
 * value in normal form. FaultSet holds the current list behind a mutex and hands out copies; an
 * ApplicableFaults built from such a list keeps the faults for one path and records which were
 * used. A new fault needs its enumerator, its text in faultNameText and a row in kRules.
 */
#include "emulator/faults.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "emulator/integer.hpp"
#include "text/ascii.hpp"

namespace emulator {

namespace {

// What a fault's value may be. Each kind has a check in normalValue and a wording in valueNeeded,
// which must change together.
enum class ValueKind {
  none,
  milliseconds,
  seconds,
  signedSeconds,
  mebibytes,
  errorStatus,
  frameOptions,
  sourceList
};

// Ties a fault to its help text and to the kind that decides how its value is checked. The value
// text only describes: "500|502" restricts nothing, ValueKind::errorStatus does.
struct KindRule {
  FaultName name;
  std::string_view value;  // for --help: what the value is
  std::string_view effect;
  ValueKind valueKind;
};

// In the order --help and the README list them.
constexpr std::array kRules{
    KindRule{FaultName::refuseCredentials, "",
             "the token exchange refuses the credentials (\"用户名或密码错误\")", ValueKind::none},
    KindRule{FaultName::errWithoutMessage, "", "API replies are {\"rc\":\"ERR\"} with no errmsg",
             ValueKind::none},
    KindRule{FaultName::expiredToken, "",
             "list, new and del refuse the token as expired (\"token无效或已过期\")",
             ValueKind::none},
    KindRule{FaultName::tokenLifetime, "SECONDS",
             "the token exchange gives this expirt; tokens last that long", ValueKind::seconds},
    KindRule{FaultName::delay, "MS", "the answer goes out after this many milliseconds",
             ValueKind::milliseconds},
    KindRule{FaultName::truncate, "",
             "the body is cut off halfway after a Content-Length for all of it", ValueKind::none},
    KindRule{FaultName::htmlError, "500|502",
             "an HTML error page with this status instead of the answer", ValueKind::errorStatus},
    KindRule{FaultName::drop, "", "the connection closes unanswered once the request is read",
             ValueKind::none},
    KindRule{FaultName::largeBody, "MIB",
             "JSON replies are padded with spaces to about this many MiB", ValueKind::mebibytes},
    KindRule{FaultName::frameOptions, "DENY|SAMEORIGIN",
             "the editor page carries X-Frame-Options: VALUE", ValueKind::frameOptions},
    KindRule{FaultName::frameAncestors, "SOURCES",
             "the editor page carries CSP frame-ancestors SOURCES", ValueKind::sourceList},
    KindRule{FaultName::clockOffset, "[+-]SECONDS",
             "Date header and token expiry as if the clock ran this far ahead",
             ValueKind::signedSeconds},
    KindRule{FaultName::missingThumbnails, "", "/utils/thumb answers 404 for every id",
             ValueKind::none},
    KindRule{FaultName::closeAfterActing, "",
             "the request takes effect, then the connection closes unanswered", ValueKind::none},
};

// Compares with faultNameText, so the spelling of a name is kept in one place. The pointer refers
// to the static kRules and stays valid; null means that no fault has that name.
const KindRule* ruleNamed(std::string_view text) {
  const auto* rule = std::find_if(kRules.begin(), kRules.end(), [text](const KindRule& r) {
    return faultNameText(r.name) == text;
  });
  return rule == kRules.end() ? nullptr : rule;
}

constexpr std::int64_t kLongestDelayMs = 10 * 60 * 1000;
constexpr std::int64_t kLargestMiB = 256;

// Both limits are inclusive. Printing the parsed number again gives equal values one spelling:
// "007" becomes "7", and with allowPlus "+30" becomes "30". The plus has to go first because
// parseInteger refuses it.
std::optional<std::string> integerIn(std::string_view text, std::int64_t low, std::int64_t high,
                                     bool allowPlus = false) {
  if (allowPlus && text.starts_with('+')) text.remove_prefix(1);
  const auto value = parseInteger(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return std::to_string(*value);
}

// A CSP source list goes into a header: printable ASCII only, and no "," or ";" that would
// start another directive or policy.
bool isSourceList(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != ',' && c != ';';
  });
}

// Gives the value in the form that is stored, or nothing when it breaks the rule of its kind. An
// empty value fails for every kind but none.
std::optional<std::string> normalValue(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::none:
      return std::string();
    case ValueKind::milliseconds:
      return integerIn(value, 0, kLongestDelayMs);
    case ValueKind::seconds:
      return integerIn(value, 0, kLongestSeconds);
    case ValueKind::signedSeconds:
      return integerIn(value, -kLongestSeconds, kLongestSeconds, true);
    case ValueKind::mebibytes:
      return integerIn(value, 1, kLargestMiB);
    case ValueKind::errorStatus:
      if (value == "500" || value == "502") return std::string(value);
      return std::nullopt;
    case ValueKind::frameOptions: {
      std::string normal = text::upperCase(value);
      if (normal == "DENY" || normal == "SAMEORIGIN") return normal;
      return std::nullopt;
    }
    case ValueKind::sourceList:
      if (isSourceList(value)) return std::string(value);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string valueNeeded(ValueKind kind) {
  switch (kind) {
    case ValueKind::milliseconds:
      return fmt::format("an integer number of milliseconds from 0 to {}", kLongestDelayMs);
    case ValueKind::seconds:
      return fmt::format("an integer number of seconds from 0 to {}", kLongestSeconds);
    case ValueKind::signedSeconds:
      return fmt::format("a signed integer number of seconds from -{0} to +{0}", kLongestSeconds);
    case ValueKind::mebibytes:
      return fmt::format("an integer number of MiB from 1 to {}", kLargestMiB);
    case ValueKind::errorStatus:
      return "500 or 502";
    case ValueKind::frameOptions:
      return "DENY or SAMEORIGIN";
    case ValueKind::sourceList:
      return "a CSP source list (printable ASCII without \",\" or \";\")";
    case ValueKind::none:
      break;
  }
  return "no value";
}

// Stricter than isSourceList in that a space is refused too. Neither "?" nor "#" may occur, since
// they would end the path part of a URL, and Fault::appliesTo compares the whole text.
bool isPath(std::string_view path) {
  return path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
           return c > 0x20 && c < 0x7F && c != '?' && c != '#';
         });
}

}  // namespace

std::string_view faultNameText(FaultName name) {
  switch (name) {
    case FaultName::refuseCredentials:
      return "refuse-credentials";
    case FaultName::errWithoutMessage:
      return "err-without-message";
    case FaultName::expiredToken:
      return "expired-token";
    case FaultName::tokenLifetime:
      return "token-lifetime";
    case FaultName::delay:
      return "delay";
    case FaultName::truncate:
      return "truncate";
    case FaultName::htmlError:
      return "html-error";
    case FaultName::drop:
      return "drop";
    case FaultName::largeBody:
      return "large-body";
    case FaultName::frameOptions:
      return "frame-options";
    case FaultName::frameAncestors:
      return "frame-ancestors";
    case FaultName::clockOffset:
      return "clock-offset";
    case FaultName::missingThumbnails:
      return "missing-thumbnails";
    case FaultName::closeAfterActing:
      return "close-after-acting";
  }
  return {};  // not one of the names
}

std::optional<FaultName> parseFaultName(std::string_view text) {
  const KindRule* rule = ruleNamed(text);
  if (rule == nullptr) return std::nullopt;
  return rule->name;
}

const std::vector<FaultKind>& faultKinds() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe. The views stay valid because they point at string literals.
  static const std::vector<FaultKind> kinds = [] {
    std::vector<FaultKind> out;
    for (const KindRule& rule : kRules) {
      out.push_back({.name = faultNameText(rule.name), .value = rule.value, .effect = rule.effect});
    }
    return out;
  }();
  return kinds;
}

// Checks run in the order name, path, value, and the first failure is the one reported. A fault
// that takes no value refuses one instead of dropping it.
std::variant<Fault, FaultError> validateFault(Fault fault) {
  const KindRule* rule = ruleNamed(fault.name);
  if (rule == nullptr) return FaultError{fmt::format("unknown fault \"{}\"", fault.name)};
  if (!fault.path.empty() && !isPath(fault.path)) {
    return FaultError{fmt::format(
        "fault {}: the path must start with \"/\" and hold no spaces, \"?\" or \"#\", not \"{}\"",
        fault.name, fault.path)};
  }
  if (rule->valueKind == ValueKind::none) {
    if (!fault.value.empty()) return FaultError{fmt::format("fault {} takes no value", fault.name)};
    return fault;
  }
  const auto value = normalValue(rule->valueKind, fault.value);
  if (!value) {
    return FaultError{fmt::format("fault {} needs {} as its value, not \"{}\"", fault.name,
                                  valueNeeded(rule->valueKind), fault.value)};
  }
  fault.value = *value;
  return fault;
}

std::variant<Fault, FaultError> parseFaultSpec(std::string_view spec) {
  Fault fault;
  // The path is split off before "=" is looked for, so a "=" inside it does not start a value.
  // With "delay=500@/a=b" the path is "/a=b", the value "500" and the name "delay". The first "@"
  // decides, so a value given this way cannot contain one.
  if (const auto at = spec.find('@'); at != std::string_view::npos) {
    fault.path = spec.substr(at + 1);
    spec = spec.substr(0, at);
    // Must be caught here: validateFault accepts an empty path as meaning every path, so "drop@"
    // would otherwise hit all requests.
    if (fault.path.empty()) return FaultError{"a fault's @PATH must not be empty"};
  }
  if (const auto equals = spec.find('='); equals != std::string_view::npos) {
    fault.value = spec.substr(equals + 1);
    spec = spec.substr(0, equals);
  }
  fault.name = spec;
  return validateFault(std::move(fault));
}

// All or nothing: the first bad entry ends the parse with an error, so a caller never receives
// part of a list. An empty array is valid and gives an empty list.
std::variant<std::vector<Fault>, FaultError> parseFaultList(std::string_view json) {
  boost::system::error_code parseError;
  const boost::json::value document = boost::json::parse(json, parseError);
  if (parseError) return FaultError{"the body is not valid JSON: " + parseError.message()};
  if (!document.is_array()) return FaultError{"the body must be a JSON array of faults"};
  std::vector<Fault> faults;
  for (std::size_t index = 0; index < document.as_array().size(); ++index) {
    const boost::json::value& entry = document.as_array()[index];
    const auto problem = [index](std::string_view what) {
      return FaultError{fmt::format("fault {}: {}", index, what)};
    };
    if (!entry.is_object()) return problem("not an object");
    Fault fault;
    for (const auto& member : entry.as_object()) {
      const boost::json::value& value = member.value();
      // Integers become text so that validateFault treats both spellings alike: 500 and "500" end
      // up the same. A fraction such as 1.5 or a boolean falls through to the string check and is
      // refused.
      if (member.key() == "value" && (value.is_int64() || value.is_uint64())) {
        fault.value = boost::json::serialize(value);
        continue;
      }
      if (!value.is_string())
        return problem(fmt::format("\"{}\" must be a string", std::string_view(member.key())));
      if (member.key() == "name") {
        fault.name = value.as_string();
      } else if (member.key() == "value") {
        fault.value = value.as_string();
      } else if (member.key() == "path") {
        fault.path = value.as_string();
      } else {
        return problem(fmt::format("unknown member \"{}\"", std::string_view(member.key())));
      }
    }
    auto checked = validateFault(std::move(fault));
    if (auto* error = std::get_if<FaultError>(&checked)) return problem(error->message);
    faults.push_back(std::get<Fault>(std::move(checked)));
  }
  return faults;
}

// Leaves out empty members, which parseFaultList reads back as empty, so a validated list survives
// the round trip.
std::string faultListJson(const std::vector<Fault>& faults) {
  boost::json::array array;
  for (const Fault& fault : faults) {
    boost::json::object object{{"name", fault.name}};
    if (!fault.value.empty()) object.emplace("value", fault.value);
    if (!fault.path.empty()) object.emplace("path", fault.path);
    array.push_back(std::move(object));
  }
  return boost::json::serialize(array);
}

FaultSet::FaultSet(std::vector<Fault> faults) {
  replace(std::move(faults));
}

// Duplicates are resolved before the lock is taken, which is then held only for the move. An
// earlier twin is erased and the later one appended, so "delay=100", "drop", "delay=200" leaves
// "drop", "delay=200". The same name with another path is a different fault and stays.
void FaultSet::replace(std::vector<Fault> faults) {
  std::vector<Fault> kept;
  for (Fault& fault : faults) {
    std::erase_if(kept,
                  [&](const Fault& k) { return k.name == fault.name && k.path == fault.path; });
    kept.push_back(std::move(fault));
  }
  std::lock_guard lock(mutex_);
  faults_ = std::move(kept);
}

std::vector<Fault> FaultSet::active() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

ApplicableFaults::ApplicableFaults(const std::vector<Fault>& faults, std::string_view requestPath) {
  for (const Fault& fault : faults) {
    if (fault.appliesTo(requestPath)) faults_.push_back(fault);
  }
}

// A fault with a path returns at once, since the constructor kept it only because that path
// matches; one for every path is remembered and returned only if no such fault follows. The
// pointer leads into faults_, so it must not outlive this object.
const Fault* ApplicableFaults::find(FaultName name) const {
  const std::string_view text = faultNameText(name);
  const Fault* found = nullptr;
  for (const Fault& fault : faults_) {
    if (fault.name != text) continue;
    if (!fault.path.empty()) return &fault;
    found = &fault;
  }
  return found;
}

bool ApplicableFaults::has(FaultName name) const {
  return find(name) != nullptr;
}

// An empty string means that the fault applies but takes no value, unlike nullopt, which means
// that it does not apply. To ask without leaving a mark in used(), call has.
std::optional<std::string> ApplicableFaults::use(FaultName name) {
  const Fault* fault = find(name);
  if (fault == nullptr) return std::nullopt;
  // A name is noted once, in the order of first use: "delay", "drop", "delay" gives "delay,drop".
  if (std::find(usedNames_.begin(), usedNames_.end(), fault->name) == usedNames_.end()) {
    usedNames_.push_back(fault->name);
    if (!used_.empty()) used_ += ',';
    used_ += fault->name;
  }
  return fault->value;
}

}  // namespace emulator
