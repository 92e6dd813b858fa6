/*
 * Calls a LabelService directly, with no socket in between: each test turns a map into the
 * parameter lookup the service expects, invokes one operation and checks the Reply and, where it
 * matters, the store behind it. The fixture seeds two labels and hands the service a clock that
 * moves only when a test advances it, so token expiry needs no waiting. The JSON operations answer
 * 200 even when they refuse and report the outcome in "rc", while the editor and thumbnail
 * operations use the HTTP status itself.
 */
#include "emulator/label_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "emulator/test_clock.hpp"
#include "emulator/test_labels.hpp"

namespace emulator {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using Query = std::map<std::string, std::string, std::less<>>;

// The lambda owns the map, so the returned lookup stays valid after the braced list it was built
// from is gone. A missing key reads as an empty string, so the service sees no difference between
// an absent parameter and an empty one.
Params paramsOf(Query query) {
  return [query = std::move(query)](std::string_view name) {
    // Query's transparent comparator lets a string_view be looked up without building a
    // std::string for it.
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
  };
}

// Fits refusals too, since those also come with status 200 and a JSON body. The two expectations
// let the test go on, but a body that is not a JSON object throws, which ends the test as a
// failure.
boost::json::object jsonOf(const Reply& reply) {
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json; charset=UTF-8");
  return boost::json::parse(reply.body).as_object();
}

// Gives every test a service with one account, a token lifetime of 100 seconds and two labels in
// different subclasses.
class LabelServiceTest : public testing::Test {
 protected:
  // The "&" in the password and the space and "&" in the second id would break a URL or a page
  // that took them over unescaped. The second label is 800 by 400, wider than high, which the
  // thumbnail test relies on.
  LabelServiceTest()
      : service_({.uid = "demo", .pass = "s&cret"}, std::chrono::seconds(100),
                 {label("1", "one", "user1"),
                  label("id 2&x", "two", "user2", {.width = 800, .height = 400, .dpi = 300})},
                 clock_.source()) {}

  // Runs the real exchange at the clock's present time, so a token fetched after an advance is
  // valid again. If the exchange were refused there would be no "token" member and at() would
  // throw.
  std::string token() {
    auto reply =
        jsonOf(service_.getAccessToken(paramsOf({{"userid", "demo"}, {"passwd", "s&cret"}})));
    return std::string(reply.at("token").as_string());
  }

  // Fetches a fresh token on each call and keeps the order of the reply, so callers can check
  // order as well as content. An empty subclass asks for all labels.
  std::vector<std::string> names(const std::string& subclass) {
    auto reply =
        jsonOf(service_.getLabelList(paramsOf({{"token", token()}, {"subclass", subclass}})));
    std::vector<std::string> out;
    for (const auto& label : reply.at("data").as_array()) {
      out.emplace_back(label.at("name").as_string());
    }
    return out;
  }

  // Must stay declared before service_: members are built in this order, and the service's
  // constructor already takes the clock's source.
  TestClock clock_;
  LabelService service_;
};

TEST_F(LabelServiceTest, TokenExchangeAnswersTokenAndLifetime) {
  const auto reply =
      jsonOf(service_.getAccessToken(paramsOf({{"userid", "demo"}, {"passwd", "s&cret"}})));
  EXPECT_EQ(reply.at("rc"), "OK");
  // The lifetime given to the fixture's service, in seconds.
  EXPECT_EQ(reply.at("expirt"), 100);
  EXPECT_EQ(reply.at("token").as_string().size(), 32u);
}

TEST_F(LabelServiceTest, TokenExchangeRefusesOtherCredentials) {
  // A wrong password, a user id that differs only in case, a missing password and no parameters at
  // all get one and the same refusal, so the reply does not tell which part was wrong.
  for (const Query& query :
       {Query{{"userid", "demo"}, {"passwd", "wrong"}},
        Query{{"userid", "Demo"}, {"passwd", "s&cret"}}, Query{{"userid", "demo"}}, Query{}}) {
    const auto reply = jsonOf(service_.getAccessToken(paramsOf(query)));
    EXPECT_EQ(reply.at("rc"), "ERR");
    EXPECT_EQ(reply.at("errmsg").as_string(), refusal::kCredentials);
    EXPECT_FALSE(reply.contains("token"));
  }
}

TEST_F(LabelServiceTest, EveryApiCallRefusesMissingUnknownAndExpiredTokens) {
  const std::string issued = token();
  // Moves by exactly the lifetime: a token is already refused at 100 seconds, not only after them.
  clock_.advance(std::chrono::seconds(100));
  for (const std::string& bad : {std::string(), std::string("nope"), issued}) {
    // Holds a usable value for each parameter the three operations read, which leaves the token as
    // the only ground for a refusal.
    const Query query{{"token", bad},  {"id", "1"},  {"name", "n"},   {"width", "1"},
                      {"height", "1"}, {"dpi", "1"}, {"subclass", ""}};
    // The operations share one signature, so a member pointer can stand for each. Default
    // arguments do not apply through such a pointer, hence the explicit Conditions below.
    for (auto operation :
         {&LabelService::newLabel, &LabelService::delLabel, &LabelService::getLabelList}) {
      const auto reply = jsonOf((service_.*operation)(paramsOf(query), Conditions{}));
      EXPECT_EQ(reply.at("rc"), "ERR");
      EXPECT_EQ(reply.at("errmsg").as_string(), refusal::kToken);
    }
  }
  EXPECT_EQ(service_.store().list("").size(), 2u);  // nothing created or deleted
}

TEST_F(LabelServiceTest, ListGivesOneSubclassOrAllWithIdNameSubclass) {
  const auto reply =
      jsonOf(service_.getLabelList(paramsOf({{"token", token()}, {"subclass", "user2"}})));
  // Comparing the serialized text fixes the order of the members too, and shows that sizes and dpi
  // are left out of the list.
  EXPECT_EQ(boost::json::serialize(reply),
            R"({"rc":"OK","errmsg":"","data":[{"id":"id 2&x","name":"two","subclass":"user2"}]})");
  EXPECT_EQ(names(""), (std::vector<std::string>{"one", "two"}));
  // An unknown subclass is an empty list, not an error.
  EXPECT_TRUE(names("nobody").empty());
}

TEST_F(LabelServiceTest, NewLabelStoresEveryParameterAndAnswersAFreshId) {
  const auto reply = jsonOf(service_.newLabel(paramsOf({{"token", token()},
                                                        {"refid", "r1"},
                                                        {"name", "测试标签"},
                                                        {"width", "500"},
                                                        {"height", "800"},
                                                        {"dpi", "203"},
                                                        {"subclass", "user1"}})));
  // Stops here on a refusal, because the id read next would then be missing.
  ASSERT_EQ(reply.at("rc"), "OK");
  const std::string id(reply.at("id").as_string());
  EXPECT_NE(id, "1");
  // Compares the whole label, so a parameter that was dropped or stored in the wrong field shows
  // up, refid included.
  EXPECT_EQ(service_.store().find(id), (Label{.id = id,
                                              .name = "测试标签",
                                              .subclass = "user1",
                                              .width = 500,
                                              .height = 800,
                                              .dpi = 203,
                                              .refid = "r1"}));
  EXPECT_EQ(names("user1"), (std::vector<std::string>{"one", "测试标签"}));
}

TEST_F(LabelServiceTest, NewLabelRefusesBadSizesAndTextThatIsNotUtf8) {
  // Acceptable as it stands; each row below spoils a single field of it.
  const Query good{
      {"name", "n"}, {"width", "500"}, {"height", "800"}, {"dpi", "203"}, {"subclass", "s"}};
  // The sizes cover empty, negative, zero, a fraction, trailing text, a number over the limit and
  // one too long for 64 bits. The byte FF cannot occur in UTF-8, and C0 AF is an overlong form of
  // "/", which UTF-8 forbids.
  const std::vector<std::pair<std::string, std::string>> bad = {{"width", ""},
                                                                {"width", "-1"},
                                                                {"width", "0"},
                                                                {"height", "1.5"},
                                                                {"height", "12x"},
                                                                {"dpi", "1000001"},
                                                                {"dpi", "99999999999999999999"},
                                                                {"name", "\xFF"},
                                                                {"subclass", "\xC0\xAF"}};
  const std::string issued = token();
  for (const auto& [field, value] : bad) {
    // A fresh copy for each row, so that the bad value of one row does not carry over to the next.
    Query query = good;
    query["token"] = issued;
    query[field] = value;
    const auto reply = jsonOf(service_.newLabel(paramsOf(query)));
    EXPECT_EQ(reply.at("rc"), "ERR") << field << "=" << value;
    // The message has to name the field at fault, not just refuse.
    EXPECT_THAT(std::string(reply.at("errmsg").as_string()), HasSubstr(field));
  }
  EXPECT_EQ(service_.store().list("").size(), 2u);
}

TEST_F(LabelServiceTest, DelLabelRemovesExactlyThatId) {
  const auto reply = jsonOf(service_.delLabel(paramsOf({{"token", token()}, {"id", "id 2&x"}})));
  EXPECT_EQ(boost::json::serialize(reply), R"({"rc":"OK","errmsg":""})");
  EXPECT_EQ(names(""), std::vector<std::string>{"one"});

  // Deleting the same id again is reported as an unknown label instead of passing quietly.
  const auto again = jsonOf(service_.delLabel(paramsOf({{"token", token()}, {"id", "id 2&x"}})));
  EXPECT_EQ(again.at("rc"), "ERR");
  EXPECT_EQ(again.at("errmsg").as_string(), refusal::kNoSuchLabel);
}

TEST_F(LabelServiceTest, EditorShowsTheLabelWithEveryValueEscaped) {
  // Writes to the store directly, so the markup is in place whatever the service's own save would
  // do with it.
  service_.store().update("id 2&x", "<img src=x onerror=\"alert('1')\">&", 800, 400);
  // The subclass is sent empty, yet the page must show "user2": for an existing label it comes
  // from the store, not from the request.
  const Reply reply =
      service_.editor(paramsOf({{"subclass", ""}, {"tpid", "id 2&x"}, {"token", token()}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/html; charset=UTF-8");
  EXPECT_THAT(reply.body, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(reply.body, HasSubstr("&lt;img src=x onerror=&#34;alert(&#39;1&#39;)&#34;&gt;&amp;"));
  EXPECT_THAT(reply.body, HasSubstr("800 × 400"));
  EXPECT_THAT(reply.body, HasSubstr(">300<"));    // dpi
  EXPECT_THAT(reply.body, HasSubstr(">user2<"));  // the label's own subclass
  // The same id appears in two encodings: "&amp;" inside an attribute here, and "%20" and "%26"
  // inside the thumbnail URL below.
  EXPECT_THAT(reply.body, HasSubstr("value=\"id 2&amp;x\""));
  EXPECT_THAT(reply.body, HasSubstr("/utils/thumb?id=id%202%26x"));
}

TEST_F(LabelServiceTest, EditorRefusesBadTokensAndUnknownLabels) {
  const std::string issued = token();
  clock_.advance(std::chrono::seconds(100));
  for (const std::string& bad : {std::string(), std::string("nope"), issued}) {
    for (auto operation : {&LabelService::editor, &LabelService::saveEditor}) {
      // Name and size are acceptable, so saveEditor would rename label 1 to "x" if it let the
      // token pass; the check after the loop shows that it did not.
      const Reply reply = (service_.*operation)(
          paramsOf({{"tpid", "1"}, {"token", bad}, {"name", "x"}, {"width", "1"}, {"height", "1"}}),
          Conditions{});
      EXPECT_EQ(reply.status, 403);
      EXPECT_THAT(reply.body, HasSubstr("访问令牌无效或已过期"));
    }
  }
  EXPECT_EQ(service_.store().find("1")->name, "one");
  // This token is issued after the clock moved and is valid, so the 404 can only come from the id.
  const Reply unknown = service_.editor(paramsOf({{"tpid", "9"}, {"token", token()}}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr(refusal::kNoSuchLabel));
}

TEST_F(LabelServiceTest, SavingChangesNameAndSizeThenRedirectsToTheEditor) {
  const std::string issued = token();
  // The subclass sent here differs from the label's own and must have no effect: both the stored
  // label and the redirect keep "user2".
  const Reply reply = service_.saveEditor(paramsOf({{"subclass", "ignored"},
                                                    {"tpid", "id 2&x"},
                                                    {"token", issued},
                                                    {"name", "新名字 & more"},
                                                    {"width", "300"},
                                                    {"height", "200"}}));
  // 303 makes the browser fetch the editor with GET, so reloading the page does not send the form
  // again.
  EXPECT_EQ(reply.status, 303);
  EXPECT_EQ(reply.location,
            "/third-edit?subclass=user2&tpid=id%202%26x&token=" + issued + "&saved=1");
  EXPECT_EQ(service_.store().find("id 2&x"), (Label{.id = "id 2&x",
                                                    .name = "新名字 & more",
                                                    .subclass = "user2",
                                                    .width = 300,
                                                    .height = 200,
                                                    .dpi = 300}));

  // The "saved" parameter that the redirect carries is what makes the editor show its notice.
  const Reply shown =
      service_.editor(paramsOf({{"tpid", "id 2&x"}, {"token", issued}, {"saved", "1"}}));
  EXPECT_THAT(shown.body, HasSubstr("已保存"));
}

TEST_F(LabelServiceTest, EditorWithoutIdCreatesTheLabelInItsSubclassOnSave) {
  const std::string issued = token();
  const Reply page =
      service_.editor(paramsOf({{"subclass", "user9"}, {"tpid", ""}, {"token", issued}}));
  EXPECT_EQ(page.status, 200);
  // No label exists yet to take the subclass from, so the form carries it along as a field and the
  // save below sends it back.
  EXPECT_THAT(page.body, HasSubstr("name=\"subclass\" value=\"user9\""));
  EXPECT_EQ(service_.store().list("").size(), 2u);  // nothing until saved

  const Reply saved = service_.saveEditor(paramsOf({{"subclass", "user9"},
                                                    {"tpid", ""},
                                                    {"token", issued},
                                                    {"name", "fresh"},
                                                    {"width", "40"},
                                                    {"height", "30"}}));
  ASSERT_EQ(saved.status, 303);
  const auto created = service_.store().list("user9");
  // Guards the created[0] accesses, which would be out of bounds on an empty list.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, "fresh");
  EXPECT_EQ(created[0].width, 40);
  EXPECT_EQ(created[0].height, 30);
  // The redirect names the new id, so the editor then opens the label just created instead of an
  // empty form.
  EXPECT_EQ(saved.location,
            "/third-edit?subclass=user9&tpid=" + created[0].id + "&token=" + issued + "&saved=1");
}

TEST_F(LabelServiceTest, SaveWithBadSizeShowsTheFormAgainAndChangesNothing) {
  const Reply reply = service_.saveEditor(paramsOf({{"tpid", "1"},
                                                    {"token", token()},
                                                    {"name", "<b>kept</b>"},
                                                    {"width", "wide"},
                                                    {"height", "10"}}));
  EXPECT_EQ(reply.status, 400);
  // The rejected input comes back in the form, escaped, so the user can correct it without typing
  // everything again.
  EXPECT_THAT(reply.body, HasSubstr("value=\"&lt;b&gt;kept&lt;/b&gt;\""));
  EXPECT_THAT(reply.body, HasSubstr("value=\"wide\""));
  EXPECT_EQ(service_.store().find("1")->name, "one");

  // A name that is not UTF-8 cannot be shown again in a UTF-8 page, so the page explains the
  // problem and leaves the byte out.
  const Reply notText = service_.saveEditor(paramsOf(
      {{"tpid", "1"}, {"token", token()}, {"name", "\xFF"}, {"width", "1"}, {"height", "1"}}));
  EXPECT_EQ(notText.status, 400);
  EXPECT_THAT(notText.body, HasSubstr("UTF-8"));
  EXPECT_THAT(notText.body, Not(HasSubstr("\xFF")));
  // The request asked for width 1; the seeded 500 is still there.
  EXPECT_EQ(service_.store().find("1")->width, 500);
}

TEST_F(LabelServiceTest, ThumbnailKeepsTheAspectRatioAndEscapesTheName) {
  service_.store().update("1", "a<b>&\"c\"", 500, 800);
  const Reply reply = service_.thumbnail(paramsOf({{"id", "1"}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "image/svg+xml");
  // The longer side becomes 200: for 500 by 800 the factor is 200 / 800 = 0.25, and 500 * 0.25
  // gives the width of 125.
  EXPECT_THAT(reply.body,
              StartsWith("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"125\" height=\"200\""));
  EXPECT_THAT(reply.body, HasSubstr(">a&lt;b&gt;&amp;&#34;c&#34;</text>"));

  // Here the width is the longer side, so 800 by 400 becomes 200 by 100.
  const Reply wide = service_.thumbnail(paramsOf({{"id", "id 2&x"}}));
  EXPECT_THAT(wide.body, HasSubstr("width=\"200\" height=\"100\""));
}

TEST_F(LabelServiceTest, ThumbnailOfAnUnknownIdIsA404Image) {
  // No token is sent, as thumbnails need none. The empty query reads as an empty id and is treated
  // like an unknown one.
  for (const Query& query : {Query{{"id", "404"}}, Query{}}) {
    const Reply reply = service_.thumbnail(paramsOf(query));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.contentType, "image/svg+xml");
    // The body is an SVG even for a 404, so an img element still has something to draw.
    EXPECT_THAT(reply.body, StartsWith("<svg"));
  }
}

}  // namespace
}  // namespace emulator
