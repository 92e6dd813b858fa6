// NewLabel, DelLabel, GetList and GetEditUrl: what they send and what they make of the replies,
// through a scripted client; gzip and a body in many parts over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sdk/plinqo.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_service.hpp"
#include "support/table_rows.hpp"
#include "support/third_app_access.hpp"

namespace sdk {
namespace {

using test_support::FakeHttpClient;
using test_support::FakeReply;
using test_support::ScriptedReply;
using Access = ThirdAppTestAccess;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kTokenPath = "/api/get-access-token";
// Chosen to make mistakes visible: SECRET lets one search catch a leak in an error text, and the
// slash and plus must be percent-encoded in a query, where a bare plus is commonly read as a
// space.
constexpr const char* kToken = "tok/SECRET+1";
constexpr const char* kEncodedToken = "tok%2FSECRET%2B1";
constexpr const char* kName = "测试标签 a&b=c#d";
// Each of the four Chinese characters is three bytes in UTF-8 and so gives three escapes; the
// space becomes %20, not a plus.
constexpr const char* kEncodedName = "%E6%B5%8B%E8%AF%95%E6%A0%87%E7%AD%BE%20a%26b%3Dc%23d";

constexpr std::int64_t kNow = 1'800'000'000;

class LabelTest : public testing::Test {
 protected:
  // A token valid for an hour, so that no exchange happens unless a test wants one.
  void cacheToken() { Access::setCache(app, kToken, kNow + 3600); }

  // Leaves token exchanges out of the count, so tests can tell a label request that was never made
  // from an exchange that failed.
  size_t labelRequests() const {
    size_t count = 0;
    for (const auto& request : client.requests()) count += request.path() != kTokenPath;
    return count;
  }

  static std::string base() { return std::string(FakeHttpClient::kBaseUrl); }

  // Must stay above app, whose initialiser uses it: members are built in the order declared and
  // destroyed in reverse.
  FakeHttpClient client;
  ThirdApp app{base(), "uid", "SECRET-pass", client, [] { return kNow; }};
};

// ---- Requests ----------------------------------------------------------------------------

TEST_F(LabelTest, NewLabelSendsParametersInOrderAndPrintsTheUrlWithTokenMasked) {
  cacheToken();
  client.reply("/api/new-label", ScriptedReply::json(R"({"rc":"OK","id":"L-9"})"));

  testing::internal::CaptureStdout();
  // Width -1 and height 0 are passed on as they are; no range is checked before sending. The last
  // argument, the refid, comes right after the token in the query.
  auto [id, err] = app.NewLabel(kName, -1, 0, 300, "user 1", "ref&1");
  const std::string console = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(id, "L-9");
  const std::string query = std::string("?token=") + kEncodedToken +
                            "&refid=ref%261&name=" + kEncodedName +
                            "&width=-1&height=0&dpi=300&subclass=user%201";
  ASSERT_EQ(client.requests().size(), 1u);
  EXPECT_EQ(client.requests()[0].target(), "/api/new-label" + query);
  EXPECT_TRUE(client.requests()[0].freshConnection);  // never resent by libcurl unasked
  // Dropping everything before &refid removes the encoded token, so the printed line is the sent
  // URL with only the token replaced; the other values stay percent-encoded.
  EXPECT_EQ(console,
            base() + "/api/new-label?token=xxxxx" + query.substr(query.find("&refid")) + "\n");
}

TEST_F(LabelTest, DelLabelAndGetListSendTheirParametersInOrder) {
  cacheToken();
  client.reply("/api/del-label", ScriptedReply::json(R"({"rc":"OK"})"));
  client.reply("/api/get-label-list", ScriptedReply::json(R"({"rc":"OK","data":[]})"));

  testing::internal::CaptureStdout();
  EXPECT_FALSE(app.DelLabel("id&x=1 #"));
  EXPECT_FALSE(app.GetList(kName).second);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // only NewLabel prints

  const auto requests = client.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Without encoding, the & would start a second parameter and the # would end the query, so the
  // service would be given another id.
  EXPECT_EQ(requests[0].target(),
            std::string("/api/del-label?token=") + kEncodedToken + "&id=id%26x%3D1%20%23");
  EXPECT_EQ(requests[1].target(), std::string("/api/get-label-list?token=") + kEncodedToken +
                                      "&subclass=" + kEncodedName);
}

TEST_F(LabelTest, ConsoleLineIsWrittenEvenWhenTheRequestFails) {
  cacheToken();
  client.reply("/api/new-label",
               ScriptedReply::failed(CallOutcome::connect, "Couldn't connect to server"));

  testing::internal::CaptureStdout();
  auto [id, err] = app.NewLabel("n", 1, 2, 3, "s", "");
  const std::string console = testing::internal::GetCapturedStdout();

  // An empty refid is still sent, as refid= with nothing after it. The same masked URL serves the
  // console line and the start of the error.
  const std::string masked = base() +
                             "/api/new-label?token=xxxxx&refid=&name=n&width=1&height=2&dpi=3"
                             "&subclass=s";
  EXPECT_EQ(console, masked + "\n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text, testing::StartsWith("Get \"" + masked + "\": "));
  EXPECT_THAT(err->text, Not(HasSubstr("SECRET")));
  EXPECT_EQ(id, "");
}

// ---- Failure table: every operation, every failing step -----------------------------------

enum class Operation { newLabel, delLabel, getList };

void PrintTo(Operation operation, std::ostream* out) {
  switch (operation) {
    case Operation::newLabel:
      *out << "NewLabel";
      break;
    case Operation::delLabel:
      *out << "DelLabel";
      break;
    case Operation::getList:
      *out << "GetList";
      break;
  }
}

struct Outcome {
  Err err;
  bool resultEmpty;  // empty id; for GetList: no list at all
  std::string console;
};

// The capture must be ended on every path, as GoogleTest allows one at a time and aborts on a
// second start; hence the console text is filled in after the switch, over the empty placeholder.
Outcome run(ThirdApp& app, Operation operation) {
  testing::internal::CaptureStdout();
  Outcome outcome;
  switch (operation) {
    case Operation::newLabel: {
      auto [id, err] = app.NewLabel("n", 10, 20, 300, "s", "");
      outcome = {err, id.empty(), ""};
      break;
    }
    case Operation::delLabel:
      // DelLabel returns nothing but an error, so its result counts as empty and that check can't
      // fail for it.
      outcome = {app.DelLabel("7"), true, ""};
      break;
    case Operation::getList: {
      auto [list, err] = app.GetList("s");
      outcome = {err, !list.has_value(), ""};
      break;
    }
  }
  outcome.console = testing::internal::GetCapturedStdout();
  return outcome;
}

std::string pathOf(Operation operation) {
  switch (operation) {
    case Operation::newLabel:
      return "/api/new-label";
    case Operation::delLabel:
      return "/api/del-label";
    case Operation::getList:
      return "/api/get-label-list";
  }
  return {};
}

std::string nameOf(Operation operation) {
  switch (operation) {
    case Operation::newLabel:
      return "NewLabel";
    case Operation::delLabel:
      return "DelLabel";
    case Operation::getList:
      return "GetList";
  }
  return {};
}

struct FailingStep {
  std::string name;
  // When set, no token is cached and the exchange is refused, so the operation has to stop before
  // its own request.
  bool tokenFails;
  ScriptedReply labelReply;
  std::optional<std::string> text;  // none: a client error naming the request, token masked
};

void PrintTo(const FailingStep& row, std::ostream* out) {
  *out << row.name;
}

using FailureParam = std::tuple<Operation, FailingStep>;

// LabelTest already derives from testing::Test, so this adds WithParamInterface; TestWithParam
// would bring in a second Test base.
class LabelFailureTest : public LabelTest, public testing::WithParamInterface<FailureParam> {};

TEST_P(LabelFailureTest, ReturnsTheStepsErrorAndNoResult) {
  const auto& [operation, step] = GetParam();
  if (step.tokenFails) {
    client.reply(kTokenPath, ScriptedReply::json(R"({"rc":"DENIED","errmsg":"token refused"})"));
  } else {
    cacheToken();
  }
  client.reply(pathOf(operation), step.labelReply);

  const Outcome outcome = run(app, operation);

  ASSERT_TRUE(outcome.err);
  if (!step.text) {
    EXPECT_THAT(outcome.err->text,
                testing::StartsWith("Get \"" + base() + pathOf(operation) + "?token=xxxxx"));
  } else {
    EXPECT_EQ(outcome.err->text, *step.text);
  }
  EXPECT_THAT(outcome.err->text, Not(HasSubstr("SECRET")));
  EXPECT_TRUE(outcome.resultEmpty);
  // With no token there is no URL to send or print, so even NewLabel stays silent, and the cache
  // remains empty.
  if (step.tokenFails) {
    EXPECT_EQ(labelRequests(), 0u);
    EXPECT_EQ(outcome.console, "");
    EXPECT_EQ(Access::cache(app), (Access::Cache{"", 0}));
  } else {
    EXPECT_EQ(labelRequests(), 1u);
    // A failed label request keeps the cached token, even when the message says that it has
    // expired (the row EchoesTheToken).
    EXPECT_EQ(Access::cache(app).token, kToken);
  }
  // Both sides are booleans: the console should be empty except for NewLabel with a token. For
  // NewLabel and NoReply both are false; for DelLabel and NoReply both are true.
  EXPECT_EQ(outcome.console.empty(), operation != Operation::newLabel || step.tokenFails);
}

// Three operations by ten steps give 30 tests. The comparison of rc is exact, so "ok" fails, while
// member names match whatever their case. An err can have an empty text (NoErrmsg, NullReply), so
// callers must test err itself. An errmsg with % or {} has to come through unformatted. The last
// row's raw string needs the delimiter x because its text contains a parenthesis followed by a
// quote, which would end a plain one.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelFailureTest,
    testing::Combine(
        testing::Values(Operation::newLabel, Operation::delLabel, Operation::getList),
        testing::Values(
            FailingStep{"Token", true, ScriptedReply::json(R"({"rc":"OK"})"), "token refused"},
            FailingStep{"NoReply", false,
                        ScriptedReply::failed(CallOutcome::closed, "Empty reply from server"),
                        std::nullopt},
            FailingStep{"Undecodable", false, ScriptedReply::json("<html>oops</html>"),
                        "invalid character '<' looking for beginning of value"},
            FailingStep{"CutShort", false, ScriptedReply::json(R"({"rc":"OK","data":[)"),
                        "unexpected EOF"},
            FailingStep{"Empty", false, ScriptedReply::json(""), "EOF"},
            FailingStep{"RcNotOk", false,
                        ScriptedReply::json(R"({"rc":"ok","errmsg":"50% {x} %s"})"), "50% {x} %s"},
            FailingStep{"NoErrmsg", false, ScriptedReply::json(R"({"rc":"FAIL"})"), ""},
            FailingStep{"NullReply", false, ScriptedReply::json("null"), ""},
            FailingStep{"CapitalMembers", false,
                        ScriptedReply::json(R"({"RC":"NO","ERRMSG":"capital"})"), "capital"},
            // The message reaches the browser: a token it echoes is masked, every time.
            FailingStep{
                "EchoesTheToken", false,
                ScriptedReply::json(
                    R"x({"rc":"ERR","errmsg":"token tok/SECRET+1 expired (tok/SECRET+1)"})x"),
                "token xxxxx expired (xxxxx)"})),
    [](const testing::TestParamInfo<FailureParam>& info) {
      return nameOf(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// ---- Successful replies --------------------------------------------------------------------

TEST_F(LabelTest, NewLabelWithoutIdSucceedsWithAnEmptyId) {
  cacheToken();
  client.reply("/api/new-label", ScriptedReply::json(R"({"rc":"OK"})"));
  testing::internal::CaptureStdout();
  auto result = app.NewLabel("n", 1, 1, 1, "s", "");
  testing::internal::GetCapturedStdout();
  // A missing id isn't an error; the caller has to check for an empty one.
  EXPECT_EQ(result, std::make_pair(std::string(), Err{}));
}

TEST_F(LabelTest, StatusOfTheReplyIsNotExamined) {
  cacheToken();
  // Success is decided by rc in the body, so a 404 with OK passes.
  client.reply("/api/del-label", ScriptedReply::json(R"({"rc":"OK"})", 404));
  EXPECT_EQ(app.DelLabel("1"), Err{});
}

struct ListCase {
  std::string name;
  std::string body;
  std::vector<TpInfo> labels;
};

void PrintTo(const ListCase& row, std::ostream* out) {
  *out << row.name;
}

class GetListTest : public LabelTest, public testing::WithParamInterface<ListCase> {};

TEST_P(GetListTest, ReturnsAListEvenWhenEmpty) {
  cacheToken();
  client.reply("/api/get-label-list", ScriptedReply::json(GetParam().body));
  auto [list, err] = app.GetList("user1");
  ASSERT_FALSE(err) << err->text;
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, GetParam().labels);
}

// No data, null and [] all give an empty list, which differs from having none after an error. A
// null among the labels isn't skipped: it becomes a default TpInfo. Member names match whatever
// their case, in the outer object and in the labels.
INSTANTIATE_TEST_SUITE_P(
    Table, GetListTest,
    testing::Values(
        ListCase{"DataAbsent", R"({"rc":"OK"})", {}},
        ListCase{"DataNull", R"({"rc":"OK","data":null})", {}},
        ListCase{"DataEmpty", R"({"rc":"OK","data":[]})", {}},
        ListCase{"NullLabel", R"({"rc":"OK","data":[null]})", {TpInfo{}}},
        ListCase{
            "CapitalMembers",
            R"({"Rc":"OK","DATA":[{"Name":"a","SUBCLASS":"user1","ID":"1"},{"name":"b","subclass":"user1","id":"2"}]})",
            {{"a", "user1", "1"}, {"b", "user1", "2"}}}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST_F(LabelTest, NumericIdFailsTheListWithTheDecodersError) {
  cacheToken();
  // The id has to be a JSON string. One wrong label fails the whole list, and the message gives
  // its place, counted from 0.
  client.reply("/api/get-label-list", ScriptedReply::json(R"({"rc":"OK","data":[{"id":12}]})"));
  auto [list, err] = app.GetList("user1");
  EXPECT_FALSE(list.has_value());
  EXPECT_EQ(err, Error{R"(json: "data[0].id" is a number, want a string)"});
}

// ---- GetEditUrl -------------------------------------------------------------------------

TEST_F(LabelTest, EditUrlWithCachedTokenSendsNothing) {
  cacheToken();
  auto [url, err] = app.GetEditUrl("user1", "5");
  ASSERT_FALSE(err);
  // Here the token comes last, whereas the label requests put it first. It isn't masked, because
  // it is part of the result that the caller needs.
  EXPECT_EQ(url, base() + "/third-edit?subclass=user1&tpid=5&token=" + kEncodedToken);
  EXPECT_TRUE(client.requests().empty());
}

TEST_F(LabelTest, EditUrlWithoutTokenCausesExactlyOneExchange) {
  client.reply(kTokenPath, ScriptedReply::json(R"({"rc":"OK","token":"new","expirt":60})"));
  auto [url, err] = app.GetEditUrl("user1", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(url, base() + "/third-edit?subclass=user1&tpid=&token=new");
  ASSERT_EQ(client.requests().size(), 1u);
  EXPECT_EQ(client.requests()[0].path(), kTokenPath);
}

TEST_F(LabelTest, EditUrlReturnsTheTokenErrorUnchanged) {
  client.reply(kTokenPath, ScriptedReply::json(R"({"rc":"NO","errmsg":"account locked"})"));
  EXPECT_EQ(app.GetEditUrl("user1", "5"),
            std::make_pair(std::string(), Err{Error{"account locked"}}));
}

// ---- Over loopback: what libcurl hands over ------------------------------------------------

class LabelOverLoopbackTest : public testing::Test {
 protected:
  // No fixed clock is passed to NewThirdApp, so the expiry is counted from the real time and not
  // from kNow. With the token cached, the service needs no reply for the exchange.
  void SetUp() override { Access::setCache(*app, kToken, unixSecondsNow() + 3600); }

  test_support::FakeService service;
  std::unique_ptr<ThirdApp> app = NewThirdApp(service.baseUrl(), "uid", "SECRET-pass");
};

TEST_F(LabelOverLoopbackTest, GzippedReplyIsUndone) {
  service.reply("/api/get-label-list",
                FakeReply::gzipped(R"({"rc":"OK","data":[{"name":"z","subclass":"s","id":"9"}]})"));
  auto [list, err] = app->GetList("s");
  ASSERT_FALSE(err) << err->text;
  // The inner parentheses keep the commas of TpInfo{...} from being read as further arguments of
  // the macro, as braces alone would not.
  EXPECT_EQ(*list, std::vector<TpInfo>{(TpInfo{"z", "s", "9"})});
}

// Long enough that libcurl hands the body over in many parts.
TEST_F(LabelOverLoopbackTest, LongListArrivesInPartsAndIsDecodedWhole) {
  std::string body = R"({"rc":"OK","data":[)";
  std::vector<TpInfo> expected;
  for (int i = 0; i < 5000; ++i) {
    // The name holds multi-byte characters, so a part of the body can end in the middle of one;
    // the parts have to be joined as bytes before decoding.
    expected.push_back({"标签 " + std::to_string(i), "user1", "id-" + std::to_string(i)});
    if (i > 0) body += ',';
    body += R"({"name":")" + expected.back().Name + R"(","subclass":"user1","id":")" +
            expected.back().Id + "\"}";
  }
  body += "]}";
  // The same list is sent plain and compressed, and has to come out equal. Each reply is a copy
  // and so may be moved from, which elements of the braced list itself could not.
  for (FakeReply reply : {FakeReply::json(body), FakeReply::gzipped(body)}) {
    service.reply("/api/get-label-list", std::move(reply));
    auto [list, err] = app->GetList("user1");
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(*list, expected);
  }
}

}  // namespace
}  // namespace sdk
