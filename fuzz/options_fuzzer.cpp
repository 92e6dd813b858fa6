// The command line: arguments are the input's pieces between NUL bytes. Checks the shape of
// every exit, and integer literals against std::from_chars on the forms without underscores.
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view kProgram = "plinqo-demo";

// A literal taken apart into sign, base and bare digits. The digits are a view into the tested
// text, or the constant "0", so a form must not outlive the text it was made from.
struct LiteralForm {
  bool negative = false;
  int base = 10;
  std::string_view digits;
};

// An empty view would pass, but plainLiteralForm never hands one over: a lone "0" is given back
// its digit before this check.
bool allDigitsOf(std::string_view digits, int base) {
  for (char c : digits) {
    const int value = fuzz::hexDigitValue(c);
    if (value < 0 || value >= base) return false;
  }
  return true;
}

// The forms strconv.ParseInt(text, 0, 64) accepts when no "_" occurs; nothing otherwise.
std::optional<LiteralForm> plainLiteralForm(std::string_view text) {
  LiteralForm form;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    form.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A leading zero chooses the base: "0x1f" is base 16 with digits "1f", and "017" is base 8 with
  // digits "17". The size test demands a digit after the prefix, so "0x" falls through to the
  // octal branch, where its "x" is refused.
  if (text[0] != '0') {
    form.digits = text;
  } else if (text.size() >= 3 && (text[1] | 0x20) == 'x') {
    form.base = 16;
    form.digits = text.substr(2);
  } else if (text.size() >= 3 && (text[1] | 0x20) == 'o') {
    form.base = 8;
    form.digits = text.substr(2);
  } else if (text.size() >= 3 && (text[1] | 0x20) == 'b') {
    form.base = 2;
    form.digits = text.substr(2);
  } else {
    form.base = 8;
    form.digits = text.substr(1);  // "0" alone is zero
    if (form.digits.empty()) form.digits = "0";
  }
  if (!allDigitsOf(form.digits, form.base)) return std::nullopt;
  return form;
}

// An accepted value must survive a trip through its decimal form. After that, text with
// underscores is compared with the same text without them, and the rest goes to the reference
// parse.
void checkIntegerLiteral(std::string_view text) {
  const auto parsed = cli::parseIntegerLiteral(text);
  const auto* value = std::get_if<std::int64_t>(&parsed);
  if (value != nullptr) {
    // The decimal form has no prefix and no leading zero, so it cannot be taken for another base:
    // "0x10" gives 16, and "16" must read as 16 again.
    const std::string decimal = std::to_string(*value);
    const auto again = cli::parseIntegerLiteral(decimal);
    fuzz::check(std::get_if<std::int64_t>(&again) && std::get<std::int64_t>(again) == *value,
                "a parsed value does not read back from its decimal form", text);
  }

  // The reference form knows nothing of underscore placement, so a refusal is accepted as it
  // stands. An accepted "1_000" must equal what "1000" gives.
  if (text.find('_') != std::string_view::npos) {
    if (value == nullptr) return;
    std::string plain;
    for (char c : text) {
      if (c != '_') plain += c;
    }
    const auto withoutUnderscores = cli::parseIntegerLiteral(plain);
    fuzz::check(std::get_if<std::int64_t>(&withoutUnderscores) &&
                    std::get<std::int64_t>(withoutUnderscores) == *value,
                "underscores changed the value", text);
    return;
  }

  const auto form = plainLiteralForm(text);
  if (!form) {
    fuzz::check(value == nullptr, "accepted a literal of no valid form", text);
    return;
  }
  // std::from_chars takes neither a plus sign nor a base prefix, which is why the sign and prefix
  // were removed first. On overflow it leaves magnitude at 0, so the error has to be tested before
  // the number is trusted.
  std::uint64_t magnitude = 0;
  const char* end = form->digits.data() + form->digits.size();
  const auto [stop, error] = std::from_chars(form->digits.data(), end, magnitude, form->base);
  fuzz::check(stop == end || error == std::errc::result_out_of_range, "reference parse", text);
  // The negative side reaches one further: a magnitude of 9223372036854775808 is valid after a
  // minus and out of range without one.
  const std::uint64_t limit = form->negative
                                  ? std::uint64_t{1} << 63
                                  : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  if (error == std::errc::result_out_of_range || magnitude > limit) {
    fuzz::check(std::get_if<cli::IntegerError>(&parsed) &&
                    std::get<cli::IntegerError>(parsed) == cli::IntegerError::range,
                "an out-of-range literal is not a range error", text);
    return;
  }
  // Unsigned subtraction wraps, so a magnitude of 5 becomes 2^64 - 5, which converts to -5. The
  // same step gives INT64_MIN for 2^63.
  const auto expected = static_cast<std::int64_t>(form->negative ? 0 - magnitude : magnitude);
  fuzz::check(value != nullptr && *value == expected, "a literal read wrong", text);
}

// The size comparison comes first because the subtraction would wrap for a text shorter than the
// tail.
bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> args = fuzz::splitAt(fuzz::asText(data, size), '\0');
  for (std::string_view arg : args) checkIntegerLiteral(arg);

  const auto outcome = cli::parseOptions(kProgram, args);
  const std::string usage = cli::usageText(kProgram);
  if (const auto* exit = std::get_if<cli::Exit>(&outcome)) {
    if (exit->status == cli::kExitHelp) {
      fuzz::check(exit->stderrText == usage, "help is not the usage text", exit->stderrText);
      return 0;
    }
    fuzz::check(exit->status == cli::kExitUsage, "unexpected exit status", exit->stderrText);
    // The newline in front of the usage text proves that the error message ends its own line
    // before the usage begins.
    fuzz::check(endsWith(exit->stderrText, "\n" + usage), "error without the usage text",
                exit->stderrText);
    const std::string_view message = exit->stderrText;
    fuzz::check(message.starts_with("bad flag syntax: ") ||
                    message.starts_with("flag provided but not defined: -") ||
                    message.starts_with("flag needs an argument: -") ||
                    message.starts_with("invalid value \""),
                "unknown error message", message);
    return 0;
  }

  // Exit returned above, so the variant holds Options here and std::get cannot throw.
  const auto& options = std::get<cli::Options>(outcome);
  // The transparent comparator lets find take a string_view directly. A name that is not in the
  // map yields nullopt, which is why the password is expected to be empty below.
  const std::map<std::string, std::string, std::less<>> settings = {
      {"PLINQO_PUBLIC_HOST", "https://public.example"}, {"PLINQO_DEMO_UID", "uid"}};
  const auto lookup = [&settings](std::string_view name) -> std::optional<std::string> {
    auto found = settings.find(name);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
  const auto deployment = cli::chooseDeployment(options, lookup);
  const auto* chosen = std::get_if<cli::Deployment>(&deployment);
  fuzz::check(chosen != nullptr, "no deployment with the public host set");
  if (options.ip.empty()) {
    fuzz::check(chosen->isPublic && chosen->host == "https://public.example" &&
                    chosen->uid == "uid" && chosen->pass.empty(),
                "public deployment", chosen->host);
  } else {
    fuzz::check(!chosen->isPublic && chosen->host == "http://" + options.ip + ":9011",
                "on-premises deployment", chosen->host);
  }
  return 0;
}
