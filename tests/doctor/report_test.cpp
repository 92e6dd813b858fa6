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

}  // namespace
}  // namespace doctor
