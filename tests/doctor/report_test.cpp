#include "doctor/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace doctor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Report sample(Mark second) {
  Report report{"https://labels.example.com", "http://localhost:8000", {}};
  report.findings.push_back({"settings", Mark::pass, "base URL fine", "", {}});
  report.findings.push_back({"token", second, "the service refused", "check the account.", {}});
  return report;
}

TEST(Report, FailsOnlyOnAFailure) {
  EXPECT_EQ(exitStatus(sample(Mark::pass)), 0);
  EXPECT_EQ(exitStatus(sample(Mark::warn)), 0);
  EXPECT_EQ(exitStatus(sample(Mark::skip)), 0);
  EXPECT_EQ(exitStatus(sample(Mark::fail)), 1);
}

TEST(Report, TextHasOneLinePerCheckWithItsFix) {
  const std::string text = renderText(sample(Mark::fail));
  EXPECT_THAT(text, HasSubstr("[PASS] settings: base URL fine\n"));
  EXPECT_THAT(text, HasSubstr("[FAIL] token: the service refused. Fix: check the account.\n"));
  EXPECT_THAT(text, HasSubstr("1 failed, 0 warnings"));
  EXPECT_THAT(renderText(sample(Mark::pass)), HasSubstr("all checks passed"));
}

TEST(Report, JsonIsOneDocumentWithTheSameFindings) {
  const auto document = boost::json::parse(renderJson(sample(Mark::warn))).as_object();
  EXPECT_EQ(document.at("ok"), true);
  EXPECT_EQ(document.at("warnings"), 1);
  const auto& findings = document.at("findings").as_array();
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1].at("check"), "token");
  EXPECT_EQ(findings[1].at("mark"), "warn");
  EXPECT_EQ(findings[1].at("fix"), "check the account.");
  EXPECT_FALSE(findings[0].as_object().contains("fix"));
}

// The sentences mask the values they insert as they are made; the details are values only.
TEST(Report, DetailsAreMaskedAndSentencesLeftAlone) {
  Report report = sample(Mark::fail);
  report.findings[1].found = "the password is set";
  report.findings[1].details["echo"] = "pa ss&1";
  report.findings[1].details["list"] = boost::json::array{"x pa%20ss%261 y"};
  sdk::Secrets secrets;
  secrets.add("pa ss&1");
  secrets.add("p");
  const Report masked = withDetailsMasked(report, secrets);
  const std::string text = renderText(masked) + renderJson(masked);
  EXPECT_THAT(text, Not(HasSubstr("pa ss&1")));
  EXPECT_THAT(text, Not(HasSubstr("pa%20ss%261")));
  EXPECT_THAT(text, HasSubstr("the password is set"));
  EXPECT_THAT(text, HasSubstr("https://labels.example.com"));
  EXPECT_THAT(text, HasSubstr(R"("list":["x xxxxx y"])"));
  EXPECT_NO_THROW(boost::json::parse(renderJson(masked)));
}

}  // namespace
}  // namespace doctor
