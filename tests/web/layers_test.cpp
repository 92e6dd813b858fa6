// The access-log and recovery layers, with test-only routes: single requests over memory, the
// peer address and kept connections over real loopback sockets.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/http_exchange.hpp"
#include "support/in_memory_server.hpp"
#include "support/table_rows.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/layers.hpp"

namespace {

using test_support::HttpConnection;
using test_support::TestServer;
using test_support::withoutDates;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Registers the routes that the tests here provoke the two layers with. The layer added first is
// the outer one, so accessLog sees the answer that recover made of a throw and can log its status.
// The routes differ in how they end: an answer, a returned error, a thrown exception, int or
// web::Error, or an aborted connection.
void layeredSite(web::App& app) {
  app.use(web::accessLog(app));
  app.use(web::recover(app));
  for (const char* path : {"/", "/list", "/edit"}) {
    app.get(path, [](web::Context& ctx) { return ctx.string(200, "page"); });
  }
  app.get("/throw", [](web::Context&) -> web::Result { throw std::runtime_error("boom <b>"); });
  app.get("/throw-int", [](web::Context&) -> web::Result { throw 42; });
  app.get("/throw-status",
          [](web::Context&) -> web::Result { throw web::Error::http(403, "Forbidden"); });
  // There is no return statement, so this relies on abortConnection not returning.
  app.get("/abort", [](web::Context& ctx) -> web::Result { ctx.abortConnection(); });
  app.get("/fail", [](web::Context&) -> web::Result { return web::Error("backend <down> & out"); });
  app.get("/tagged", [](web::Context& ctx) {
    ctx.responseHeaders().set("X-Request-Id", "answer-id");
    return ctx.string(200, "tagged");
  });
}

// The parse throws on invalid JSON, which fails the calling test. The line feed at the end counts
// as white space.
boost::json::object parsed(const std::string& line) {
  return boost::json::parse(line).as_object();
}

// The pattern joins the members directly, so a space between them fails. The 24 bytes out are the
// body {"message":"Not Found"} with its line feed.
TEST(AccessLog, WritesTheThirteenMembersInOrderWithoutWhiteSpace) {
  TestServer server(layeredSite);
  test_support::exchange(server.port(), "GET /nothing HTTP/1.1\r\nHost: site.test\r\n\r\n").raw;
  auto lines = server.output().waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      MatchesRegex(
          R"(\{"time":"[-0-9T:.+Z]+","id":"","remote_ip":"127\.0\.0\.1","host":"site\.test",)"
          R"("method":"GET","uri":"/nothing","user_agent":"","status":404,)"
          R"("error":"code=404, message=Not Found","latency":[0-9]+,"latency_human":"[^"]+",)"
          R"("bytes_in":0,"bytes_out":24\}
)"));
  std::vector<std::string> keys;
  // A boost::json::object iterates in insertion order, so the keys come out as they stand in the
  // line.
  for (const auto& member : parsed(lines[0])) keys.emplace_back(member.key());
  EXPECT_THAT(
      keys, ElementsAre("time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status",
                        "error", "latency", "latency_human", "bytes_in", "bytes_out"));
}

struct AccessLineCase {
  std::string name;
  std::string request;
  std::vector<std::pair<std::string, boost::json::value>> members;  // some of the line's
};

void PrintTo(const AccessLineCase& row, std::ostream* out) {
  *out << row.name;
}

class AccessLines : public ::testing::TestWithParam<AccessLineCase> {};

TEST_P(AccessLines, HoldWhatTheRequestAndItsAnswerSay) {
  test_support::InMemoryServer server(layeredSite);
  server.exchange(GetParam().request);
  // Read without waiting, unlike in the socket tests, so the line must be written by the time
  // exchange returns.
  const auto lines = server.output().lines();
  ASSERT_EQ(lines.size(), 1u);
  const boost::json::object line = parsed(lines[0]);
  for (const auto& [member, value] : GetParam().members) {
    // Checked first because at() throws on a missing member and would hide which one it was.
    ASSERT_TRUE(line.contains(member)) << member;
    EXPECT_EQ(line.at(member), value) << member;
  }
}

// The first address of X-Forwarded-For becomes remote_ip. A request's own id goes before the
// answer's, and the host of an absolute target before the Host header, without its user part. The
// forged user agent must come back as one string, with status still 404. The 33 bytes out are the
// Method Not Allowed message with its line feed.
INSTANTIATE_TEST_SUITE_P(
    AccessLog, AccessLines,
    ::testing::Values(
        AccessLineCase{"OptionsWithItsStatusAndNoError",
                       "OPTIONS /edit HTTP/1.1\r\nHost: h\r\n\r\n",
                       {{"status", 204}, {"error", ""}, {"bytes_out", 0}}},
        AccessLineCase{"TheRequestAsItCame",
                       "POST /list?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nUser-Agent: probe/1.0\r\n"
                       "X-Request-Id: req-7\r\nX-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"
                       "Content-Length: 3\r\n\r\nabc",
                       {{"method", "POST"},
                        {"uri", "/list?x=1&y=%41"},
                        {"user_agent", "probe/1.0"},
                        {"id", "req-7"},
                        {"remote_ip", "203.0.113.7"},
                        {"bytes_in", 3},
                        {"status", 405},
                        {"bytes_out", 33}}},
        AccessLineCase{"QuotesInRequestHeadersCannotForgeMembers",
                       "GET /nothing HTTP/1.1\r\nHost: h\"o\\st\r\n"
                       "User-Agent: x\",\"status\":999,\"y\":\"\\\r\n"
                       "X-Forwarded-For: 1.2.3.4\"\r\n\r\n",
                       {{"user_agent", "x\",\"status\":999,\"y\":\"\\"},
                        {"host", "h\"o\\st"},
                        {"remote_ip", "1.2.3.4\""},
                        {"status", 404}}},
        AccessLineCase{"TheIdOfTheAnswerWhenTheRequestHasNone",
                       "GET /tagged HTTP/1.1\r\nHost: h\r\n\r\n",
                       {{"id", "answer-id"}}},
        AccessLineCase{"TheIdOfTheRequestBeforeTheAnswers",
                       "GET /tagged HTTP/1.1\r\nX-Request-Id: mine\r\n\r\n",
                       {{"id", "mine"}}},
        AccessLineCase{"TheHostOfAnAbsoluteTarget",
                       "GET http://user@example.org:8080/list?q HTTP/1.1\r\nHost: other\r\n\r\n",
                       {{"host", "example.org:8080"},
                        {"uri", "http://user@example.org:8080/list?q"},
                        {"status", 200}}}),
    test_support::ByRowName{});

// The client gets only the generic message, while the log keeps the handler's own text with <, >
// and & escaped.
TEST(AccessLog, EscapesTheErrorOfAHandlerThatAnsweredThroughTheErrorHandler) {
  TestServer server(layeredSite);
  const test_support::Answer answer =
      test_support::exchange(server.port(), "GET /fail HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(answer.body, "{\"message\":\"Internal Server Error\"}\n");
  auto lines = server.output().waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr(R"("status":500,"error":"backend \u003cdown\u003e \u0026 out",)"));
}

TEST(Recover, LogsThePanicAnswers500AndKeepsServing) {
  TestServer server(layeredSite);
  HttpConnection client(server.port());
  client.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(withoutDates(client.readAnswer().raw),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nDate: *\r\n"
            "Content-Length: 36\r\n\r\n{\"message\":\"Internal Server Error\"}\n");
  // Two lines are due: the recovery layer writes its own while handling the throw, then the outer
  // access log adds the request's.
  auto lines = server.output().waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith(R"({"time":")"));
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(.*","level":"-","prefix":"test-app","file":"layers\.cpp",)"
                           R"("line":"[0-9]+","message":"\[PANIC RECOVER\] boom <b> .*\\n"\}
)"));
  auto access = parsed(lines[1]);
  EXPECT_EQ(access["uri"], "/throw");
  EXPECT_EQ(access["status"], 500);
  // Recovery has already turned the throw into an answer, so no error reaches the access log,
  // unlike with /fail, where the handler returns one.
  EXPECT_EQ(access["error"], "");

  // Sent on the same client, so it also shows that the connection survived the throw.
  client.send("GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.readAnswer().body, "page");
  EXPECT_EQ(server.output().waitFor(3).size(), 3u);
}

// An int has no what() text, so the message names its type instead.
TEST(Recover, NamesAThrownValueThatIsNoException) {
  TestServer server(layeredSite);
  EXPECT_EQ(test_support::exchange(server.port(), "GET /throw-int HTTP/1.1\r\n\r\n").status, 500);
  auto lines = server.output().waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("message":"[PANIC RECOVER] exception of type int )"));
}

// A thrown web::Error is answered like a returned one, with 403 here instead of the 500 other
// exceptions get.
TEST(Recover, AnswersAThrownErrorWithItsOwnStatus) {
  TestServer server(layeredSite);
  const test_support::Answer answer =
      test_support::exchange(server.port(), "GET /throw-status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "{\"message\":\"Forbidden\"}\n");
}

TEST(Recover, CutsTheStackDumpTo4096Bytes) {
  // Many layers outside the recovery layer make a deep stack where it catches.
  TestServer server([](web::App& app) {
    app.use(web::accessLog(app));
    // Each pass adds a layer that merely calls the next, so at least 200 nested calls lie below
    // the point where recovery catches. Without them the dump might be too short to need a cut.
    for (int i = 0; i < 200; ++i) {
      app.use([](web::Handler next) -> web::Handler {
        return [next](web::Context& ctx) { return next(ctx); };
      });
    }
    app.use(web::recover(app));
    app.get("/throw-deep",
            [](web::Context&) -> web::Result { throw std::runtime_error("deep <failure>"); });
  });
  EXPECT_EQ(test_support::exchange(server.port(), "GET /throw-deep HTTP/1.1\r\n\r\n").status, 500);
  auto lines = server.output().waitFor(1);
  ASSERT_FALSE(lines.empty());
  const std::string opening = R"("message":"[PANIC RECOVER] deep <failure> )";
  // The message's own final line feed in its escaped form, then the end of the object and the real
  // line feed.
  const std::string closing = "\\n\"}\n";
  auto start = lines[0].find(opening);
  ASSERT_NE(start, std::string::npos);
  ASSERT_TRUE(lines[0].ends_with(closing));
  // Now points at the first byte of the dump, so the length below is the line without its closing
  // part and without everything before start.
  start += opening.size();
  std::string quoted = lines[0].substr(start, lines[0].size() - closing.size() - start);
  // The quoted dump: each of its line feeds became the two characters \n.
  std::string dump;
  // The limit applies to the dump before quoting, where a line feed is one byte instead of two, so
  // the pairs are joined again before measuring.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted.compare(i, 2, "\\n") == 0) {
      dump += '\n';
      ++i;
    } else {
      dump += quoted[i];
    }
  }
  // The lower bound shows that the dump was really long, so the upper one is not met by a short or
  // empty stack.
  EXPECT_GT(dump.size(), 2048u);
  EXPECT_LE(dump.size(), 4096u);
  // The label of frame zero, which shows that the start of the dump survives the cut.
  EXPECT_THAT(dump, HasSubstr("0# "));
}

TEST(Recover, LetsAnAbortDropTheConnectionWithNoLine) {
  TestServer server(layeredSite);
  HttpConnection client(server.port());
  client.send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n");
  // The connection closes without a single byte, not even a 500.
  EXPECT_EQ(client.readAll().raw, "");
  // A missing line cannot be waited for, so a second request supplies one. As the only line, and
  // for /list, it shows that the abort wrote none before it.
  test_support::exchange(server.port(), "GET /list HTTP/1.1\r\nHost: h\r\n\r\n").raw;
  auto lines = server.output().waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parsed(lines[0])["uri"], "/list");
}

}  // namespace
