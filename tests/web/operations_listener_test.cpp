// The operators' listener: GET and HEAD of its few paths, one answer per connection, and a
// slow or oversized client never holds up another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/descriptors_used_up.hpp"
#include "support/http_exchange.hpp"
#include "support/resident_memory.hpp"
#include "support/test_server.hpp"
#include "web/operations_listener.hpp"

namespace web {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Routes = std::map<std::string, OperationsRoute, std::less<>>;

// Each call builds a fresh map, so every listener in these tests owns its own routes. The body
// sizes matter to the expected heads further down: "a 1\n" is 4 bytes and "no\n" is 3. The third
// route throws instead of returning an answer.
Routes sampleRoutes() {
  return {
      {"/metrics",
       [] {
         return OperationsAnswer{200, "text/plain; version=0.0.4", "a 1\n"};
       }},
      {"/readyz",
       [] {
         return OperationsAnswer{503, "text/plain; charset=utf-8", "no\n"};
       }},
      {"/broken", []() -> OperationsAnswer { throw std::runtime_error("gone"); }},
  };
}

// The name is only printed when a row fails. Both request and answer are complete byte strings,
// head and body together.
struct AnswerCase {
  const char* name;
  std::string request;
  std::string answer;
};

// Spells out the expected head in the exact order the listener writes it. The length is passed in,
// not taken from a body, because a HEAD answer announces 4 bytes and sends none. The extra text is
// pasted in before the Connection line, so it must bring its own line end, as "Allow: GET,
// HEAD\r\n" does.
std::string head(int status, std::string_view reason, std::string_view type, std::size_t length,
                 std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nCache-Control: no-store\r\n" +
         std::string(extra) + "Connection: close\r\n\r\n";
}

// Calls the answering function directly, without a socket, so whole answers can be compared byte
// for byte.
TEST(OperationsAnswerTest, AnswersGetAndHeadOfItsPathsAndNothingElse) {
  const std::string plain = "text/plain; charset=utf-8";
  // The numbers are body sizes including the final line feed: "404 page not found\n" is 19 bytes,
  // "405 method not allowed\n" 23, "400 Bad Request\n" 16 and "500 gone\n" 9. A change to one of
  // these texts has to change its number too.
  const AnswerCase cases[] = {
      {"GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       head(200, "OK", "text/plain; version=0.0.4", 4) + "a 1\n"},
      {"HEAD: same head, no body", "HEAD /metrics HTTP/1.1\r\n\r\n",
       head(200, "OK", "text/plain; version=0.0.4", 4)},
      {"query ignored", "GET /metrics?x=1 HTTP/1.0\r\n\r\n",
       head(200, "OK", "text/plain; version=0.0.4", 4) + "a 1\n"},
      {"a route's own status", "GET /readyz HTTP/1.1\r\n\r\n",
       head(503, "Service Unavailable", plain, 3) + "no\n"},
      {"unknown path", "GET /list HTTP/1.1\r\n\r\n",
       head(404, "Not Found", plain, 19) + "404 page not found\n"},
      {"HEAD of an unknown path", "HEAD / HTTP/1.1\r\n\r\n", head(404, "Not Found", plain, 19)},
      {"other method", "POST /metrics HTTP/1.1\r\n\r\n",
       head(405, "Method Not Allowed", plain, 23, "Allow: GET, HEAD\r\n") +
           "405 method not allowed\n"},
      {"not HTTP", "hello\r\n\r\n", head(400, "Bad Request", plain, 16) + "400 Bad Request\n"},
      {"a route that throws", "GET /broken HTTP/1.1\r\n\r\n",
       head(500, "Internal Server Error", plain, 9) + "500 gone\n"},
  };
  const Routes routes = sampleRoutes();
  for (const auto& row : cases) {
    EXPECT_EQ(operationsAnswerFor(row.request, routes), row.answer) << row.name;
  }
}

TEST(OperationsListenerTest, ServesOverLoopbackAndClosesAfterTheAnswer) {
  OperationsListener listener(sampleRoutes());
  // Port 0 lets the system pick a free port, so tests can run side by side. The returned result
  // holds a value only on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(listener.start("127.0.0.1", 0));
  EXPECT_EQ(listener.address(), "127.0.0.1:" + std::to_string(listener.port()));
  test_support::HttpConnection client(listener.port());
  client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  // The request does not ask for the connection to be closed, and HTTP/1.1 would keep it open by
  // default, so this read ends because the listener closes.
  const std::string all = client.readAll().raw;
  EXPECT_THAT(all, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(all, testing::EndsWith("\r\n\r\na 1\n"));
}

TEST(OperationsListenerTest, ASilentClientDoesNotHoldUpAnother) {
  OperationsListener listener(sampleRoutes());
  ASSERT_FALSE(listener.start("127.0.0.1", 0));
  // Stays open until the end of the test, so its unfinished request is still pending while the
  // other client is served.
  test_support::HttpConnection silent(listener.port());
  silent.send("GET /metr");  // and nothing more
  const auto started = std::chrono::steady_clock::now();
  const test_support::Answer answer =
      test_support::exchange(listener.port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.status, 200);
  // The bound is loose enough for a slow machine, yet fails if the second client has to sit out a
  // long wait for the first.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(OperationsListenerTest, AnOversizedHeadIsRefusedAndASilentClientIsDroppedInTime) {
  OperationsListener listener(
      sampleRoutes(),
      OperationsLimits{
          .maxConnections = 2, .maxRequestHead = 1024, .life = std::chrono::milliseconds(300)});
  ASSERT_FALSE(listener.start("127.0.0.1", 0));
  test_support::HttpConnection oversized(listener.port());
  // About 4 KiB against a limit of 1024 bytes, and with no blank line at the end: the refusal has
  // to come from the size alone, not from a finished head.
  oversized.send("GET /metrics HTTP/1.1\r\nX: " + std::string(4096, 'a'));
  EXPECT_THAT(oversized.readAll().raw,
              StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));

  test_support::HttpConnection silent(listener.port());
  // One complete line but no blank line, so the head never ends and only the time limit can finish
  // this connection.
  silent.send("GET /metrics HTTP/1.1\r\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.readAll().raw, "");  // closed, unanswered, at the end of its life
  // Ten times the 300 ms life, to leave room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(OperationsListenerTest, MoreClientsThanItServesAtOnceWaitTheirTurn) {
  OperationsListener listener(
      sampleRoutes(),
      OperationsLimits{
          .maxConnections = 1, .maxRequestHead = 1024, .life = std::chrono::milliseconds(300)});
  ASSERT_FALSE(listener.start("127.0.0.1", 0));
  // Must connect before the other client, as it has to occupy the single place.
  test_support::HttpConnection silent(listener.port());
  silent.send("GET /");
  // Waits in the backlog until the silent one's life ends, then is answered.
  const test_support::Answer answer =
      test_support::exchange(listener.port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.status, 200);
}

TEST(OperationsListenerTest, AFullListenerClosesItsOldestSilentConnectionForANewcomer) {
  // Both time limits are 30 seconds while the newcomer waits at most 10, so an expired limit
  // cannot explain its answer; only a place given up early can.
  OperationsListener listener(sampleRoutes(),
                              OperationsLimits{.maxConnections = 2,
                                               .requestHeadTime = std::chrono::seconds(30),
                                               .life = std::chrono::seconds(30),
                                               .keptAtLeast = std::chrono::milliseconds(100)});
  ASSERT_FALSE(listener.start("127.0.0.1", 0));
  // The order of these two connections decides which one is closed, so they must not be swapped.
  test_support::HttpConnection oldest(listener.port());
  oldest.send("GET /metr");
  test_support::HttpConnection younger(listener.port());
  younger.send("GET /metr");
  // Both places taken, neither request whole: the oldest makes room, well before any limit.
  const test_support::Answer newcomer =
      test_support::exchange(listener.port(), "GET /metrics HTTP/1.1\r\n\r\n",
                             {.limit = std::chrono::milliseconds(10000)});
  EXPECT_EQ(newcomer.status, 200) << newcomer.error;
  EXPECT_EQ(oldest.readAll().raw, "");  // closed unanswered
  // Completes "GET /metr" to "GET /metrics HTTP/1.1". The 200 shows that the younger connection
  // kept its place and the bytes it had already sent.
  younger.send("ics HTTP/1.1\r\n\r\n");
  EXPECT_THAT(younger.readAll().raw, StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(OperationsListenerTest, AnswersWhenTheProcessIsOutOfDescriptors) {
  // The sanitizers' runtime checks a pointer's memory through a pipe of its own, so in a process
  // without descriptors it reports valid objects as invalid.
  if (test_support::kInstrumented) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  OperationsListener listener(sampleRoutes());
  ASSERT_FALSE(listener.start("127.0.0.1", 0));
  // Comes after start, which needs descriptors for its own socket.
  test_support::DescriptorsUsedUp usedUp;
  usedUp.releaseOne();  // for the client's own socket; the listener has none left but its own
  // Twice: the descriptor it gave up for the first is taken back for the second.
  for (int round = 0; round < 2; ++round) {
    const test_support::Answer answer =
        test_support::exchange(listener.port(), "GET /metrics HTTP/1.1\r\n\r\n",
                               {.limit = std::chrono::milliseconds(10000)});
    EXPECT_EQ(answer.status, 200) << "round " << round << ": " << answer.error;
  }
}

TEST(OperationsListenerTest, APortTakenIsAnError) {
  // Has to stay alive while the second listener starts, since it is what holds the port.
  OperationsListener first(sampleRoutes());
  ASSERT_FALSE(first.start("127.0.0.1", 0));
  OperationsListener second(sampleRoutes());
  const Result failure = second.start("127.0.0.1", first.port());
  ASSERT_TRUE(failure);
  // Only the system's error text is checked, so the wording around it may change.
  EXPECT_THAT(failure->text(), HasSubstr("Address already in use"));
}

}  // namespace
}  // namespace web
