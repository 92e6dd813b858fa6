/*
 * Checks the command-line parser, the integer literal reader and the choice of deployment by
 * calling them directly, without starting a process. Each returns a variant, so the tests assert
 * which alternative is held before reading it. The parser and integer tests run through tables of
 * rows, and SCOPED_TRACE names the row when one fails. The deployment tests pass in a lookup from
 * FakeSettings, which supplies the values and records the names asked for, so the real environment
 * plays no part.
 */
#include "cli/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kProgram = "build/plinqo-demo";
// The layout is that of Go's flag package: options in alphabetical order, each description on its
// own line after four spaces and a tab. The first line repeats kProgram, so the two constants have
// to change together.
constexpr std::string_view kUsage =
    "Usage of build/plinqo-demo:\n"
    "  -ip string\n"
    "    \tPlinqoCenter的安装IP地址\n"
    "  -p int\n"
    "    \tWEB端口 (default 8000)\n";

// Each argument gets its own brackets, so an empty one stays visible in a failure: {"", "-p"}
// gives "args: [] [-p]".
std::string describe(const std::vector<std::string_view>& args) {
  std::string text = "args:";
  for (const std::string_view arg : args) {
    text += " [";
    text += arg;
    text += "]";
  }
  return text;
}

// The form shared by all misuse: status 2, one message line, then the full usage text. A request
// for help differs in both respects, with status 0 and no message line.
Exit usageError(std::string_view messageLine) {
  return Exit{2, std::string(messageLine) + "\n" + std::string(kUsage)};
}

// The arguments are views of string literals, which live as long as the program, so the rows can
// be copied freely.
struct AcceptedCase {
  std::vector<std::string_view> args;
  Options expected;
};

// An option that is not given leaves its default, 8000 or an empty address. The parser does not
// check the port's range: -5 and 65536 come back as written.
TEST(ParseOptions, AcceptsOptionsUpToTheFirstNonOption) {
  const std::vector<AcceptedCase> cases = {
      {{}, {8000, ""}},
      {{"-p", "9000"}, {9000, ""}},
      {{"-p=9000"}, {9000, ""}},
      {{"--p", "9000"}, {9000, ""}},
      {{"--p=9000"}, {9000, ""}},
      {{"-p", "9000", "-ip", "10.0.0.5"}, {9000, "10.0.0.5"}},
      {{"-ip", "10.0.0.5", "--p=9000"}, {9000, "10.0.0.5"}},
      {{"-ip", "192.168.1.20"}, {8000, "192.168.1.20"}},
      {{"-ip", "::1"}, {8000, "::1"}},
      {{"-ip=a=b"}, {8000, "a=b"}},
      // The last occurrence wins, an empty value included.
      {{"-p", "1", "--p", "2"}, {2, ""}},
      {{"-ip", "x", "-ip="}, {8000, ""}},
      {{"-ip="}, {8000, ""}},
      // The next argument is the value even when it looks like an option.
      {{"-p", "-5"}, {-5, ""}},
      {{"-ip", "-p"}, {8000, "-p"}},
      {{"-ip", "--"}, {8000, "--"}},
      {{"-ip", "-h"}, {8000, "-h"}},
      {{"-p", "0"}, {0, ""}},
      {{"-p", "65536"}, {65536, ""}},
      // A non-option argument, a lone dash or "--" ends the options; nothing after is read.
      {{"serve", "-p", "9000"}, {8000, ""}},
      {{"-p", "9000", "serve", "-p", "1", "-x"}, {9000, ""}},
      {{"--", "-p", "9000"}, {8000, ""}},
      {{"-p", "9000", "--", "-x", "--bad=", "-p", "abc"}, {9000, ""}},
      {{"-", "-p", "9000"}, {8000, ""}},
      {{"", "-p", "9000"}, {8000, ""}},
  };
  for (const AcceptedCase& testCase : cases) {
    SCOPED_TRACE(describe(testCase.args));
    const auto result = parseOptions(kProgram, testCase.args);
    // The streamed text is evaluated only when the assertion fails, which is when the variant
    // holds an Exit, so this std::get does not throw on accepted rows.
    ASSERT_TRUE(std::holds_alternative<Options>(result)) << std::get<Exit>(result).stderrText;
    EXPECT_EQ(std::get<Options>(result), testCase.expected);
  }
}

struct EndingCase {
  std::vector<std::string_view> args;
  Exit expected;
};

// The first argument that ends the parse decides the result: "-p 1 -x -p abc" reports -x and never
// reaches abc, and "-h -x" gives help. Messages name an option with a single dash however it was
// typed, so --port=1 is reported as -port, whereas a syntax error repeats the whole argument.
TEST(ParseOptions, EndsWithMessageAndUsageOrHelp) {
  // Asking for help is not an error, hence status 0, but the usage text still travels in
  // stderrText.
  const Exit help{0, std::string(kUsage)};
  const std::vector<EndingCase> cases = {
      {{"-h"}, help},
      {{"--h"}, help},
      {{"-help"}, help},
      {{"--help"}, help},
      {{"--help=1"}, help},
      {{"-h="}, help},
      {{"-h=x"}, help},
      {{"-p", "1", "-h", "-x"}, help},
      {{"-h", "-x"}, help},

      {{"-x"}, usageError("flag provided but not defined: -x")},
      {{"--port=1"}, usageError("flag provided but not defined: -port")},
      {{"-P", "1"}, usageError("flag provided but not defined: -P")},
      {{"-hh"}, usageError("flag provided but not defined: -hh")},
      {{"-p", "1", "-x", "-p", "abc"}, usageError("flag provided but not defined: -x")},

      {{"-p"}, usageError("flag needs an argument: -p")},
      {{"--ip"}, usageError("flag needs an argument: -ip")},
      {{"-ip", "x", "-p"}, usageError("flag needs an argument: -p")},

      {{"-p", "abc"}, usageError(R"(invalid value "abc" for flag -p: parse error)")},
      {{"-p="}, usageError(R"(invalid value "" for flag -p: parse error)")},
      {{"--p=1__0"}, usageError(R"(invalid value "1__0" for flag -p: parse error)")},
      {{"-p", "--"}, usageError(R"(invalid value "--" for flag -p: parse error)")},
      {{"-p", "9223372036854775808"},
       usageError(R"(invalid value "9223372036854775808" for flag -p: value out of range)")},
      {{"-p=-9223372036854775809"},
       usageError(R"(invalid value "-9223372036854775809" for flag -p: value out of range)")},
      // The value is quoted as Go's %q writes it.
      {{"-p", "a\"b\\c"}, usageError(R"(invalid value "a\"b\\c" for flag -p: parse error)")},
      {{"-p", "\t\x01\x7f\n"},
       usageError(R"(invalid value "\t\x01\x7f\n" for flag -p: parse error)")},
      {{"-p", "\xff\xc3"}, usageError(R"(invalid value "\xff\xc3" for flag -p: parse error)")},
      {{"-p", "端口"}, usageError(R"(invalid value "端口" for flag -p: parse error)")},
      {{"-p", "\u00a0\u200b"},
       usageError(R"(invalid value "\u00a0\u200b" for flag -p: parse error)")},

      {{"---p"}, usageError("bad flag syntax: ---p")},
      {{"---"}, usageError("bad flag syntax: ---")},
      {{"-=x"}, usageError("bad flag syntax: -=x")},
      {{"--=x"}, usageError("bad flag syntax: --=x")},
      {{"-="}, usageError("bad flag syntax: -=")},
      {{"-p", "1", "---p", "2"}, usageError("bad flag syntax: ---p")},
  };
  for (const EndingCase& testCase : cases) {
    SCOPED_TRACE(describe(testCase.args));
    const auto result = parseOptions(kProgram, testCase.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    // Status and text are compared separately, so a failure shows which of the two is wrong.
    EXPECT_EQ(std::get<Exit>(result).status, testCase.expected.status);
    EXPECT_EQ(std::get<Exit>(result).stderrText, testCase.expected.stderrText);
  }
}

// The program name is inserted as given, with its full path. A second name shows that the usage
// text is not tied to kProgram.
TEST(ParseOptions, UsageNamesTheProgramAsInvoked) {
  const std::vector<std::string_view> args = {"-help"};
  const auto result = parseOptions("/opt/site/plinqo-demo", args);
  ASSERT_TRUE(std::holds_alternative<Exit>(result));
  EXPECT_EQ(std::get<Exit>(result).stderrText,
            "Usage of /opt/site/plinqo-demo:\n"
            "  -ip string\n"
            "    \tPlinqoCenter的安装IP地址\n"
            "  -p int\n"
            "    \tWEB端口 (default 8000)\n");
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The range is not symmetric: 9223372036854775808 is in range only with a minus sign, so a reader
// that parsed the digits as a signed number and negated afterwards would lose this value.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A leading 0 alone means octal, so 010 is 8. An underscore may stand between digits or directly
// after a base prefix: 0x_1F is 31. 0x1F40 is 4096 + 3840 + 64 = 8000, and the last row is 8 to
// the power of 21, which equals 2 to the power of 63, negated to kMin.
TEST(ParseIntegerLiteral, ReadsBasePrefixesUnderscoresAndTheFullRange) {
  const std::map<std::string_view, std::int64_t> cases = {
      {"0", 0},
      {"00", 0},
      {"8000", 8000},
      {"+42", 42},
      {"-1", -1},
      {"010", 8},
      {"0_7", 7},
      {"0x1F40", 8000},
      {"0X1f40", 8000},
      {"0b1", 1},
      {"0B101", 5},
      {"0o17", 15},
      {"0O17", 15},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fff_ffff_ffff_ffff", kMax},
      {"-0x8000000000000000", kMin},
      {"-0o1000000000000000000000", kMin},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto result = parseIntegerLiteral(text);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(result));
    EXPECT_EQ(std::get<std::int64_t>(result), expected);
  }
}

// Separates malformed text from well-formed numbers that do not fit. 08 is malformed because its
// leading 0 makes it octal, and surrounding spaces are not skipped. 18446744073709551615 is the
// largest unsigned 64-bit value and the row after it is one more, so the range error is checked on
// both sides of an unsigned overflow.
TEST(ParseIntegerLiteral, RefusesMalformedAndOutOfRangeLiterals) {
  const std::map<std::string_view, IntegerError> cases = {
      {"", IntegerError::parse},
      {"-", IntegerError::parse},
      {"+", IntegerError::parse},
      {"abc", IntegerError::parse},
      {"1__0", IntegerError::parse},
      {"_1", IntegerError::parse},
      {"1_", IntegerError::parse},
      {"-_1", IntegerError::parse},
      {"0x", IntegerError::parse},
      {"0x_", IntegerError::parse},
      {"0b", IntegerError::parse},
      {"0_x1", IntegerError::parse},
      {"08", IntegerError::parse},
      {"0b2", IntegerError::parse},
      {"0o8", IntegerError::parse},
      {"0xg", IntegerError::parse},
      {"1.5", IntegerError::parse},
      {"1e3", IntegerError::parse},
      {" 1", IntegerError::parse},
      {"1 ", IntegerError::parse},
      {"--5", IntegerError::parse},
      {"+-5", IntegerError::parse},
      {"\xd9\xa3", IntegerError::parse},  // ARABIC-INDIC DIGIT THREE
      {"9223372036854775808", IntegerError::range},
      {"-9223372036854775809", IntegerError::range},
      {"18446744073709551615", IntegerError::range},
      {"18446744073709551616", IntegerError::range},
      {"0x8000000000000000", IntegerError::range},
      {"0x1_0000_0000_0000_0000", IntegerError::range},
      // Digits are read in order: the overflow is found before the bad character after it,
      // and before the misplaced underscores are looked at.
      {"99999999999999999999x", IntegerError::range},
      {"99999999999999999999__9", IntegerError::range},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto result = parseIntegerLiteral(text);
    ASSERT_TRUE(std::holds_alternative<IntegerError>(result)) << std::get<std::int64_t>(result);
    EXPECT_EQ(std::get<IntegerError>(result), expected);
  }
}

// A settings source that remembers which names were asked for.
class FakeSettings {
 public:
  // The map is taken by value, so each test works on its own copy and kPublicSettings stays
  // unchanged.
  explicit FakeSettings(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  // The lambda captures `this`, so the object must outlive every lookup made from it. All its
  // lookups add to the same list of names.
  SettingLookup lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      // Recorded before the search, so names without a value are listed too. The name is copied
      // into a string because the view may not outlast the call.
      asked_.emplace_back(name);
      // The map compares std::string keys only, so the view has to be converted for the search.
      const auto found = values_.find(std::string(name));
      if (found == values_.end()) return std::nullopt;
      return found->second;
    };
  }
  // Names appear in the order they were asked for, repeats included.
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> asked_;
};

const std::map<std::string, std::string> kPublicSettings = {
    {"PLINQO_PUBLIC_HOST", "https://labels.example"},
    {"PLINQO_DEMO_UID", "demo-user"},
    {"PLINQO_DEMO_PASS", "demo-secret"},
};

TEST(ChooseDeployment, AnAddressSelectsPlinqoCenterWithoutReadingSettings) {
  struct Case {
    std::string ip;
    std::string host;
  };
  for (const Case& testCase :
       {Case{"192.168.1.20", "http://192.168.1.20:9011"}, Case{"::1", "http://::1:9011"},
        Case{"[::1]", "http://[::1]:9011"}, Case{"center.local", "http://center.local:9011"}}) {
    SCOPED_TRACE(testCase.ip);
    FakeSettings settings(kPublicSettings);
    // The settings are filled in on purpose: a lookup would find values, so the empty asked()
    // below shows that the address alone decided.
    const auto result = chooseDeployment(Options{8000, testCase.ip}, settings.lookup());
    ASSERT_TRUE(std::holds_alternative<Deployment>(result));
    // The account stays empty even though the settings hold one. The last member is false here and
    // true when the public service is chosen.
    EXPECT_EQ(std::get<Deployment>(result), (Deployment{testCase.host, "", "", false}));
    EXPECT_THAT(settings.asked(), ::testing::IsEmpty());
  }
}

TEST(ChooseDeployment, NoAddressSelectsThePublicServiceFromTheSettings) {
  FakeSettings settings(kPublicSettings);
  // An empty address is what parseOptions yields without -ip, and also for "-ip=", so both lead to
  // the public service.
  const auto result = chooseDeployment(Options{8000, ""}, settings.lookup());
  ASSERT_TRUE(std::holds_alternative<Deployment>(result));
  EXPECT_EQ(std::get<Deployment>(result),
            (Deployment{"https://labels.example", "demo-user", "demo-secret", true}));
}

// A missing account is not an error, unlike a missing public host; its two values simply become
// empty strings.
TEST(ChooseDeployment, UnsetAccountSettingsCountAsEmpty) {
  FakeSettings settings(
      std::map<std::string, std::string>{{"PLINQO_PUBLIC_HOST", "https://labels.example"}});
  const auto result = chooseDeployment(Options{8000, ""}, settings.lookup());
  ASSERT_TRUE(std::holds_alternative<Deployment>(result));
  EXPECT_EQ(std::get<Deployment>(result), (Deployment{"https://labels.example", "", "", true}));
}

TEST(ChooseDeployment, MissingPublicHostEndsWithOneLineNamingTheWayOut) {
  // Both runs must end alike: a variable that is set but empty counts as missing. The account
  // settings are present each time, so the host is the only thing lacking.
  for (const bool setButEmpty : {false, true}) {
    SCOPED_TRACE(setButEmpty ? "empty" : "unset");
    std::map<std::string, std::string> values = {{"PLINQO_DEMO_UID", "demo-user"},
                                                 {"PLINQO_DEMO_PASS", "demo-secret"}};
    if (setButEmpty) values["PLINQO_PUBLIC_HOST"] = "";
    FakeSettings settings(values);
    const auto result = chooseDeployment(Options{8000, ""}, settings.lookup());
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    const Exit& exit = std::get<Exit>(result);
    EXPECT_EQ(exit.status, 1);
    EXPECT_THAT(exit.stderrText, HasSubstr("PLINQO_PUBLIC_HOST"));
    EXPECT_THAT(exit.stderrText, HasSubstr("-ip"));
    // The password was available to the lookup, so this makes sure it does not reach the terminal
    // through the message.
    EXPECT_THAT(exit.stderrText, Not(HasSubstr("demo-secret")));
    // Needed by the next check: for an empty text size() - 1 wraps round to npos, which is also
    // what find returns, and the comparison would pass.
    ASSERT_FALSE(exit.stderrText.empty());
    // When the first line break is also the last character, the message is one complete line.
    EXPECT_EQ(exit.stderrText.find('\n'), exit.stderrText.size() - 1) << "exactly one line";
  }
}

}  // namespace
}  // namespace cli
