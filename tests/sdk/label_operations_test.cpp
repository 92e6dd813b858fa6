// NewLabel, DelLabel, GetList and GetEditUrl against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sdk/plinqo.hpp"
#include "support/fake_service.hpp"
#include "support/table_rows.hpp"
#include "support/third_app_access.hpp"

namespace sdk {
namespace {

using test_support::FakeReply;
using Access = ThirdAppTestAccess;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kTokenPath = "/api/get-access-token";
constexpr const char* kToken = "tok/SECRET+1";
constexpr const char* kEncodedToken = "tok%2FSECRET%2B1";
constexpr const char* kName = "测试标签 a&b=c#d";
constexpr const char* kEncodedName = "%E6%B5%8B%E8%AF%95%E6%A0%87%E7%AD%BE%20a%26b%3Dc%23d";

class LabelTest : public testing::Test {
 protected:
  // A token valid for an hour, so that no exchange happens unless a test wants one.
  void cacheToken() { Access::setCache(*app, kToken, unixSecondsNow() + 3600); }

  size_t labelRequests() const {
    size_t count = 0;
    for (const auto& request : service.requests()) count += request.path() != kTokenPath;
    return count;
  }

  test_support::FakeService service;
  std::unique_ptr<ThirdApp> app = NewThirdApp(service.baseUrl(), "uid", "SECRET-pass");
};

// ---- Requests ----------------------------------------------------------------------------

TEST_F(LabelTest, NewLabelSendsParametersInOrderAndPrintsTheUrlWithTokenMasked) {
  cacheToken();
  service.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"L-9"})"));

  testing::internal::CaptureStdout();
  auto [id, err] = app->NewLabel(kName, -1, 0, 300, "user 1", "ref&1");
  const std::string console = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(id, "L-9");
  const std::string query = std::string("?token=") + kEncodedToken +
                            "&refid=ref%261&name=" + kEncodedName +
                            "&width=-1&height=0&dpi=300&subclass=user%201";
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api/new-label" + query);
  EXPECT_EQ(console, service.baseUrl() + "/api/new-label?token=xxxxx" +
                         query.substr(query.find("&refid")) + "\n");
}

TEST_F(LabelTest, DelLabelAndGetListSendTheirParametersInOrder) {
  cacheToken();
  service.reply("/api/del-label", FakeReply::json(R"({"rc":"OK"})"));
  service.reply("/api/get-label-list", FakeReply::json(R"({"rc":"OK","data":[]})"));

  testing::internal::CaptureStdout();
  EXPECT_FALSE(app->DelLabel("id&x=1 #"));
  EXPECT_FALSE(app->GetList(kName).second);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // only NewLabel prints

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target,
            std::string("/api/del-label?token=") + kEncodedToken + "&id=id%26x%3D1%20%23");
  EXPECT_EQ(requests[1].target, std::string("/api/get-label-list?token=") + kEncodedToken +
                                    "&subclass=" + kEncodedName);
}

TEST_F(LabelTest, ConsoleLineIsWrittenEvenWhenTheRequestFails) {
  test_support::RefusingPort refusing;
  auto record =
      NewThirdApp("http://127.0.0.1:" + std::to_string(refusing.port()), "uid", "SECRET-pass");
  Access::setCache(*record, kToken, unixSecondsNow() + 3600);

  testing::internal::CaptureStdout();
  auto [id, err] = record->NewLabel("n", 1, 2, 3, "s", "");
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string masked = "http://127.0.0.1:" + std::to_string(refusing.port()) +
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
  bool tokenFails;
  FakeReply labelReply;
  std::optional<std::string> text;  // none: a client error naming the request, token masked
};

void PrintTo(const FailingStep& row, std::ostream* out) {
  *out << row.name;
}

using FailureParam = std::tuple<Operation, FailingStep>;

class LabelFailureTest : public LabelTest, public testing::WithParamInterface<FailureParam> {};

TEST_P(LabelFailureTest, ReturnsTheStepsErrorAndNoResult) {
  const auto& [operation, step] = GetParam();
  if (step.tokenFails) {
    service.reply(kTokenPath, FakeReply::json(R"({"rc":"DENIED","errmsg":"token refused"})"));
  } else {
    cacheToken();
  }
  service.reply(pathOf(operation), step.labelReply);

  const Outcome outcome = run(*app, operation);

  ASSERT_TRUE(outcome.err);
  if (!step.text) {
    EXPECT_THAT(outcome.err->text, testing::StartsWith("Get \"" + service.baseUrl() +
                                                       pathOf(operation) + "?token=xxxxx"));
  } else {
    EXPECT_EQ(outcome.err->text, *step.text);
  }
  EXPECT_THAT(outcome.err->text, Not(HasSubstr("SECRET")));
  EXPECT_TRUE(outcome.resultEmpty);
  if (step.tokenFails) {
    EXPECT_EQ(labelRequests(), 0u);
    EXPECT_EQ(outcome.console, "");
    EXPECT_EQ(Access::cache(*app), (Access::Cache{"", 0}));
  } else {
    EXPECT_EQ(labelRequests(), 1u);
    EXPECT_EQ(Access::cache(*app).token, kToken);
  }
  EXPECT_EQ(outcome.console.empty(), operation != Operation::newLabel || step.tokenFails);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LabelFailureTest,
    testing::Combine(
        testing::Values(Operation::newLabel, Operation::delLabel, Operation::getList),
        testing::Values(
            FailingStep{"Token", true, FakeReply::json(R"({"rc":"OK"})"), "token refused"},
            FailingStep{"NoReply", false, FakeReply::dropped(), std::nullopt},
            FailingStep{"Undecodable", false, FakeReply::json("<html>oops</html>"),
                        "invalid character '<' looking for beginning of value"},
            FailingStep{"CutShort", false, FakeReply::json(R"({"rc":"OK","data":[)"),
                        "unexpected EOF"},
            FailingStep{"Empty", false, FakeReply::json(""), "EOF"},
            FailingStep{"RcNotOk", false, FakeReply::json(R"({"rc":"ok","errmsg":"50% {x} %s"})"),
                        "50% {x} %s"},
            FailingStep{"NoErrmsg", false, FakeReply::json(R"({"rc":"FAIL"})"), ""},
            FailingStep{"NullReply", false, FakeReply::json("null"), ""},
            FailingStep{"CapitalMembers", false,
                        FakeReply::json(R"({"RC":"NO","ERRMSG":"capital"})"), "capital"},
            // The message reaches the browser: a token it echoes is masked, every time.
            FailingStep{
                "EchoesTheToken", false,
                FakeReply::json(
                    R"x({"rc":"ERR","errmsg":"token tok/SECRET+1 expired (tok/SECRET+1)"})x"),
                "token xxxxx expired (xxxxx)"})),
    [](const testing::TestParamInfo<FailureParam>& info) {
      return nameOf(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// ---- Successful replies --------------------------------------------------------------------

TEST_F(LabelTest, NewLabelWithoutIdSucceedsWithAnEmptyId) {
  cacheToken();
  service.reply("/api/new-label", FakeReply::json(R"({"rc":"OK"})"));
  testing::internal::CaptureStdout();
  auto result = app->NewLabel("n", 1, 1, 1, "s", "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, std::make_pair(std::string(), Err{}));
}

TEST_F(LabelTest, StatusOfTheReplyIsNotExamined) {
  cacheToken();
  service.reply("/api/del-label", FakeReply::json(R"({"rc":"OK"})", 404));
  EXPECT_EQ(app->DelLabel("1"), Err{});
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
  service.reply("/api/get-label-list", FakeReply::json(GetParam().body));
  auto [list, err] = app->GetList("user1");
  ASSERT_FALSE(err) << err->text;
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, GetParam().labels);
}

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
  service.reply("/api/get-label-list", FakeReply::json(R"({"rc":"OK","data":[{"id":12}]})"));
  auto [list, err] = app->GetList("user1");
  EXPECT_FALSE(list.has_value());
  EXPECT_EQ(err, Error{R"(json: "data[0].id" is a number, want a string)"});
}

TEST_F(LabelTest, GzippedReplyIsUndone) {
  cacheToken();
  service.reply("/api/get-label-list",
                FakeReply::gzipped(R"({"rc":"OK","data":[{"name":"z","subclass":"s","id":"9"}]})"));
  auto [list, err] = app->GetList("s");
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(*list, std::vector<TpInfo>{(TpInfo{"z", "s", "9"})});
}

// Long enough that libcurl hands the body over in many parts.
TEST_F(LabelTest, LongListArrivesInPartsAndIsDecodedWhole) {
  cacheToken();
  std::string body = R"({"rc":"OK","data":[)";
  std::vector<TpInfo> expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back({"标签 " + std::to_string(i), "user1", "id-" + std::to_string(i)});
    if (i > 0) body += ',';
    body += R"({"name":")" + expected.back().Name + R"(","subclass":"user1","id":")" +
            expected.back().Id + "\"}";
  }
  body += "]}";
  for (FakeReply reply : {FakeReply::json(body), FakeReply::gzipped(body)}) {
    service.reply("/api/get-label-list", std::move(reply));
    auto [list, err] = app->GetList("user1");
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(*list, expected);
  }
}

// ---- GetEditUrl -------------------------------------------------------------------------

TEST_F(LabelTest, EditUrlWithCachedTokenSendsNothing) {
  cacheToken();
  auto [url, err] = app->GetEditUrl("user1", "5");
  ASSERT_FALSE(err);
  EXPECT_EQ(url, service.baseUrl() + "/third-edit?subclass=user1&tpid=5&token=" + kEncodedToken);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(LabelTest, EditUrlWithoutTokenCausesExactlyOneExchange) {
  service.reply(kTokenPath, FakeReply::json(R"({"rc":"OK","token":"new","expirt":60})"));
  auto [url, err] = app->GetEditUrl("user1", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(url, service.baseUrl() + "/third-edit?subclass=user1&tpid=&token=new");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].path(), kTokenPath);
}

TEST_F(LabelTest, EditUrlReturnsTheTokenErrorUnchanged) {
  service.reply(kTokenPath, FakeReply::json(R"({"rc":"NO","errmsg":"account locked"})"));
  EXPECT_EQ(app->GetEditUrl("user1", "5"),
            std::make_pair(std::string(), Err{Error{"account locked"}}));
}

}  // namespace
}  // namespace sdk
