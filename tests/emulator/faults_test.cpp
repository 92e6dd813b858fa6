// The fault switches: how they are written, and how each shapes the emulator's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "emulator/faults.hpp"
#include "emulator/routes.hpp"
#include "emulator/server.hpp"
#include "emulator/test_clock.hpp"
#include "support/table_rows.hpp"

namespace emulator {
namespace {

using testing::HasSubstr;

// An empty problem marks a spec that must parse into exactly the fault in parsed; otherwise parsed
// is ignored and the message must contain problem.
struct SpecCase {
  std::string name;
  std::string spec;
  Fault parsed;           // when valid
  std::string problem{};  // when refused: part of the message
};

// GoogleTest finds this by argument-dependent lookup and prints the spec in a failure instead of
// the raw bytes of the struct.
void PrintTo(const SpecCase& c, std::ostream* out) {
  *out << c.spec;
}

class FaultSpecTest : public testing::TestWithParam<SpecCase> {};

TEST_P(FaultSpecTest, ParsesOrSaysWhy) {
  const auto result = parseFaultSpec(GetParam().spec);
  if (GetParam().problem.empty()) {
    // The streamed text is evaluated only when the assertion fails; on a parsed Fault this
    // std::get would throw.
    ASSERT_TRUE(std::holds_alternative<Fault>(result)) << std::get<FaultError>(result).message;
    EXPECT_EQ(std::get<Fault>(result), GetParam().parsed);
  } else {
    ASSERT_TRUE(std::holds_alternative<FaultError>(result));
    EXPECT_THAT(std::get<FaultError>(result).message, HasSubstr(GetParam().problem));
  }
}

// Some accepted values are normalised: "+30" becomes "30" and "sameorigin" becomes "SAMEORIGIN". A
// source list goes into a response header, so a line break, a comma and a semicolon are refused:
// they would start a new header, a second policy or another directive. The path after @ may be
// left out, but not left empty or without its leading slash.
INSTANTIATE_TEST_SUITE_P(
    Specs, FaultSpecTest,
    testing::Values(
        SpecCase{"NameOnly", "drop", {.name = "drop"}},
        SpecCase{"ValueAndPath",
                 "delay=500@/api/get-label-list",
                 {.name = "delay", .value = "500", .path = "/api/get-label-list"}},
        SpecCase{"SignedOffset", "clock-offset=+30", {.name = "clock-offset", .value = "30"}},
        SpecCase{
            "NegativeOffset", "clock-offset=-3600", {.name = "clock-offset", .value = "-3600"}},
        SpecCase{"FrameOptionsUpperCased",
                 "frame-options=sameorigin",
                 {.name = "frame-options", .value = "SAMEORIGIN"}},
        SpecCase{"SourceListWithSpaces",
                 "frame-ancestors='self' https://a.example",
                 {.name = "frame-ancestors", .value = "'self' https://a.example"}},
        SpecCase{"UnknownName", "explode", {}, "unknown fault \"explode\""},
        SpecCase{"ValueWhereNoneIsTaken", "drop=1", {}, "takes no value"},
        SpecCase{"MissingValue", "delay", {}, "milliseconds"},
        SpecCase{"StatusOtherThan500Or502", "html-error=503", {}, "500 or 502"},
        SpecCase{"HeaderInjection", "frame-ancestors='self'\r\nSet-Cookie: a=b", {}, "source list"},
        SpecCase{"SecondPolicy", "frame-ancestors='none', script-src *", {}, "source list"},
        SpecCase{"DirectiveSeparator", "frame-ancestors='none'; script-src *", {}, "source list"},
        SpecCase{"PathWithoutSlash", "drop@api/new-label", {}, "must start with"},
        SpecCase{"EmptyPath", "drop@", {}, "must not be empty"},
        SpecCase{"HugeBody", "large-body=100000", {}, "MiB"}),
    [](const testing::TestParamInfo<SpecCase>& info) { return info.param.name; });

// The limits in the messages are the limits the values are checked against.
TEST(FaultSpec, RefusalsNameTheLimitsExactly) {
  // Each value here lies one past its limit, such as 600001 milliseconds against 600000. The whole
  // message is compared, so a limit changed in the check but not in the text shows up.
  for (const auto& [spec, message] : std::vector<std::pair<std::string, std::string>>{
           {"delay=600001",
            "fault delay needs an integer number of milliseconds from 0 to 600000 as its value, "
            "not \"600001\""},
           {"token-lifetime=315360001",
            "fault token-lifetime needs an integer number of seconds from 0 to 315360000 as its "
            "value, not \"315360001\""},
           {"clock-offset=-315360001",
            "fault clock-offset needs a signed integer number of seconds from -315360000 to "
            "+315360000 as its value, not \"-315360001\""},
           {"large-body=257",
            "fault large-body needs an integer number of MiB from 1 to 256 as its value, not "
            "\"257\""}}) {
    const auto refused = parseFaultSpec(spec);
    ASSERT_TRUE(std::holds_alternative<FaultError>(refused)) << spec;
    EXPECT_EQ(std::get<FaultError>(refused).message, message);
  }
  // The limits themselves are still accepted, which fixes each tested boundary to the exact
  // number.
  for (const std::string spec :
       {"delay=600000", "token-lifetime=315360000", "clock-offset=-315360000", "large-body=256"}) {
    EXPECT_TRUE(std::holds_alternative<Fault>(parseFaultSpec(spec))) << spec;
  }
}

// The names as --fault, the control route and the request log spell them.
struct NameRow {
  std::string name;
  FaultName fault;
  std::string text;
};

void PrintTo(const NameRow& row, std::ostream* out) {
  *out << row.text;
}

// Needs one row for each FaultName that has a text; the count is compared in
// EveryNamedValueParsesBackAndHasOneHelpRow.
const std::vector<NameRow> kNameRows{
    {"RefuseCredentials", FaultName::refuseCredentials, "refuse-credentials"},
    {"ErrWithoutMessage", FaultName::errWithoutMessage, "err-without-message"},
    {"ExpiredToken", FaultName::expiredToken, "expired-token"},
    {"TokenLifetime", FaultName::tokenLifetime, "token-lifetime"},
    {"Delay", FaultName::delay, "delay"},
    {"Truncate", FaultName::truncate, "truncate"},
    {"HtmlError", FaultName::htmlError, "html-error"},
    {"Drop", FaultName::drop, "drop"},
    {"LargeBody", FaultName::largeBody, "large-body"},
    {"FrameOptions", FaultName::frameOptions, "frame-options"},
    {"FrameAncestors", FaultName::frameAncestors, "frame-ancestors"},
    {"ClockOffset", FaultName::clockOffset, "clock-offset"},
    {"MissingThumbnails", FaultName::missingThumbnails, "missing-thumbnails"},
    {"CloseAfterActing", FaultName::closeAfterActing, "close-after-acting"},
};

class FaultNameTest : public testing::TestWithParam<NameRow> {};

TEST_P(FaultNameTest, SpeltAsBeforeAndParsesBack) {
  // Both directions are checked against the literal text, so a name that was changed consistently
  // in both functions still fails here.
  EXPECT_EQ(faultNameText(GetParam().fault), GetParam().text);
  EXPECT_EQ(parseFaultName(GetParam().text), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Names, FaultNameTest, testing::ValuesIn(kNameRows),
                         test_support::ByRowName{});

// A fault added to the enum without its text, its row in the table or its row above fails here
// (or, without a text, fails to compile): every value the enum's type can hold is tried.
TEST(FaultName, EveryNamedValueParsesBackAndHasOneHelpRow) {
  using Underlying = std::underlying_type_t<FaultName>;
  std::size_t named = 0;
  // The counter is an int because one of the enum's own type could never pass that type's maximum,
  // and the loop would not end.
  for (int value = 0; value <= std::numeric_limits<Underlying>::max(); ++value) {
    const auto fault = static_cast<FaultName>(value);
    const std::string_view text = faultNameText(fault);
    if (text.empty()) continue;
    ++named;
    EXPECT_EQ(parseFaultName(text), fault) << text;
    // The name must occur exactly once: 0 means a fault without a help row, 2 a duplicated one.
    EXPECT_EQ(std::count_if(faultKinds().begin(), faultKinds().end(),
                            [text](const FaultKind& kind) { return kind.name == text; }),
              1)
        << text;
  }
  // When each name has its one row, equal counts mean that the table has no row for a fault that
  // does not exist.
  EXPECT_EQ(named, faultKinds().size());
  EXPECT_EQ(named, kNameRows.size());
  // Names are case-sensitive, and the empty text that unnamed values give must not parse to a
  // fault.
  EXPECT_EQ(parseFaultName("Delay"), std::nullopt);
  EXPECT_EQ(parseFaultName(""), std::nullopt);
}

TEST(FaultList, JsonRoundTripsAndLaterEntriesReplaceEarlierOnes) {
  const auto parsed =
      parseFaultList(R"([{"name":"delay","value":100},{"name":"delay","value":"200"},)"
                     R"({"name":"delay","value":"300","path":"/api/new-label"},{"name":"drop"}])");
  ASSERT_TRUE(std::holds_alternative<std::vector<Fault>>(parsed));
  FaultSet set(std::get<std::vector<Fault>>(parsed));
  // A later entry replaces an earlier one only when name and path both match: the delay of 200
  // takes the place of 100, while the delay of 300 for /api/new-label stays beside it. The first
  // value is a JSON number and the others are strings; both forms are accepted.
  EXPECT_EQ(faultListJson(set.active()),
            R"([{"name":"delay","value":"200"},)"
            R"({"name":"delay","value":"300","path":"/api/new-label"},{"name":"drop"}])");
}

TEST(FaultList, MalformedBodiesAreRefusedWithTheReason) {
  // A missing name is treated as an empty one, hence the unknown fault "". The "fault 0" prefix
  // gives the position of the entry in the array, counted from zero.
  for (const auto& [body, reason] : std::vector<std::pair<std::string, std::string>>{
           {"{", "not valid JSON"},
           {R"({"name":"drop"})", "array"},
           {R"([{"name":"drop","when":"now"}])", "unknown member \"when\""},
           {R"([{"name":["drop"]}])", "must be a string"},
           {R"([{"value":"1"}])", "unknown fault \"\""},
           {R"([{"name":"delay","value":"-1"}])", "fault 0: fault delay needs"}}) {
    const auto parsed = parseFaultList(body);
    ASSERT_TRUE(std::holds_alternative<FaultError>(parsed)) << body;
    EXPECT_THAT(std::get<FaultError>(parsed).message, HasSubstr(reason)) << body;
  }
}

TEST(LoopbackHost, OnlyLoopbackAddressesCount) {
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("127.8.9.10"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_TRUE(isLoopbackHost("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("::ffff:192.168.1.2"));
  EXPECT_FALSE(isLoopbackHost("fe80::1"));
  EXPECT_FALSE(isLoopbackHost("localhost"));  // a name is not a peer address
  EXPECT_FALSE(isLoopbackHost(""));
}

// The routes with one account ("u"/"p") and the sample label "1".
class RoutesTest : public testing::Test {
 protected:
  // The routes are called directly, without a socket, so a test says itself whether the peer is on
  // loopback. routes_ works on the faults_ of this fixture: faults_.replace() shapes the next
  // answer, and what the control route changes can be read back from faults_.active().
  RoutesTest()
      : service_(
            {.uid = "u", .pass = "p"}, std::chrono::seconds(100),
            {{.id = "1", .name = "one", .subclass = "user1", .width = 5, .height = 8, .dpi = 1}},
            clock_.source()),
        routes_(service_, faults_) {}

  Answer get(const std::string& target, bool fromLoopback = true) {
    return routes_.answer({.method = "GET", .target = target, .fromLoopback = fromLoopback});
  }
  Answer control(const std::string& method, const std::string& body = "",
                 bool fromLoopback = true) {
    return routes_.answer({.method = method,
                           .target = std::string(kFaultsRoute),
                           .body = body,
                           .fromLoopback = fromLoopback});
  }
  // Asks the service directly and not through routes_, so the faults that routes_ applies do not
  // shape the reply. The lambda stands in for the lookup of query parameters: it gives "u" for
  // userid and "p" for any other name. The outer std::string copies the token before the parsed
  // JSON, a temporary, is destroyed.
  std::string token() {
    return std::string(boost::json::parse(service_
                                              .getAccessToken([](std::string_view name) {
                                                return std::string(name == "userid" ? "u" : "p");
                                              })
                                              .body)
                           .at("token")
                           .as_string());
  }

  TestClock clock_;
  LabelService service_;
  FaultSet faults_;
  Routes routes_;
};

TEST_F(RoutesTest, ControlRouteAnswersLoopbackPeersOnly) {
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    // The body is a valid list, so the empty set at the end shows that the PUT was refused before
    // it changed anything. Reading is refused as well as writing.
    const Answer refused = control(method, R"([{"name":"drop"}])", false);
    EXPECT_EQ(refused.reply.status, 403) << method;
    EXPECT_THAT(refused.reply.body, HasSubstr("loopback"));
  }
  EXPECT_TRUE(faults_.active().empty());
}

TEST_F(RoutesTest, ControlRouteReplacesReadsAndClearsTheFaults) {
  const Answer put = control("PUT", R"([{"name":"delay","value":"500","path":"/api/new-label"}])");
  EXPECT_EQ(put.reply.status, 200);
  EXPECT_EQ(control("GET").reply.body,
            R"([{"name":"delay","value":"500","path":"/api/new-label"}])");
  EXPECT_EQ(get("/healthz").reply.body,
            R"({"labels":1,"faults":[{"name":"delay","value":"500","path":"/api/new-label"}]})");
  // A delay needs a value, so the list is refused whole and the fault from the first PUT stays
  // active.
  const Answer bad = control("PUT", R"([{"name":"delay"}])");
  EXPECT_EQ(bad.reply.status, 400);
  EXPECT_THAT(bad.reply.body, HasSubstr(R"({"message":"fault 0: fault delay needs)"));
  EXPECT_EQ(faults_.active().size(), 1u) << "a refused body changes nothing";
  EXPECT_EQ(control("DELETE").reply.body, "[]");
  EXPECT_TRUE(faults_.active().empty());
  EXPECT_EQ(control("POST").reply.status, 405);
}

TEST_F(RoutesTest, ControlAndHealthRoutesAreNeverShapedByFaults) {
  // Neither fault names a path, so both would shape an ordinary route. If drop reached the control
  // route, the DELETE that ends it would get no answer.
  faults_.replace({{.name = "drop"}, {.name = "delay", .value = "1000"}});
  EXPECT_EQ(get("/healthz").delivery, Delivery::whole);
  EXPECT_EQ(get("/healthz").delay.count(), 0);
  EXPECT_EQ(control("DELETE").delivery, Delivery::whole);
}

TEST_F(RoutesTest, AFaultLimitedToAPathLeavesOtherPathsAlone) {
  faults_.replace({{.name = "html-error", .value = "502", .path = "/api/get-label-list"}});
  const std::string t = token();
  const Answer limited = get("/api/get-label-list?token=" + t);
  EXPECT_EQ(limited.reply.status, 502);
  EXPECT_EQ(limited.faults, "html-error");
  // The second route is served normally and its faults text is empty, as that text names the
  // faults that applied to this one answer.
  const Answer other = get("/api/del-label?token=" + t + "&id=1");
  EXPECT_EQ(other.reply.status, 200);
  EXPECT_EQ(other.faults, "");
  EXPECT_THAT(other.reply.body, HasSubstr(R"("rc":"OK")"));
}

// One fault on one request. The status and bodyHas are not compared for a dropped answer, and an
// empty header means that no header is checked. labelsAfter counts the seeded label too, so 1
// means that the request created nothing.
struct ShapeCase {
  std::string name;
  Fault fault;
  std::string target;  // "TOKEN" is replaced by a valid token
  int status = 200;
  std::string bodyHas{};
  Delivery delivery = Delivery::whole;
  std::string header{};  // "Name: value" the answer carries
  std::size_t labelsAfter = 1;
};

void PrintTo(const ShapeCase& c, std::ostream* out) {
  *out << c.name;
}

class FaultShapeTest : public RoutesTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(FaultShapeTest, ShapesTheAnswerAndIsNamedForTheLog) {
  const ShapeCase& shape = GetParam();
  std::string target = shape.target;
  // The 5 letters of TOKEN give way to a real token, obtained before the fault is set. Targets for
  // the token route and the thumbnails have no such mark and stay as they are.
  if (const auto at = target.find("TOKEN"); at != std::string::npos) target.replace(at, 5, token());
  faults_.replace({shape.fault});
  const Answer answer = get(target);
  EXPECT_EQ(answer.faults, shape.fault.name);
  EXPECT_EQ(answer.delivery, shape.delivery);
  if (shape.delivery != Delivery::dropped) {
    EXPECT_EQ(answer.reply.status, shape.status);
    EXPECT_THAT(answer.reply.body, HasSubstr(shape.bodyHas));
  }
  if (!shape.header.empty()) {
    const auto colon = shape.header.find(": ");
    EXPECT_THAT(answer.reply.headers, testing::Contains(std::pair{shape.header.substr(0, colon),
                                                                  shape.header.substr(colon + 2)}));
  }
  EXPECT_EQ(service_.store().list("").size(), shape.labelsAfter);
}

// If it is served, this request adds a second label, so the store shows the difference between
// drop, which leaves 1 label, and close-after-acting, which leaves 2 although both answers are
// dropped.
const std::string kNew = "/api/new-label?token=TOKEN&name=n&width=1&height=1&dpi=1&subclass=s";

// The refusals in the service's own form keep status 200 and carry the error in the JSON, while
// html-error changes the status and answers with a page. The 0 in the dropped cases is a filler,
// as no status is compared there.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultShapeTest,
    testing::Values(
        ShapeCase{"RefuseCredentials",
                  {.name = "refuse-credentials"},
                  "/api/get-access-token?userid=u&passwd=p",
                  200,
                  R"({"rc":"ERR","errmsg":"用户名或密码错误"})"},
        ShapeCase{
            "ErrWithoutMessage", {.name = "err-without-message"}, kNew, 200, R"({"rc":"ERR"})"},
        ShapeCase{"ExpiredToken", {.name = "expired-token"}, kNew, 200, "token无效或已过期"},
        ShapeCase{"TokenLifetime",
                  {.name = "token-lifetime", .value = "5"},
                  "/api/get-access-token?userid=u&passwd=p",
                  200,
                  R"("expirt":5)"},
        ShapeCase{"Truncate",
                  {.name = "truncate"},
                  "/api/get-label-list?token=TOKEN",
                  200,
                  R"("rc":"OK")",
                  Delivery::truncated},
        ShapeCase{"HtmlError500",
                  {.name = "html-error", .value = "500"},
                  kNew,
                  500,
                  "<h1>500 Internal Server Error</h1>",
                  Delivery::whole,
                  "",
                  1},
        ShapeCase{"Drop", {.name = "drop"}, kNew, 0, "", Delivery::dropped, "", 1},
        ShapeCase{"CloseAfterActing",
                  {.name = "close-after-acting"},
                  kNew,
                  0,
                  "",
                  Delivery::dropped,
                  "",
                  2},
        ShapeCase{"FrameOptions",
                  {.name = "frame-options", .value = "DENY"},
                  "/third-edit?tpid=1&token=TOKEN",
                  200,
                  "<form",
                  Delivery::whole,
                  "X-Frame-Options: DENY"},
        ShapeCase{"FrameAncestors",
                  {.name = "frame-ancestors", .value = "'self'"},
                  "/third-edit?tpid=1&token=TOKEN",
                  200,
                  "<form",
                  Delivery::whole,
                  "Content-Security-Policy: frame-ancestors 'self'"},
        ShapeCase{
            "MissingThumbnails", {.name = "missing-thumbnails"}, "/utils/thumb?id=1", 404, "<svg"}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST_F(RoutesTest, LargeBodyPadsTheJsonToAboutTheSize) {
  faults_.replace({{.name = "large-body", .value = "2"}});
  const Answer answer = get("/api/get-label-list?token=" + token());
  // 2 MiB is 2 << 20 = 2097152 bytes, and the padding must reach it exactly while leaving the JSON
  // valid.
  EXPECT_EQ(answer.reply.body.size(), std::size_t{2} << 20);
  EXPECT_EQ(boost::json::parse(answer.reply.body).at("rc"), "OK");
}

TEST_F(RoutesTest, ClockOffsetShiftsTokenExpiryAndTheDate) {
  const std::string t = token();  // valid for 100 s
  // The token was issued at offset 0 for 100 seconds, so 101 seconds ahead it has run out. clock_
  // itself does not move.
  faults_.replace({{.name = "clock-offset", .value = "101"}});
  const Answer ahead = get("/api/get-label-list?token=" + t);
  EXPECT_THAT(ahead.reply.body, HasSubstr("token无效或已过期"));
  EXPECT_EQ(ahead.clockOffset, std::chrono::seconds(101));
  // At 101 seconds behind, the time lies before the token was issued. It is accepted all the same,
  // so being early is no ground for refusal.
  faults_.replace({{.name = "clock-offset", .value = "-101"}});
  EXPECT_THAT(get("/api/get-label-list?token=" + t).reply.body, HasSubstr(R"("rc":"OK")"));
}

TEST(AnswerHead, AnnouncesTheWholeBodyAndTheShiftedDate) {
  // The offset is 20 years of 365 days. The pattern below takes the years 2040 to 2099, so an
  // unshifted date from the 2020s or 2030s would not match. Content-Length is the 10 bytes of the
  // body.
  const Answer answer{.reply = {.status = 502, .contentType = "text/html", .body = "0123456789"},
                      .clockOffset = std::chrono::hours(24 * 365 * 20)};
  const std::string head = answerHead(answer, false);
  EXPECT_THAT(head, testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Length: 10\r\n"));
  EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(head, testing::ContainsRegex(
                        "Date: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] 20[4-9][0-9] "));
}

}  // namespace
}  // namespace emulator
