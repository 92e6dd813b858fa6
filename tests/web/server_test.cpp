// The server over real loopback sockets: routing, the error answers, the protocol rules and
// the answers the server gives by itself.
#include <sys/resource.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/descriptors_used_up.hpp"
#include "support/http_exchange.hpp"
#include "support/table_rows.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/layers.hpp"
#include "web/renderer.hpp"

namespace {

using test_support::HttpConnection;
using test_support::TestServer;
using test_support::withoutDates;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The handler owns its text, so callers may pass a temporary string, as the route setup below does
// inside its loop.
web::Handler answering(std::string text) {
  return [text = std::move(text)](web::Context& ctx) { return ctx.string(200, text); };
}

// Routes shaped like the site's: GET only, on a few fixed paths.
void siteLikeRoutes(web::App& app) {
  // Each page names its own path, so a body tells which route was matched.
  for (const char* path : {"/", "/list", "/edit"})
    app.get(path, answering(std::string("page ") + path));
}

// The flag tells the reading side that the request was a HEAD, whose answer ends after its head
// whatever Content-Length says.
struct ErrorAnswerCase {
  std::string request;
  std::string answer;
  bool head = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Only the request is printed, which is enough to recognise the row.
void PrintTo(const ErrorAnswerCase& row, std::ostream* out) {
  test_support::printShort(row.request, out);
}

class ErrorAnswers : public ::testing::TestWithParam<ErrorAnswerCase> {};

// Each row gets a server of its own. The date is the one part of an answer that changes from run
// to run, so it is replaced by a star before the comparison.
TEST_P(ErrorAnswers, AreByteForByte) {
  TestServer server(siteLikeRoutes);
  EXPECT_EQ(
      withoutDates(
          test_support::exchange(server.port(), GetParam().request, {.head = GetParam().head}).raw),
      GetParam().answer);
}

// The length counts the line feed after the JSON: 23 bytes of object and 1 of line end.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: *\r\n"
    "Content-Length: 24\r\n\r\n{\"message\":\"Not Found\"}\n";

// A bare "pretty" in the query indents the error body, which grows from 24 to 29 bytes. OPTIONS is
// answered with 204 although no route registers it, while HEAD is not served by a GET route and
// gets 405. The last four rows show that paths are compared exactly as sent: an escaped letter, a
// capital, a trailing slash or a doubled slash each miss "/list".
INSTANTIATE_TEST_SUITE_P(
    Server, ErrorAnswers,
    ::testing::Values(
        ErrorAnswerCase{"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound},
        ErrorAnswerCase{"GET /nothing?pretty HTTP/1.1\r\nHost: h\r\n\r\n",
                        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: *\r\n"
                        "Content-Length: 29\r\n\r\n{\n  \"message\": \"Not Found\"\n}\n"},
        ErrorAnswerCase{"POST /list HTTP/1.1\r\nHost: h\r\n\r\n",
                        "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, GET\r\n"
                        "Content-Type: application/json\r\nDate: *\r\nContent-Length: 33\r\n\r\n"
                        "{\"message\":\"Method Not Allowed\"}\n"},
        ErrorAnswerCase{"OPTIONS /edit HTTP/1.1\r\nHost: h\r\n\r\n",
                        "HTTP/1.1 204 No Content\r\nAllow: OPTIONS, GET\r\nDate: *\r\n\r\n"},
        ErrorAnswerCase{"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
                        "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, GET\r\nDate: *\r\n"
                        "Content-Length: 0\r\n\r\n",
                        true},
        ErrorAnswerCase{"HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n",
                        "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Length: 0\r\n\r\n", true},
        ErrorAnswerCase{"GET /li%73t HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound},
        ErrorAnswerCase{"GET /List HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound},
        ErrorAnswerCase{"GET /list/ HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound},
        ErrorAnswerCase{"GET //list HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound}),
    test_support::ByPrintedRow{});

// The target goes into the request line unchanged, so a row can hold a query or a full address.
// The body names the route that must answer.
struct RoutedCase {
  std::string target;
  std::string body;
};

void PrintTo(const RoutedCase& row, std::ostream* out) {
  test_support::printShort(row.target, out);
}

class Routing : public ::testing::TestWithParam<RoutedCase> {};

TEST_P(Routing, MatchesThePathWithoutItsQuery) {
  TestServer server(siteLikeRoutes);
  const test_support::Answer answer = test_support::exchange(
      server.port(), "GET " + GetParam().target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(answer.raw, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(answer.body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Server, Routing,
                         ::testing::Values(RoutedCase{"/", "page /"},
                                           RoutedCase{"/list?x=1", "page /list"},
                                           RoutedCase{"/edit?", "page /edit"},
                                           RoutedCase{"http://example.org/list?x=1", "page /list"},
                                           RoutedCase{"http://example.org:8000/", "page /"}),
                         test_support::ByPrintedRow{});

TEST(Server, AllowListsOptionsThenThePathsMethodsInOrder) {
  TestServer server([](web::App& app) {
    // POST is registered before GET so that the expected list shows registration order;
    // alphabetical order would put GET first.
    app.add("POST", "/form", answering("posted"));
    app.get("/form", answering("form"));
  });
  const test_support::Answer answer =
      test_support::exchange(server.port(), "DELETE /form HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(answer.raw,
              StartsWith("HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, POST, GET\r\n"));
}

// A line break inside a header value would start a new header line. Both ways of setting a value
// are covered here: directly, and through the redirect's location.
TEST(Server, TurnsLineBreaksInHeaderValuesIntoSpaces) {
  TestServer server([](web::App& app) {
    app.get("/split", [](web::Context& ctx) {
      ctx.responseHeaders().set("X-Echo", "a\r\nSet-Cookie: stolen=1\nb\rc");
      return ctx.redirect(302, "/x\r\nSet-Cookie: also=1");
    });
  });
  const test_support::Answer answer =
      test_support::exchange(server.port(), "GET /split HTTP/1.1\r\nHost: h\r\n\r\n");
  // Every break character becomes one space, so "\r\n" leaves two and a lone "\n" or "\r" leaves
  // one.
  EXPECT_THAT(answer.raw, HasSubstr("\r\nX-Echo: a  Set-Cookie: stolen=1 b c\r\n"));
  EXPECT_THAT(answer.raw, HasSubstr("\r\nLocation: /x  Set-Cookie: also=1\r\n"));
  // No line of the head may begin with the smuggled name; the text itself may remain inside a
  // value.
  EXPECT_THAT(answer.raw, Not(HasSubstr("\nSet-Cookie")));
}

// An empty result means success, not an answer. The server must then complete the response itself
// and still send the headers the handler had set.
TEST(Server, AnswersAHandlerThatSentNothingWithAnEmpty200) {
  TestServer server([](web::App& app) {
    app.get("/quiet", [](web::Context& ctx) -> web::Result {
      ctx.responseHeaders().set("X-Seen", "yes");
      return std::nullopt;
    });
  });
  EXPECT_EQ(
      withoutDates(
          test_support::exchange(server.port(), "GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n").raw),
      "HTTP/1.1 200 OK\r\nX-Seen: yes\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

// The handler answers twice for one request. The first answer counts, and the second must leave
// neither bytes on the connection nor a line in the log.
TEST(Server, IgnoresASecondStatus) {
  TestServer server([](web::App& app) {
    app.get("/twice", [](web::Context& ctx) -> web::Result {
      if (auto failure = ctx.string(201, "first")) return failure;
      return ctx.string(500, "second");
    });
  });
  HttpConnection client(server.port());
  // Both requests go out at once on one connection. If any byte of "second" were sent, the next
  // answer read would be out of step.
  client.send("GET /twice HTTP/1.1\r\nHost: h\r\n\r\nGET /twice HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    const test_support::Answer answer = client.readAnswer();
    EXPECT_THAT(answer.raw, StartsWith("HTTP/1.1 201 Created\r\n"));
    EXPECT_EQ(answer.body, "first");
  }
  EXPECT_TRUE(server.output().lines().empty());
}

// Turns a refused redirect into a 200 whose body carries the reason, so the client can tell the
// cases apart. This works because a refusal has sent nothing yet, and the handler can still
// answer.
void redirectingRoute(web::App& app) {
  app.get("/go", [](web::Context& ctx) -> web::Result {
    // std::stoi throws on text that is not a number; the only caller builds the query from an int.
    int status = std::stoi(ctx.queryParam("status"));
    if (auto refused = ctx.redirect(status, "edit?tpid=7")) {
      return ctx.string(200, "refused: " + refused->text());
    }
    return std::nullopt;
  });
}

// The server lives just for this one exchange, and the complete answer is returned by value after
// it has gone.
test_support::Answer redirectingWith(int status) {
  TestServer server(redirectingRoute);
  return test_support::exchange(server.port(),
                                "GET /go?status=" + std::to_string(status) + " HTTP/1.1\r\n\r\n");
}

class RefusedRedirectStatuses : public ::testing::TestWithParam<int> {};

// The exact body also shows that the refusal left the response open for another answer.
TEST_P(RefusedRedirectStatuses, AnswerTheRefusalWithoutALocation) {
  const test_support::Answer answer = redirectingWith(GetParam());
  EXPECT_EQ(answer.body, "refused: invalid redirect status code");
  EXPECT_THAT(answer.raw, Not(HasSubstr("Location")));
}

// 299 and 309 lie directly outside the accepted statuses listed below, and 399 is still a 3xx
// number, so the first digit alone is not enough.
INSTANTIATE_TEST_SUITE_P(Server, RefusedRedirectStatuses, ::testing::Values(299, 309, 399),
                         test_support::ByPrintedRow{});

class RedirectStatuses : public ::testing::TestWithParam<int> {};

// The location is relative and must arrive as the handler gave it, not expanded to a full address.
TEST_P(RedirectStatuses, SendTheLocationAndNoBody) {
  const test_support::Answer answer = redirectingWith(GetParam());
  EXPECT_EQ(answer.status, GetParam());
  EXPECT_THAT(answer.raw, HasSubstr("\r\nLocation: edit?tpid=7\r\n"));
  EXPECT_THAT(answer.raw, HasSubstr("\r\nContent-Length: 0\r\n\r\n"));
}

// 304, 305 and 306 are in neither list, so these tests settle nothing about them.
INSTANTIATE_TEST_SUITE_P(Server, RedirectStatuses, ::testing::Values(300, 301, 302, 303, 307, 308),
                         test_support::ByPrintedRow{});

struct QueryCase {
  std::string query;
  std::string body;  // "[a][b]"
};

void PrintTo(const QueryCase& row, std::ostream* out) {
  test_support::printShort(row.query, out);
}

class QueryValues : public ::testing::TestWithParam<QueryCase> {};

// The brackets make an empty value visible and keep the two values apart, so "[][2]" reads as no a
// and b equal to 2.
TEST_P(QueryValues, ReachHandlersAsTheFirstDecodedValue) {
  TestServer server([](web::App& app) {
    app.get("/echo", [](web::Context& ctx) {
      return ctx.string(200, "[" + ctx.queryParam("a") + "][" + ctx.queryParam("b") + "]");
    });
  });
  const test_support::Answer answer =
      test_support::exchange(server.port(), "GET /echo?" + GetParam().query + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.body, GetParam().body);
}

// A piece with a raw semicolon is dropped whole, so "a=1;x&b=2" leaves a empty. A broken escape
// drops only its own pair: in "a=%zz&a=ok" the second a becomes the first valid one. A name
// without an equals sign yields an empty value.
INSTANTIATE_TEST_SUITE_P(
    Server, QueryValues,
    ::testing::Values(QueryCase{"", "[][]"}, QueryCase{"a=1&a=2&b=3", "[1][3]"},
                      QueryCase{"a=x+y&b=%2B", "[x y][+]"}, QueryCase{"a=1;x&b=2", "[][2]"},
                      QueryCase{"a=%zz&a=ok", "[ok][]"}, QueryCase{"b&a=%E6%B5%8B", "[测][]"}),
    test_support::ByPrintedRow{});

TEST(Server, ReportsAHandlerThatThrowsOutsideTheLayersAndDropsTheConnection) {
  TestServer server([](web::App& app) {
    app.get("/throw", [](web::Context&) -> web::Result { throw std::runtime_error("boom"); });
  });
  HttpConnection client(server.port());
  client.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  // The connection is closed without a single byte of an answer, not even a 500.
  EXPECT_EQ(client.readAll().raw, "");
  // The log is written on the server's side, independently of what the client has read, so the
  // test waits for the line.
  auto lines = server.output().waitFor(1);
  EXPECT_THAT(lines, ::testing::ElementsAre("test-app: http: panic serving 127.0.0.1: boom\n"));
}

TEST(Listen, FailsOnAPortInUse) {
  // Holds the port for the whole test, so the second app's bind must fail.
  TestServer first;
  web::App second(
      web::AppOptions{.name = "second", .banner = false, .out = [](std::string_view) {}});
  web::Result failure = second.listen("", first.port());
  ASSERT_TRUE(failure.has_value());
  // The host was given as an empty string, so nothing stands before the colon in the message.
  EXPECT_EQ(failure->text(),
            "listen tcp :" + std::to_string(first.port()) + ": bind: Address already in use");
}

TEST(Listen, RefusesPortsOutsideTheTcpRange) {
  web::App app(web::AppOptions{.name = "app", .banner = false, .out = [](std::string_view) {}});
  // -1 and 65536 are the nearest values outside the range. Cut to 16 bits, 65536 and 1 << 40 would
  // both become 0, which asks for a free port, so the check has to come before any narrowing.
  for (std::int64_t port : {-1LL, 65536LL, 1LL << 40}) {
    web::Result failure = app.listen("", port);
    ASSERT_TRUE(failure.has_value()) << port;
    EXPECT_EQ(failure->text(), "listen tcp: address :" + std::to_string(port) + ": invalid port");
  }
}

TEST(Listen, ListensOnEveryAddressAndNamesTheChosenPort) {
  web::App app(web::AppOptions{.name = "app", .banner = false, .out = [](std::string_view) {}});
  ASSERT_FALSE(app.listen("", 0).has_value());
  EXPECT_NE(app.port(), 0);
  // "[::]" is the IPv6 address that stands for all local addresses. The port shown must be the one
  // the system chose, not the 0 that was asked for.
  EXPECT_EQ(app.listenerAddress(), "[::]:" + std::to_string(app.port()));
  app.shutdown();
}

TEST(Start, PrintsTheBannerThenTheStartUpLine) {
  test_support::CapturedLines lines;
  web::App app(web::AppOptions{.name = "app", .banner = true, .out = lines.sink()});
  web::Result served;
  // start blocks until shutdown, so it needs a thread of its own. Its result may be read only
  // after the join.
  std::thread serving([&] { served = app.start(0); });
  // This is also the synchronisation: the second line is printed once the port is known, so
  // app.port() can be used after it.
  auto printed = lines.waitFor(2);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_THAT(printed[0], HasSubstr("plinqo-web v"));
  EXPECT_EQ(printed[1], "⇨ http server started on [::]:" + std::to_string(app.port()) + "\n");
  // The app has no routes, so a 404 is the proof that it is serving.
  EXPECT_EQ(test_support::exchange(app.port(), "GET / HTTP/1.1\r\n\r\n").status, 404);
  // Must come before the join, which would otherwise wait for a server that keeps running.
  app.shutdown();
  serving.join();
  // An ordered shutdown is a normal end and reports no failure.
  EXPECT_FALSE(served.has_value());
}

TEST(Start, ReturnsTheListenFailureAfterTheBannerAlone) {
  TestServer first;
  test_support::CapturedLines lines;
  web::App app(web::AppOptions{.name = "app", .banner = true, .out = lines.sink()});
  // Runs on the test's own thread, since a failed listen makes start return at once.
  web::Result failure = app.start(first.port());
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(failure->text(), HasSubstr("Address already in use"));
  // No waiting is needed here: start has returned, so whatever it printed is already captured.
  auto printed = lines.lines();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_THAT(printed[0], HasSubstr("plinqo-web v"));
}

using test_support::DescriptorsUsedUp;

TEST(Serve, RetriesAcceptWithAGrowingPauseWhileDescriptorsRunOut) {
  TestServer server(siteLikeRoutes);
  // Created after the server, whose own sockets need descriptors.
  DescriptorsUsedUp usedUp;
  usedUp.releaseOne();  // for the client's own socket; the server has none left to accept with
  // The system completes the connection in the listening socket's backlog, so connecting and
  // sending succeed before the server has accepted anything.
  HttpConnection client(server.port());
  client.send("GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
  // Two failures are needed to see the pause grow from 5 to 10 milliseconds.
  auto lines = server.output().waitFor(2);
  // Has to happen before the read below, because the server cannot accept the waiting client until
  // a descriptor is free.
  usedUp.release();
  EXPECT_EQ(client.readAnswer().body, "page /list");
  std::string accept =
      "test-app: http: Accept error: accept tcp [::]:" + std::to_string(server.port()) +
      ": accept4: Too many open files; retrying in ";
  // More retries may be logged before the descriptors are released, so only a lower bound holds.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], accept + "5ms\n");
  EXPECT_EQ(lines[1], accept + "10ms\n");
}

}  // namespace

namespace {

// Runs the same app through two rounds of listen, serve and shutdown, with one client connection
// kept across both.
TEST(Serve, ServesAgainAfterAShutdown) {
  web::App app(web::AppOptions{.name = "app", .banner = false, .out = [](std::string_view) {}});
  siteLikeRoutes(app);
  // Declared outside the loop to outlive the first round, and created late because the port is
  // known only after listen.
  std::unique_ptr<HttpConnection> earlier;
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(app.listen("", 0).has_value());
    std::thread serving([&] { app.serve(); });
    // Filled in the first round alone; in the second, this client still holds its connection to
    // the first round's listener.
    if (!earlier) earlier = std::make_unique<HttpConnection>(app.port());
    // A connection of the first round is still served in the second.
    earlier->send("GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(earlier->readAnswer().body, "page /list");
    // A new connection shows that the current round's listener accepts too, not just that the old
    // connection survives.
    EXPECT_EQ(test_support::exchange(app.port(), "GET /edit HTTP/1.1\r\n\r\n").body, "page /edit");
    app.shutdown();
    // serve must have returned before the next round calls listen on the same app.
    serving.join();
  }
}

}  // namespace

namespace {

// Renders every page as `size` bytes.
class PagesOfSize final : public web::Renderer {
 public:
  explicit PagesOfSize(std::size_t size) : size_(size) {}
  // The template name and the data are ignored, so a route can pass an empty value as its data.
  web::Result Render(std::string& out, std::string_view, const std::any&,
                     web::Context&) const override {
    out.append(size_, 'p');
    return std::nullopt;
  }

 private:
  std::size_t size_;
};

// Kept by a busy connection for its next answer.
constexpr std::size_t kPage = 2 << 20;

TEST(Server, AnswersAConnectionAgainAfterItGaveBackItsBuffersWhileIdle) {
  TestServer server([](web::App& app) {
    siteLikeRoutes(app);
    app.setRenderer(std::make_unique<PagesOfSize>(kPage));
    app.get("/large", [](web::Context& ctx) { return ctx.render(200, "large.html", {}); });
  });
  HttpConnection client(server.port());
  // A large request grows the read buffer, a large page the answer's; both are given back once
  // the connection has rested, which the answer budget shows for the page.
  client.send("GET /large HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(200 * 1024, 'b') +
              "\r\n\r\n");
  // The whole 2 MiB page is read first, so the connection has nothing left to send and can come to
  // rest.
  EXPECT_EQ(client.readAnswer().body.size(), kPage);
  // The buffers are returned at a time the server chooses, so the test polls. The deadline turns a
  // buffer that is never returned into a failure instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.app().answerBudget().held() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.app().answerBudget().held(), 0u) << "an idle connection keeps no large buffer";
  // The 20 KiB header must fit again after the read buffer was given back, and the second request
  // follows in the same bytes, so nothing after the first may be lost.
  client.send("GET /edit HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20 * 1024, 'c') +
              "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client.readAnswer().body, "page /edit");
  EXPECT_EQ(client.readAnswer().body, "page /");
}

}  // namespace
