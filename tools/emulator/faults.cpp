#include "emulator/faults.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace emulator {

namespace {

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

struct KindRule {
  FaultKind kind;
  ValueKind value;
};

const std::vector<KindRule>& rules() {
  static const std::vector<KindRule> table = {
      {{"refuse-credentials", "",
        "the token exchange refuses the credentials (\"用户名或密码错误\")"},
       ValueKind::none},
      {{"err-without-message", "", "API replies are {\"rc\":\"ERR\"} with no errmsg"},
       ValueKind::none},
      {{"expired-token", "",
        "list, new and del refuse the token as expired (\"token无效或已过期\")"},
       ValueKind::none},
      {{"token-lifetime", "SECONDS", "the token exchange gives this expirt; tokens last that long"},
       ValueKind::seconds},
      {{"delay", "MS", "the answer goes out after this many milliseconds"},
       ValueKind::milliseconds},
      {{"truncate", "", "the body is cut off halfway after a Content-Length for all of it"},
       ValueKind::none},
      {{"html-error", "500|502", "an HTML error page with this status instead of the answer"},
       ValueKind::errorStatus},
      {{"drop", "", "the connection closes unanswered once the request is read"}, ValueKind::none},
      {{"large-body", "MIB", "JSON replies are padded with spaces to about this many MiB"},
       ValueKind::mebibytes},
      {{"frame-options", "DENY|SAMEORIGIN", "the editor page carries X-Frame-Options: VALUE"},
       ValueKind::frameOptions},
      {{"frame-ancestors", "SOURCES", "the editor page carries CSP frame-ancestors SOURCES"},
       ValueKind::sourceList},
      {{"clock-offset", "[+-]SECONDS",
        "Date header and token expiry as if the clock ran this far ahead"},
       ValueKind::signedSeconds},
      {{"missing-thumbnails", "", "/utils/thumb answers 404 for every id"}, ValueKind::none},
      {{"close-after-acting", "",
        "the request takes effect, then the connection closes unanswered"},
       ValueKind::none},
  };
  return table;
}

constexpr std::int64_t kLongestDelayMs = 10 * 60 * 1000;
constexpr std::int64_t kLongestSeconds = 10LL * 365 * 24 * 3600;
constexpr std::int64_t kLargestMiB = 256;

std::optional<std::int64_t> parseInteger(std::string_view text, bool allowPlus) {
  if (allowPlus && text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> integerIn(std::string_view text, std::int64_t low, std::int64_t high,
                                     bool allowPlus = false) {
  const auto value = parseInteger(text, allowPlus);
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

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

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
      std::string normal = upper(value);
      if (normal == "DENY" || normal == "SAMEORIGIN") return normal;
      return std::nullopt;
    }
    case ValueKind::sourceList:
      if (isSourceList(value)) return std::string(value);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view valueNeeded(ValueKind kind) {
  switch (kind) {
    case ValueKind::milliseconds:
      return "an integer number of milliseconds from 0 to 600000";
    case ValueKind::seconds:
      return "an integer number of seconds from 0 to 315360000";
    case ValueKind::signedSeconds:
      return "a signed integer number of seconds from -315360000 to +315360000";
    case ValueKind::mebibytes:
      return "an integer number of MiB from 1 to 256";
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

bool isPath(std::string_view path) {
  return path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
           return c > 0x20 && c < 0x7F && c != '?' && c != '#';
         });
}

}  // namespace

const std::vector<FaultKind>& faultKinds() {
  static const std::vector<FaultKind> kinds = [] {
    std::vector<FaultKind> out;
    for (const KindRule& rule : rules()) out.push_back(rule.kind);
    return out;
  }();
  return kinds;
}

std::variant<Fault, FaultError> validateFault(Fault fault) {
  const auto rule = std::find_if(rules().begin(), rules().end(),
                                 [&](const KindRule& r) { return r.kind.name == fault.name; });
  if (rule == rules().end()) return FaultError{fmt::format("unknown fault \"{}\"", fault.name)};
  if (!fault.path.empty() && !isPath(fault.path)) {
    return FaultError{fmt::format(
        "fault {}: the path must start with \"/\" and hold no spaces, \"?\" or \"#\", not \"{}\"",
        fault.name, fault.path)};
  }
  if (rule->value == ValueKind::none) {
    if (!fault.value.empty()) return FaultError{fmt::format("fault {} takes no value", fault.name)};
    return fault;
  }
  const auto value = normalValue(rule->value, fault.value);
  if (!value) {
    return FaultError{fmt::format("fault {} needs {} as its value, not \"{}\"", fault.name,
                                  valueNeeded(rule->value), fault.value)};
  }
  fault.value = *value;
  return fault;
}

std::variant<Fault, FaultError> parseFaultSpec(std::string_view spec) {
  Fault fault;
  if (const auto at = spec.find('@'); at != std::string_view::npos) {
    fault.path = spec.substr(at + 1);
    spec = spec.substr(0, at);
    if (fault.path.empty()) return FaultError{"a fault's @PATH must not be empty"};
  }
  if (const auto equals = spec.find('='); equals != std::string_view::npos) {
    fault.value = spec.substr(equals + 1);
    spec = spec.substr(0, equals);
  }
  fault.name = spec;
  return validateFault(std::move(fault));
}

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

const Fault* ApplicableFaults::find(std::string_view name) const {
  const Fault* found = nullptr;
  for (const Fault& fault : faults_) {
    if (fault.name != name) continue;
    if (!fault.path.empty()) return &fault;
    found = &fault;
  }
  return found;
}

bool ApplicableFaults::has(std::string_view name) const {
  return find(name) != nullptr;
}

std::optional<std::string> ApplicableFaults::use(std::string_view name) {
  const Fault* fault = find(name);
  if (fault == nullptr) return std::nullopt;
  if (std::find(usedNames_.begin(), usedNames_.end(), fault->name) == usedNames_.end()) {
    usedNames_.push_back(fault->name);
    if (!used_.empty()) used_ += ',';
    used_ += fault->name;
  }
  return fault->value;
}

}  // namespace emulator
