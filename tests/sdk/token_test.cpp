// The token step: what it sends, what it caches and for how long, on a stopped clock and a
// scripted client; and the client's error texts through it, over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sdk/http_client.hpp"
#include "sdk/plinqo.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_service.hpp"
#include "support/table_rows.hpp"
#include "support/third_app_access.hpp"

namespace sdk {
namespace {

using test_support::FakeHttpClient;
using test_support::ScriptedReply;
using Access = ThirdAppTestAccess;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kTokenPath = "/api/get-access-token";
constexpr const char* kPassword = "pa&ss=word#1 secret";

std::string grant(std::string_view token, std::string_view expirt) {
  return std::string(R"({"rc":"OK","token":")") + std::string(token) + R"(","expirt":)" +
         std::string(expirt) + "}";
}

class TokenTest : public testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;

  size_t exchanges() const { return client.requests(kTokenPath).size(); }

  FakeHttpClient client;
  std::int64_t now = kNow;  // the record's clock: it moves only when a test moves it
  ThirdApp app{std::string(FakeHttpClient::kBaseUrl), "user id", kPassword, client,
               [this] { return now; }};
};

TEST_F(TokenTest, ColdRecordExchangesCredentialsOnce) {
  client.reply(kTokenPath, ScriptedReply::json(grant("tok-1", "7200")));
  auto [token, err] = Access::getAccessToken(app);

  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(token, "tok-1");
  const auto requests = client.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target(),
            "/api/get-access-token?userid=user%20id&passwd=pa%26ss%3Dword%231%20secret");
  EXPECT_EQ(Access::cache(app), (Access::Cache{"tok-1", kNow + 7200}));

  // Valid now: the second call sends nothing.
  EXPECT_EQ(Access::getAccessToken(app).first, "tok-1");
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(TokenTest, EmptyCredentialsGoOutAsEmptyParameters) {
  client.reply(kTokenPath, ScriptedReply::json(grant("t", "60")));
  ThirdApp onPremises(std::string(FakeHttpClient::kBaseUrl), "", "", client,
                      [this] { return now; });
  ASSERT_FALSE(Access::getAccessToken(onPremises).second);
  ASSERT_EQ(client.requests().size(), 1u);
  EXPECT_EQ(client.requests()[0].target(), "/api/get-access-token?userid=&passwd=");
}

// The cached token is used while the clock reads strictly less than its expiry.
struct ExpiryCase {
  std::string name;
  std::int64_t expiresIn;  // seconds from now
  std::string token;       // the one handed out
};

void PrintTo(const ExpiryCase& row, std::ostream* out) {
  *out << row.name;
}

class TokenExpiryTest : public TokenTest, public testing::WithParamInterface<ExpiryCase> {};

TEST_P(TokenExpiryTest, CachedTokenCountsUntilItsExpirySecond) {
  client.reply(kTokenPath, ScriptedReply::json(grant("fresh", "7200")));
  Access::setCache(app, "cached", kNow + GetParam().expiresIn);
  auto [token, err] = Access::getAccessToken(app);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(token, GetParam().token);
  EXPECT_EQ(exchanges(), GetParam().token == "fresh" ? 1u : 0u);
  if (GetParam().token == "fresh") {
    EXPECT_EQ(Access::cache(app).expiredTime, kNow + 7200);
  }
}

INSTANTIATE_TEST_SUITE_P(Boundary, TokenExpiryTest,
                         testing::Values(ExpiryCase{"OneHourAheadIsUsed", 3600, "cached"},
                                         ExpiryCase{"OneSecondAheadIsUsed", 1, "cached"},
                                         ExpiryCase{"ExpiringNowIsReplaced", 0, "fresh"},
                                         ExpiryCase{"ExpiredIsReplaced", -1, "fresh"}),
                         [](const auto& info) { return info.param.name; });

struct LifetimeCase {
  std::string expirt;
  std::int64_t lifetime;
};

void PrintTo(const LifetimeCase& row, std::ostream* out) {
  test_support::printShort(row.expirt, out);
}

class TokenLifetimeTest : public TokenTest, public testing::WithParamInterface<LifetimeCase> {};

TEST_P(TokenLifetimeTest, CountsWholeSecondsFromTheDecodedReply) {
  client.reply(kTokenPath, ScriptedReply::json(grant("t", GetParam().expirt)));
  auto [token, err] = Access::getAccessToken(app);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(token, "t");
  EXPECT_EQ(Access::cache(app).expiredTime, kNow + GetParam().lifetime);
}

INSTANTIATE_TEST_SUITE_P(Table, TokenLifetimeTest,
                         testing::Values(LifetimeCase{"7200.9", 7200}, LifetimeCase{"7200", 7200},
                                         LifetimeCase{"1.5e3", 1500}, LifetimeCase{"-0.5", 0},
                                         LifetimeCase{"0", 0}, LifetimeCase{"-60", -60}),
                         test_support::ByPrintedRow{});

TEST_F(TokenTest, LifetimeCountsFromTheReplyNotFromTheRequest) {
  ScriptedReply slow = ScriptedReply::json(grant("t", "10"));
  slow.whileSent = [this] { now += 3; };  // the reply takes three seconds
  client.reply(kTokenPath, slow);
  ASSERT_FALSE(Access::getAccessToken(app).second);
  EXPECT_EQ(Access::cache(app).expiredTime, kNow + 3 + 10);
}

TEST_F(TokenTest, ZeroOrNegativeLifetimeTokenIsReturnedOnceThenReplaced) {
  client.enqueue(kTokenPath, ScriptedReply::json(grant("once", "0")));
  client.enqueue(kTokenPath, ScriptedReply::json(grant("stale", "-5")));
  client.reply(kTokenPath, ScriptedReply::json(grant("lasting", "7200")));
  EXPECT_EQ(Access::getAccessToken(app).first, "once");
  EXPECT_EQ(Access::getAccessToken(app).first, "stale");
  EXPECT_EQ(Access::getAccessToken(app).first, "lasting");
  EXPECT_EQ(Access::getAccessToken(app).first, "lasting");
  EXPECT_EQ(exchanges(), 3u);
}

TEST_F(TokenTest, HttpStatusIsNotExamined) {
  client.reply(kTokenPath, ScriptedReply::json(grant("t500", "60"), 500));
  EXPECT_EQ(Access::getAccessToken(app), std::make_pair(std::string("t500"), Err{}));
}

TEST_F(TokenTest, FailedExchangeIsTriedAgainByTheNextCall) {
  client.enqueue(kTokenPath, ScriptedReply::json(R"({"rc":"FAIL","errmsg":"busy"})"));
  client.reply(kTokenPath, ScriptedReply::json(grant("t", "60")));
  EXPECT_EQ(Access::getAccessToken(app).second, Error{"busy"});
  EXPECT_EQ(Access::getAccessToken(app).first, "t");
  EXPECT_EQ(exchanges(), 2u);
}

// Every way an exchange can fail returns an empty token and leaves the cache as it was.
struct FailureCase {
  std::string name;
  ScriptedReply reply;
  std::string text;  // empty: check only the prefix of a client error
};

void PrintTo(const FailureCase& row, std::ostream* out) {
  *out << row.name;
}

class TokenFailureTest : public TokenTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(TokenFailureTest, LeavesExpiredCacheAsItWas) {
  client.reply(kTokenPath, GetParam().reply);
  const std::int64_t expired = kNow - 10;
  Access::setCache(app, "old-token", expired);

  auto [token, err] = Access::getAccessToken(app);

  ASSERT_TRUE(err);
  if (GetParam().text.empty()) {
    EXPECT_THAT(err->text,
                testing::StartsWith("Get \"" + std::string(FakeHttpClient::kBaseUrl) +
                                    "/api/get-access-token?userid=user%20id&passwd=xxxxx\": "));
  } else {
    EXPECT_EQ(err->text, GetParam().text);
  }
  EXPECT_EQ(token, "");
  EXPECT_EQ(Access::cache(app), (Access::Cache{"old-token", expired}));
  EXPECT_EQ(exchanges(), 1u);
}

TEST_P(TokenFailureTest, LeavesEmptyCacheEmpty) {
  client.reply(kTokenPath, GetParam().reply);
  ASSERT_TRUE(Access::getAccessToken(app).second);
  EXPECT_EQ(Access::cache(app), (Access::Cache{"", 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenFailureTest,
    testing::Values(
        FailureCase{"NoReply",
                    ScriptedReply::failed(CallOutcome::closed, "Empty reply from server"), ""},
        FailureCase{"EmptyBody", ScriptedReply::json(""), "EOF"},
        FailureCase{"CutShort", ScriptedReply::json(R"({"rc":"OK","token":"t")"), "unexpected EOF"},
        FailureCase{"HtmlPage", ScriptedReply::json("<html>Bad Gateway</html>", 502),
                    "invalid character '<' looking for beginning of value"},
        FailureCase{"LowerCaseOk", ScriptedReply::json(R"({"rc":"ok","errmsg":"lower"})"), "lower"},
        FailureCase{"OkWithBlank", ScriptedReply::json(R"({"rc":"OK ","errmsg":"blank"})"),
                    "blank"},
        FailureCase{"ErrmsgWithFormatting",
                    ScriptedReply::json(R"({"rc":"E","errmsg":"100% {sure} %s %d {}"})"),
                    "100% {sure} %s %d {}"},
        FailureCase{"NullReply", ScriptedReply::json("null"),
                    R"(access token reply: "rc" is missing)"},
        FailureCase{"NoToken", ScriptedReply::json(R"({"rc":"OK","expirt":60})"),
                    R"(access token reply: "token" is missing)"},
        FailureCase{"ExpirtString", ScriptedReply::json(R"({"rc":"OK","expirt":"60","token":"t"})"),
                    R"(access token reply: "expirt" is a string, want a number)"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(TokenTest, ClientErrorsNameTheRequestWithThePasswordMasked) {
  test_support::RefusingPort refusing;
  auto record = NewThirdApp("http://127.0.0.1:" + std::to_string(refusing.port()), "u", kPassword);
  auto [token, err] = Access::getAccessToken(*record);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text,
              testing::StartsWith("Get \"http://127.0.0.1:" + std::to_string(refusing.port()) +
                                  "/api/get-access-token?userid=u&passwd=xxxxx\": "));
  EXPECT_THAT(err->text, HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(err->text, Not(HasSubstr("secret")));
}

TEST_F(TokenTest, MalformedHostGivesAParseError) {
  auto record = NewThirdApp("http://[::1", "u", kPassword);
  auto [token, err] = Access::getAccessToken(*record);
  ASSERT_TRUE(err);
  EXPECT_THAT(
      err->text,
      testing::StartsWith(R"(parse "http://[::1/api/get-access-token?userid=u&passwd=xxxxx": )"));
  EXPECT_THAT(err->text, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace sdk
