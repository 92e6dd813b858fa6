// The request context, the error handler, the router and the logger, on a context that records
// what it would send instead of a socket.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/table_rows.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/context.hpp"
#include "web/renderer.hpp"
#include "web/router.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

// Stands in for a connection: an answer call such as string or redirect ends in sendAnswer, which
// appends status, header fields and body to sent instead of writing to a socket. The target and
// method given to the constructor are all a test can vary about the request. A fresh instance is
// one unanswered request, so a test that needs several answers builds several contexts or calls
// reset.
class RecordingContext : public web::Context {
 public:
  struct Sent {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  explicit RecordingContext(std::string target = "/", std::string method = "GET")
      : target_(std::move(target)), method_(std::move(method)) {}

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  // Each request header reads as empty, so nothing tested on this context can depend on one.
  std::string_view requestHeader(std::string_view) const override { return {}; }
  std::string_view peerHost() const override { return "192.0.2.1"; }

  std::vector<Sent> sent;
  // While this holds a text, sendAnswer returns it as the error and records nothing, as a broken
  // connection would.
  std::optional<std::string> sendFailure;

  // What the server does between requests and for rendering.
  using web::Context::reset;
  using web::Context::setRenderer;

 protected:
  // An empty result means success, which is why the tests assert that has_value() is false. The
  // body comes as a view and is copied, so the record stays readable after the caller's buffer is
  // gone.
  web::Result sendAnswer(int status, const web::Headers& headers, std::string_view body) override {
    if (sendFailure) return web::Error(*sendFailure);
    sent.push_back({status, headers.fields(), std::string(body)});
    return std::nullopt;
  }

 private:
  std::string target_;
  std::string method_;
};

struct JsonCase {
  std::string target;
  std::string message;
  std::string body;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the target in place of
// the bytes of the struct.
void PrintTo(const JsonCase& row, std::ostream* out) {
  test_support::printShort(row.target, out);
}

class JsonMessage : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonMessage, IsCompactOrIndentedByThePrettyParameter) {
  RecordingContext ctx(GetParam().target);
  ASSERT_FALSE(ctx.jsonMessage(404, GetParam().message).has_value());
  ASSERT_EQ(ctx.sent.size(), 1u);
  EXPECT_EQ(ctx.sent[0].body, GetParam().body);
  // ElementsAre with one pair also fails on any additional field.
  EXPECT_THAT(ctx.sent[0].headers, ElementsAre(Pair("Content-Type", "application/json")));
}

INSTANTIATE_TEST_SUITE_P(
    Context, JsonMessage,
    ::testing::Values(
        JsonCase{"/x", "Not Found", "{\"message\":\"Not Found\"}\n"},
        JsonCase{"/x?pretty", "Not Found", "{\n  \"message\": \"Not Found\"\n}\n"},
        JsonCase{"/x?a=1&pretty=0", "Not Found", "{\n  \"message\": \"Not Found\"\n}\n"},
        JsonCase{"/x?x=pretty", "Not Found", "{\"message\":\"Not Found\"}\n"},
        JsonCase{"/x?pretty;x", "Not Found", "{\"message\":\"Not Found\"}\n"},
        JsonCase{"/x", "<a & \"b\">", "{\"message\":\"\\u003ca \\u0026 \\\"b\\\"\\u003e\"}\n"}),
    test_support::ByPrintedRow{});

// The name is set in lower case on purpose: a check that compared case would miss it and could
// send a second content type beside the handler's.
TEST(Context, KeepsAContentTypeTheHandlerSet) {
  RecordingContext ctx;
  ctx.responseHeaders().set("content-type", "text/css");
  ASSERT_FALSE(ctx.string(200, "body{}").has_value());
  EXPECT_THAT(ctx.sent[0].headers, ElementsAre(Pair("content-type", "text/css")));
}

// 299 and 309 are the nearest values outside the range, 300 and 308 the ends inside it. A refusal
// comes back as an error before the context changes.
TEST(Context, RefusesRedirectsOutside300To308AndSendsNothing) {
  for (int status : {200, 299, 309, 400}) {
    RecordingContext ctx;
    auto refused = ctx.redirect(status, "list");
    ASSERT_TRUE(refused.has_value()) << status;
    EXPECT_EQ(refused->text(), "invalid redirect status code");
    EXPECT_TRUE(ctx.sent.empty());
    // The context must remain uncommitted and without a Location, so that the caller can still
    // answer the request with an error.
    EXPECT_FALSE(ctx.committed());
    EXPECT_FALSE(ctx.responseHeaders().has("Location"));
  }
  for (int status = 300; status <= 308; ++status) {
    RecordingContext ctx;
    ASSERT_FALSE(ctx.redirect(status, "edit?tpid=1").has_value()) << status;
    ASSERT_EQ(ctx.sent.size(), 1u);
    EXPECT_EQ(ctx.sent[0].status, status);
    EXPECT_EQ(ctx.sent[0].body, "");
    // The relative target goes out as given, and a redirect carries no other field, not even a
    // content type.
    EXPECT_THAT(ctx.sent[0].headers, ElementsAre(Pair("Location", "edit?tpid=1")));
  }
}

// A later answer is dropped silently: the call reports success, yet nothing more is sent. The
// status stays 201 and the count stays at 5, the length of "first".
TEST(Context, IgnoresASecondStatus) {
  RecordingContext ctx;
  ASSERT_FALSE(ctx.string(201, "first").has_value());
  EXPECT_FALSE(ctx.string(500, "second").has_value());
  EXPECT_FALSE(ctx.noContent(204).has_value());
  ASSERT_EQ(ctx.sent.size(), 1u);
  EXPECT_EQ(ctx.status(), 201);
  EXPECT_EQ(ctx.bytesOut(), 5u);
}

TEST(Context, CountsBodyBytesOnlyOfStatusesThatCarryOne) {
  RecordingContext page;
  ASSERT_FALSE(page.string(200, "abc").has_value());
  EXPECT_EQ(page.bytesOut(), 3u);
  RecordingContext empty;
  // A 204 has no body, so the text handed to blob is neither sent nor counted.
  ASSERT_FALSE(empty.blob(204, "text/plain", "ignored").has_value());
  EXPECT_EQ(empty.bytesOut(), 0u);
  EXPECT_EQ(empty.sent[0].body, "");
}

// Header, query and answer are all used first, so that reset has something to forget. Afterwards
// the status reads 200 rather than 202, and the context can be answered again. The sent list
// belongs to the test class and keeps the old answer.
TEST(Context, ResetForgetsThePreviousRequest) {
  RecordingContext ctx("/x?a=1");
  ctx.responseHeaders().set("X-Old", "1");
  EXPECT_EQ(ctx.queryParam("a"), "1");
  ASSERT_FALSE(ctx.string(202, "old").has_value());
  ctx.reset();
  EXPECT_FALSE(ctx.committed());
  EXPECT_EQ(ctx.status(), 200);
  EXPECT_EQ(ctx.bytesOut(), 0u);
  EXPECT_TRUE(ctx.responseHeaders().fields().empty());
}

struct PathCase {
  std::string target;
  std::string path;
  std::string query;
};

void PrintTo(const PathCase& row, std::ostream* out) {
  test_support::printShort(row.target, out);
}

class TargetParts : public ::testing::TestWithParam<PathCase> {};

TEST_P(TargetParts, SplitUndecoded) {
  RecordingContext ctx(GetParam().target);
  EXPECT_EQ(ctx.path(), GetParam().path);
  EXPECT_EQ(ctx.rawQuery(), GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(Context, TargetParts,
                         ::testing::Values(PathCase{"/", "/", ""},
                                           PathCase{"/li%73t?x=%41&y", "/li%73t", "x=%41&y"},
                                           PathCase{"/list?", "/list", ""},
                                           PathCase{"/a?b?c", "/a", "b?c"},
                                           PathCase{"http://h:1/list?x=1", "/list", "x=1"},
                                           PathCase{"http://h", "", ""}, PathCase{"*", "*", ""}),
                         test_support::ByPrintedRow{});

class FixedRenderer : public web::Renderer {
 public:
  web::Result Render(std::string& out, std::string_view name, const std::any& data,
                     web::Context&) const override {
    if (name != "page.html") return web::Error("no page " + std::string(name));
    // any_cast needs exactly a std::string and throws on another type, so callers wrap their text
    // in std::string instead of passing a literal.
    out += "<p>" + std::any_cast<std::string>(data) + "</p>";
    return std::nullopt;
  }
};

// All three calls use one context. The first two fail before anything is sent, so the third can
// still answer.
TEST(Context, RendersThroughTheRendererOrSendsNothing) {
  // Declared before the context that gets its address, so it is destroyed after it.
  FixedRenderer renderer;
  RecordingContext ctx;
  EXPECT_EQ(ctx.render(200, "page.html", std::string("x"))->text(), "renderer not registered");
  ctx.setRenderer(&renderer);
  EXPECT_EQ(ctx.render(200, "missing.html", std::string("x"))->text(), "no page missing.html");
  EXPECT_TRUE(ctx.sent.empty());
  ASSERT_FALSE(ctx.render(200, "page.html", std::string("hi")).has_value());
  ASSERT_EQ(ctx.sent.size(), 1u);
  EXPECT_EQ(ctx.sent[0].body, "<p>hi</p>");
  EXPECT_THAT(ctx.sent[0].headers, ElementsAre(Pair("Content-Type", "text/html; charset=UTF-8")));
}

// Names compare without regard to case. The set call turns "Vary: a" and "vary: b" into a single
// field that keeps the first one's place ahead of X.
TEST(Headers, SetReplacesEveryFieldOfTheNameAddAppends) {
  web::Headers headers;
  headers.add("Vary", "a");
  headers.add("vary", "b");
  headers.add("X", "1");
  EXPECT_EQ(headers.get("VARY"), "a");
  headers.set("Vary", "c");
  EXPECT_THAT(headers.fields(), ElementsAre(Pair("Vary", "c"), Pair("X", "1")));
  // An absent field reads like one with an empty value; the two differ only through has.
  EXPECT_EQ(headers.get("missing"), "");
}

TEST(ErrorValue, TextOfAnErrorWithAStatus) {
  EXPECT_EQ(web::notFound().text(), "code=404, message=Not Found");
  EXPECT_EQ(web::methodNotAllowed().text(), "code=405, message=Method Not Allowed");
  EXPECT_EQ(web::Error("plain").text(), "plain");
  // Status 0 marks an error that carries no HTTP status.
  EXPECT_EQ(web::Error("plain").status(), 0);
}

struct ErrorHandlerCase {
  std::string name;
  web::Error error;
  std::string method;
  int status;
  std::string body;
};

void PrintTo(const ErrorHandlerCase& row, std::ostream* out) {
  *out << row.name;
}

class ErrorHandler : public ::testing::TestWithParam<ErrorHandlerCase> {};

TEST_P(ErrorHandler, AnswersWithTheStatusTheErrorCarries) {
  web::App app(web::AppOptions{.name = "app", .banner = false, .out = [](std::string_view) {}});
  RecordingContext ctx("/x", GetParam().method);
  app.handleError(GetParam().error, ctx);
  ASSERT_EQ(ctx.sent.size(), 1u);
  EXPECT_EQ(ctx.sent[0].status, GetParam().status);
  EXPECT_EQ(ctx.sent[0].body, GetParam().body);
  // A HEAD answer has the status alone, with neither the JSON body nor its content type.
  if (GetParam().method == "HEAD") {
    EXPECT_TRUE(ctx.sent[0].headers.empty());
  }
}

// The text of a plain error stays away from the client, who gets a generic 500. An inner error
// with a status wins over the outer one, so 400 around 409 answers 409, while 400 around a plain
// error stays 400.
INSTANTIATE_TEST_SUITE_P(
    App, ErrorHandler,
    ::testing::Values(
        ErrorHandlerCase{"NotFound", web::notFound(), "GET", 404, "{\"message\":\"Not Found\"}\n"},
        ErrorHandlerCase{"Plain", web::Error("db <down>"), "GET", 500,
                         "{\"message\":\"Internal Server Error\"}\n"},
        ErrorHandlerCase{"InnerWithStatus",
                         web::Error::http(400, "Bad Request", web::Error::http(409, "Conflict")),
                         "GET", 409, "{\"message\":\"Conflict\"}\n"},
        ErrorHandlerCase{"InnerPlain",
                         web::Error::http(400, "Bad Request", web::Error("parse failed")), "GET",
                         400, "{\"message\":\"Bad Request\"}\n"},
        ErrorHandlerCase{"Head", web::methodNotAllowed(), "HEAD", 405, ""},
        ErrorHandlerCase{"HeadPlain", web::Error("x"), "HEAD", 500, ""}),
    [](const auto& info) { return info.param.name; });

// Once an answer has begun its status cannot be taken back, so the late error must not add a
// second one.
TEST(App, ErrorHandlerLeavesABegunAnswerAlone) {
  web::App app(web::AppOptions{.name = "app", .banner = false, .out = [](std::string_view) {}});
  RecordingContext ctx;
  ASSERT_FALSE(ctx.string(200, "done").has_value());
  app.handleError(web::Error("late"), ctx);
  ASSERT_EQ(ctx.sent.size(), 1u);
  EXPECT_EQ(ctx.sent[0].body, "done");
}

TEST(App, ErrorHandlerLogsAFailureToSend) {
  test_support::CapturedLines lines;
  web::App app(web::AppOptions{.name = "app", .banner = false, .out = lines.sink()});
  RecordingContext ctx;
  // Makes the handler's own attempt to answer fail. It has no caller to return that error to, so
  // the log is where it shows up.
  ctx.sendFailure = "write tcp 192.0.2.1: Broken pipe";
  app.handleError(web::notFound(), ctx);
  ASSERT_EQ(lines.lines().size(), 1u);
  // The raw literal ends on the next line because it includes the line feed that closes each log
  // line.
  EXPECT_THAT(lines.lines()[0],
              MatchesRegex(R"(\{"time":"[^"]+","level":"ERROR","prefix":"app","file":"app\.cpp",)"
                           R"("line":"[0-9]+","message":"write tcp 192\.0\.2\.1: Broken pipe"\}
)"));
}

TEST(Logger, WritesOneJsonLineNamingTheCallersFileAndLine) {
  test_support::CapturedLines lines;
  web::Logger logger("site", lines.sink());
  logger.print("say \"hi\"\n");
  // Must stay directly below the print call, because it works out that call's line number from its
  // own.
  int line = __LINE__ - 1;
  // Warnings write nothing: three calls leave two lines, so written[1] is the error.
  logger.warn("dropped");
  logger.error("bad");
  auto written = lines.lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_THAT(
      written[0],
      MatchesRegex(R"re(\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})re"
                   R"re((\.[0-9]+)?(Z|[-+][0-9]{2}:[0-9]{2})","level":"-","prefix":"site",)re"
                   R"re("file":"context_test\.cpp","line":")re" +
                   std::to_string(line) + R"re(","message":"say \\"hi\\"\\n"\}
)re"));
  EXPECT_THAT(written[1], ::testing::HasSubstr(R"("level":"ERROR")"));
}

// The body of the answer is the name, so a test can tell which route ran.
web::Handler named(std::string name) {
  return [name = std::move(name)](web::Context& ctx) { return ctx.string(200, name); };
}

// Runs one request and folds the outcome into a string: the error's text if the handler returned
// one, otherwise status, body and any Allow field. With an empty body two spaces meet, as in "204
// allow=OPTIONS, GET, PUT".
std::string answerOf(const web::Router& router, const std::string& method,
                     const std::string& target) {
  RecordingContext ctx(target, method);
  // The result of find is called unchecked, so a miss must also yield a callable handler, one that
  // returns the 404 or 405 error.
  web::Result failure = router.find(ctx.method(), ctx.path())(ctx);
  if (failure) return failure->text();
  if (ctx.sent.empty()) return "nothing";
  std::string allow(ctx.responseHeaders().get("Allow"));
  return std::to_string(ctx.sent[0].status) + " " + ctx.sent[0].body +
         (allow.empty() ? "" : " allow=" + allow);
}

// Adding GET /a again replaces the earlier handler. Methods compare by case, so "get" is refused
// with 405, and "/%61" is not decoded to "/a".
TEST(Router, MatchesMethodAndRawPathAndWrapsEveryHandlerInTheLayers) {
  web::Router router;
  router.add("GET", "/a", named("get a"));
  router.add("PUT", "/a", named("put a"));
  router.add("GET", "/a", named("get a again"));
  std::vector<std::string> seen;
  router.compose({[&seen](web::Handler next) -> web::Handler {
    // The inner handler runs long after the layer function has returned, so it holds its own copy
    // of next.
    return [&seen, next](web::Context& ctx) {
      seen.emplace_back(ctx.path());
      return next(ctx);
    };
  }});
  EXPECT_EQ(answerOf(router, "GET", "/a?x"), "200 get a again");
  EXPECT_EQ(answerOf(router, "PUT", "/a"), "200 put a");
  EXPECT_EQ(answerOf(router, "get", "/a"), "code=405, message=Method Not Allowed");
  EXPECT_EQ(answerOf(router, "OPTIONS", "/a"), "204  allow=OPTIONS, GET, PUT");
  EXPECT_EQ(answerOf(router, "GET", "/%61"), "code=404, message=Not Found");
  // One entry for each of the five requests: the layer also runs around the 405, the 404 and the
  // OPTIONS answer.
  EXPECT_THAT(seen, ElementsAre("/a", "/a", "/a", "/a", "/%61"));
}

}  // namespace
