// Strict mode: each rule of the protocol's query, broken once, is refused with a message that
// names it; the queries the site's own client builds, awkward values included, pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/routes.hpp"
#include "emulator/strict.hpp"
#include "sdk/service_urls.hpp"
#include "support/table_rows.hpp"

namespace emulator {
namespace {

using test_support::PrintTo;
using testing::HasSubstr;

// One query and the verdict strictBreach must give on it. The target is kept whole, path and query
// together, and the test splits it.
struct StrictRow {
  std::string name;
  std::string target;
  std::string refusal;  // a part of the message; empty: accepted
};

// The accepted rows mark how close a good query may come to a refusal. "refid=" with nothing after
// it passes, while MissingEmptyRefid, which leaves the name out too, is refused.
// EscapesInUpperCase spells "标 +1": %E6%A0%87 is the UTF-8 of 标, %20 the space and %2B the plus.
// /utils/thumb passes with a raw "+" and a name without "=", because strict mode does not judge
// that path.
std::vector<StrictRow> strictRows() {
  return {
      {"TokenExchange", "/api/get-access-token?userid=demo&passwd=demo-pass", ""},
      {"EmptyValuesWritten", "/api/get-label-list?token=T&subclass=", ""},
      {"EscapesInUpperCase",
       "/api/new-label?token=T&refid=&name=%E6%A0%87%20%2B1&width=500"
       "&height=800&dpi=203&subclass=user1",
       ""},
      {"Delete", "/api/del-label?token=T&id=5", ""},
      {"EditorOfANewLabel", "/third-edit?subclass=user1&tpid=&token=T", ""},
      {"PathsOutsideTheProtocolUnchecked", "/utils/thumb?id=a+b&extra", ""},
      {"MissingParameter", "/api/get-label-list?token=T",
       "parameter \"subclass\" is missing: /api/get-label-list takes token, subclass"},
      {"MissingEmptyRefid", "/api/new-label?token=T&name=n&width=1&height=1&dpi=1&subclass=s",
       "parameter \"refid\" is missing"},
      {"UnknownParameter", "/api/get-label-list?token=T&subclass=&page=2",
       "unknown parameter \"page\": /api/get-label-list takes token, subclass, in this order"},
      {"ParameterTwice", "/api/del-label?token=T&id=1&id=2", "parameter \"id\" is sent twice"},
      {"AnotherOrder", "/api/get-access-token?passwd=p&userid=u",
       "parameter \"passwd\" comes where \"userid\" belongs"},
      {"EditorInAnotherOrder", "/third-edit?tpid=1&subclass=user1&token=T",
       "parameter \"tpid\" comes where \"subclass\" belongs: /third-edit takes subclass, tpid, "
       "token"},
      {"PlusForASpace", "/api/get-label-list?token=T&subclass=user+1",
       "parameter \"subclass\" holds \"+\": a space is written %20"},
      {"LowerCaseEscape",
       "/api/new-label?token=T&refid=&name=%e6%a0%87&width=1&height=1&dpi=1&subclass=s",
       "parameter \"name\" holds a percent escape in lower-case hex"},
      {"UnescapedByte", "/api/get-label-list?token=T&subclass=a/b",
       "parameter \"subclass\" holds a byte left unescaped"},
      {"PercentWithoutEscape", "/api/del-label?token=T&id=1%", "a \"%\" that starts no escape"},
      {"NameWithoutValue", "/api/get-label-list?token=T&subclass", "\"subclass\" has no \"=\""},
      {"EmptyPiece", "/api/get-label-list?token=T&&subclass=", "an empty parameter"},
  };
}

// The plain TESTs below can share this name because gtest registers the instantiated suite as
// Queries/StrictRules, apart from theirs.
class StrictRules : public testing::TestWithParam<StrictRow> {};

TEST_P(StrictRules, RefuseEachBreachNamingItsRule) {
  const StrictRow& row = GetParam();
  const std::string_view target = row.target;
  // The "?" itself belongs to neither half: in "/api/del-label?token=T&id=5" it stands at index
  // 14, so the path is the first 14 characters and the query starts at 15. Each row needs a "?",
  // since without one both halves would be the whole target.
  const auto query = target.find('?');
  const auto breach = strictBreach(target.substr(0, query), target.substr(query + 1));
  if (row.refusal.empty()) {
    // The streamed operand is evaluated only if the expectation fails, that is when breach holds a
    // message, so an empty result is not dereferenced.
    EXPECT_FALSE(breach) << *breach;
  } else {
    // ASSERT leaves the test here when nothing was refused; with EXPECT the next line would
    // dereference an empty result.
    ASSERT_TRUE(breach);
    EXPECT_THAT(*breach, HasSubstr(row.refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(Queries, StrictRules, testing::ValuesIn(strictRows()),
                         test_support::ByRowName{});

// The refusal goes into the client's error page and log: it names the parameter only.
TEST(StrictRules, NeverQuoteAValueWhichMayBeASecret) {
  // Each value breaks another rule: a lower-case escape, a plus, an unescaped slash, and a "%"
  // followed by something that is not hex. All four messages are built on different grounds, so
  // each has to be checked for the value.
  for (const std::string secret : {"s3cr%e6t", "s3cr+t", "s3cr/t", "s3cr%G1t"}) {
    const auto breach = strictBreach("/api/get-access-token", "userid=u&passwd=" + secret);
    ASSERT_TRUE(breach) << secret;
    EXPECT_THAT(*breach, HasSubstr("parameter \"passwd\""));
    // "s3cr" stands before the offending character in all four values, so a message that quoted
    // only the beginning of the value would fail here too.
    EXPECT_THAT(*breach, testing::Not(HasSubstr("s3cr"))) << *breach;
  }
}

// Values that tempt an encoder into "+", lower case or a raw reserved byte.
TEST(StrictRules, PassTheQueriesOfTheSitesClient) {
  // Five values go through five URLs, 25 queries in all. The empty value must still be written as
  // "name=", the CJK one needs multi-byte escapes, and "~-._" holds the punctuation that URLs may
  // carry unescaped.
  const std::vector<std::string> awkward = {"", "a b+c", "50%/x?&=#", "标签 user1", "~-._"};
  for (const std::string& value : awkward) {
    // The braced list lives until the inner loop ends, so views into url stay valid throughout the
    // body.
    for (const std::string& url :
         {sdk::tokenExchangeUrl("http://h", value, value),
          sdk::labelListUrl("http://h", value, value),
          sdk::editorUrl("http://h", value, value, value),
          sdk::buildServiceUrl("http://h", "/api/new-label",
                               {{"token", value},
                                {"refid", value},
                                {"name", value},
                                {"width", "1"},
                                {"height", "1"},
                                {"dpi", "1"},
                                {"subclass", value}}),
          sdk::buildServiceUrl("http://h", "/api/del-label", {{"token", value}, {"id", value}})}) {
      const std::string_view target =
          std::string_view(url).substr(std::string_view("http://h").size());
      const auto query = target.find('?');
      const auto breach = strictBreach(target.substr(0, query), target.substr(query + 1));
      EXPECT_FALSE(breach) << url << ": " << *breach;
    }
  }
}

// gtest builds a fresh fixture for each test, so no service state or fault passes from one to the
// next. The Routes objects are locals of the test bodies and are gone before these members are
// destroyed.
class StrictRoutes : public testing::Test {
 protected:
  // The tests' queries must send this same pair, userid=u and passwd=p, to be answered with "OK".
  StrictRoutes()
      : service_({.uid = "u", .pass = "p"}, std::chrono::seconds(100), {},
                 [] { return std::chrono::system_clock::now(); }) {}

  LabelService service_;
  FaultSet faults_;
};

// The two kinds of refusal differ in form: an API call gets HTTP 200 with "rc" set to "ERR" and
// the reason in "errmsg", whereas the editor page gets status 400 with the reason in its body.
TEST_F(StrictRoutes, RefuseAnApiCallAsTheServiceRefusesAndTheEditorWith400) {
  const Routes strict(service_, faults_, Strictness::strict);
  const Answer call = strict.answer({.method = "GET", .target = "/api/get-access-token?userid=u"});
  EXPECT_EQ(call.reply.status, 200);
  // The object is held by value because the parsed document is a temporary that ends with this
  // statement.
  const auto reply = boost::json::parse(call.reply.body).as_object();
  EXPECT_EQ(reply.at("rc"), "ERR");
  EXPECT_THAT(std::string(reply.at("errmsg").as_string()),
              HasSubstr("strict mode: parameter \"passwd\" is missing"));

  // All three parameters are present, so only their order is wrong: "token" stands first where
  // "subclass" belongs.
  const Answer editor =
      strict.answer({.method = "GET", .target = "/third-edit?token=T&subclass=&tpid="});
  EXPECT_EQ(editor.reply.status, 400);
  EXPECT_THAT(editor.reply.body, HasSubstr("strict mode: parameter \"token\" comes where"));

  // A well-formed query through the same strict routes reaches the service, which shows that the
  // refusals above came from the query and not from the path.
  const Answer kept =
      strict.answer({.method = "GET", .target = "/api/get-access-token?userid=u&passwd=p"});
  EXPECT_EQ(boost::json::parse(kept.reply.body).at("rc"), "OK");
}

// Leaves out the strictness argument and sends the swapped order that the AnotherOrder row sees
// refused; here the exchange succeeds.
TEST_F(StrictRoutes, AreOffByDefault) {
  const Routes lenient(service_, faults_);
  const Answer call =
      lenient.answer({.method = "GET", .target = "/api/get-access-token?passwd=p&userid=u"});
  EXPECT_EQ(boost::json::parse(call.reply.body).at("rc"), "OK");
}

}  // namespace
}  // namespace emulator
