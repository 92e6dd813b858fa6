#include "doctor/urls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace doctor {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct BaseUrlCase {
  const char* name;
  const char* url;
  const char* problem;  // a phrase of the one problem; empty when the form is right
};

void PrintTo(const BaseUrlCase& row, std::ostream* out) {
  *out << row.name;
}

class BaseUrlForm : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlForm, IsCheckedAsTheSiteUsesIt) {
  const BaseUrlCase& row = GetParam();
  const BaseUrlCheck check = checkBaseUrl(row.url);
  if (std::string(row.problem).empty()) {
    EXPECT_THAT(check.problems, IsEmpty());
    EXPECT_TRUE(check.origin.has_value());
  } else {
    ASSERT_EQ(check.problems.size(), 1u) << ::testing::PrintToString(check.problems);
    EXPECT_THAT(check.problems.front(), HasSubstr(row.problem));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BaseUrlForm,
    ::testing::Values(
        BaseUrlCase{"Https", "https://labels.example.com", ""},
        BaseUrlCase{"HttpWithPort", "http://10.0.0.5:9011", ""},
        BaseUrlCase{"Ipv6InBrackets", "http://[::1]:9011", ""},
        BaseUrlCase{"TrailingSlash", "https://labels.example.com/", "//api/get-access-token"},
        BaseUrlCase{"Path", "https://labels.example.com/plinqo", "path"},
        BaseUrlCase{"Query", "https://labels.example.com?x=1", "query"},
        BaseUrlCase{"OtherScheme", "ftp://labels.example.com", "not http or https"},
        BaseUrlCase{"NoScheme", "labels.example.com", "not a URL"},
        BaseUrlCase{"Ipv6WithoutBrackets", "http://::1:9011", "square brackets"},
        BaseUrlCase{"PortOutOfRange", "http://10.0.0.5:70000", "not a port"},
        BaseUrlCase{"Credentials", "https://u:p@labels.example.com", "PLINQO_DEMO_UID"},
        BaseUrlCase{"Empty", "", "not a URL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Origin, DefaultPortsAreLeftOutAndIpv6GetsItsBrackets) {
  EXPECT_EQ(originOf("HTTPS://Labels.Example.com:443/x")->text(), "https://labels.example.com");
  EXPECT_EQ(originOf("http://[::1]:8000")->text(), "http://[::1]:8000");
  EXPECT_EQ(originOf("http://localhost")->port, 80);
  EXPECT_FALSE(originOf("mailto:a@example.com"));
}

TEST(SiteOrigin, AcceptsAnOriginWithAtMostATrailingSlash) {
  EXPECT_EQ(checkSiteOrigin("https://labels.example.com/").origin->text(),
            "https://labels.example.com");
  EXPECT_THAT(checkSiteOrigin("https://labels.example.com/list").problem, HasSubstr("no path"));
  EXPECT_THAT(checkSiteOrigin("labels.example.com").problem, HasSubstr("not a URL"));
  EXPECT_THAT(checkSiteOrigin("ws://labels.example.com").problem, HasSubstr("not http or https"));
}

TEST(WithoutCredentials, MasksThePasswordOrALoneUserName) {
  EXPECT_EQ(withoutCredentials("http://user:s3cret@proxy:3128"), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(withoutCredentials("http://t0ken@proxy:3128/"), "http://xxxxx@proxy:3128/");
  EXPECT_EQ(withoutCredentials("proxy.corp:3128"), "proxy.corp:3128");
  EXPECT_EQ(withoutCredentials("http://proxy/a@b"), "http://proxy/a@b");
  EXPECT_THAT(withoutCredentials("u:p@w@proxy:1"), AllOf(HasSubstr("@proxy:1"), HasSubstr("u:")));
  EXPECT_EQ(credentialsSecret("http://user:s3cret@proxy:3128"), "s3cret");
  EXPECT_EQ(credentialsSecret("http://t0ken@proxy:3128/"), "t0ken");
  EXPECT_EQ(credentialsSecret("http://proxy/a@b"), "");
}

}  // namespace
}  // namespace doctor
