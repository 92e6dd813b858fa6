#include "doctor/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace doctor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::variant<Options, cli::Exit> parse(std::vector<std::string_view> args) {
  return parseOptions("plinqo-doctor", args);
}

TEST(DoctorOptions, DefaultsToTheSitesOwnOrigin) {
  const auto options = std::get<Options>(parse({}));
  EXPECT_EQ(options.siteOrigin.text(), "http://localhost:8000");
  EXPECT_EQ(options.ip, "");
  EXPECT_FALSE(options.json);
}

TEST(DoctorOptions, TakesTheSitesOptionsInItsForms) {
  const auto options = std::get<Options>(parse({"-ip", "10.0.0.5", "--p=9000", "--json"}));
  EXPECT_EQ(options.ip, "10.0.0.5");
  EXPECT_EQ(options.siteOrigin.text(), "http://localhost:9000");
  EXPECT_TRUE(options.json);
}

TEST(DoctorOptions, SiteOriginWinsOverThePort) {
  const auto options =
      std::get<Options>(parse({"-p", "9000", "--site-origin", "https://labels.example.com/"}));
  EXPECT_EQ(options.siteOrigin.text(), "https://labels.example.com");
}

struct UsageErrorCase {
  const char* name;
  std::vector<std::string_view> args;
  const char* message;
};

void PrintTo(const UsageErrorCase& row, std::ostream* out) {
  *out << row.name;
}

class DoctorUsageError : public ::testing::TestWithParam<UsageErrorCase> {};

TEST_P(DoctorUsageError, EndsWithStatusTwoAndTheUsage) {
  const auto exit = std::get<cli::Exit>(parse(GetParam().args));
  EXPECT_EQ(exit.status, 2);
  EXPECT_THAT(exit.stderrText, StartsWith(GetParam().message));
  EXPECT_THAT(exit.stderrText, HasSubstr("Usage of plinqo-doctor:"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, DoctorUsageError,
    ::testing::Values(
        UsageErrorCase{"UnknownFlag", {"--verbose"}, "flag provided but not defined: -verbose"},
        UsageErrorCase{"MissingValue", {"--site-origin"}, "flag needs an argument: -site-origin"},
        UsageErrorCase{"SiteOriginWithPath",
                       {"--site-origin", "https://labels.example.com/list"},
                       "invalid value \"https://labels.example.com/list\" for flag -site-origin"},
        UsageErrorCase{"SiteOriginNotAUrl", {"--site-origin=labels"}, "invalid value \"labels\""},
        UsageErrorCase{"PortNotANumber", {"-p", "eighty"}, "invalid value \"eighty\" for flag -p"},
        UsageErrorCase{"PortOutOfRange", {"-p", "70000"}, "invalid value \"70000\" for flag -p"},
        UsageErrorCase{"JsonWithAValue", {"--json=yes"}, "invalid boolean value \"yes\""},
        UsageErrorCase{"Positional", {"check"}, "unexpected argument: check"},
        UsageErrorCase{"ThreeDashes", {"---json"}, "bad flag syntax: ---json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoctorOptions, HelpIsNoError) {
  const auto exit = std::get<cli::Exit>(parse({"--help"}));
  EXPECT_EQ(exit.status, 0);
  EXPECT_THAT(exit.stderrText, HasSubstr("-site-origin string"));
}

}  // namespace
}  // namespace doctor
