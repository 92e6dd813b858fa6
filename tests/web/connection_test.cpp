// The request loop over memory: what a client sends is scripted, what the server sends is
// compared byte for byte. No sockets, no threads, no waiting: the same loop the server runs on
// each accepted socket.
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_exchange.hpp"
#include "support/in_memory_server.hpp"
#include "support/memory_stream.hpp"
#include "support/table_rows.hpp"
#include "web/app.hpp"
#include "web/byte_stream.hpp"
#include "web/idle_memory.hpp"
#include "web/layers.hpp"

namespace {

using test_support::MemoryStream;
using test_support::withoutDates;
using ::testing::HasSubstr;

// Builds the expected answer of a page route. The 5 is the length of "page ", so "/list" gives a
// Content-Length of 10. `extra` goes after Content-Length and must be made of whole lines with
// their own CRLF. Date is "*", the form in which `withoutDates` leaves it.
std::string page(std::string_view version, std::string_view path, std::string_view extra = "") {
  return std::string(version) +
         " 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nDate: *\r\nContent-Length: " +
         std::to_string(5 + path.size()) + "\r\n" + std::string(extra) + "\r\npage " +
         std::string(path);
}

// The body is the status itself, so its length is the Content-Length: 28 for "413 Request Entity
// Too Large". Refusals carry no Date and always announce the close.
std::string refusal(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(status.size()) + "\r\nConnection: close\r\n\r\n" + status;
}

// Routes shaped like the site's (GET only, on a few fixed paths), a handler that drops its
// connection, and a POST route whose pipelined follower shows a body that was not read.
void conversationRoutes(web::App& app) {
  // "/smuggled" is a real route so that bytes wrongly taken for a request would show up as a page
  // in the output.
  for (const char* path : {"/", "/list", "/edit", "/smuggled"}) {
    app.get(path,
            [path](web::Context& ctx) { return ctx.string(200, std::string("page ") + path); });
  }
  // A route that accepts POST, so a request with a body gets an ordinary answer and the bytes
  // after the body are the next request.
  app.add("POST", "/del", [](web::Context& ctx) { return ctx.string(200, "page /del"); });
  // The lambda has no return statement, so its result type must be spelled out for it to fit a
  // handler.
  app.get("/abort", [](web::Context& ctx) -> web::Result { ctx.abortConnection(); });
}

// Gives the base class its routes, so that tests can construct a server without arguments. A test
// that needs other routes names the base with its namespace.
class InMemoryServer : public test_support::InMemoryServer {
 public:
  InMemoryServer() : test_support::InMemoryServer(conversationRoutes) {}
};

// `shutsDown` is false when the client's end of input finishes the conversation, or when the
// handler aborts it. `answers` counts sends, so an answer split over two sends fails even if its
// bytes are right.
struct Conversation {
  std::string name;
  std::string input;
  std::string output;   // Date values as "*"
  bool shutsDown;       // the server half-closed after its last answer (then lingered)
  std::size_t answers;  // one send call each
};

// Prints only the name, which also keeps inputs of more than a megabyte out of failure messages.
void PrintTo(const Conversation& row, std::ostream* out) {
  *out << row.name;
}

class Conversations : public ::testing::TestWithParam<Conversation> {};

// Each conversation once as it arrives, and once read a byte at a time: what the server sends
// does not depend on how the bytes were cut.
TEST_P(Conversations, AreAnsweredByteForByteHoweverTheBytesAreCut) {
  // The first size is 1 MiB, the second a single byte, which puts a cut between every two bytes:
  // inside a CRLF, a field name or a chunk size. Each pass gets a new server and stream, so
  // nothing carries over from the other.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}}) {
    InMemoryServer server;
    MemoryStream stream(GetParam().input);
    stream.readInPiecesOf(piece);
    server.serve(stream);
    EXPECT_EQ(withoutDates(stream.sent()), GetParam().output) << "read size " << piece;
    EXPECT_EQ(stream.shutAt().has_value(), GetParam().shutsDown) << "read size " << piece;
    if (stream.shutAt()) {
      // The position of the half-close must equal everything sent, which shows that no byte
      // follows the shutdown.
      EXPECT_EQ(*stream.shutAt(), stream.sent().size());
    }
    EXPECT_EQ(stream.sendCalls(), GetParam().answers) << "read size " << piece;
    EXPECT_TRUE(stream.closed());
    // Holds for refusals too: the pipelined requests after them are read, but the output compared
    // above shows that they are not answered.
    EXPECT_EQ(stream.unreadBytes(), 0u) << "the rest is read, and dropped while lingering";
  }
}

const std::string kGetList = "GET /list HTTP/1.1\r\nHost: h\r\n\r\n";

// The length of 33 counts the newline after the JSON object: 32 characters and the line feed.
// There is no Connection field, because a refused method leaves the connection usable.
const std::string kMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, GET\r\n"
    "Content-Type: application/json\r\nDate: *\r\nContent-Length: 33\r\n\r\n"
    "{\"message\":\"Method Not Allowed\"}\n";

// Requests the server refuses by itself, before any layer sees them.
const std::string kGarbage = "\x01\x02 garbage\r\n\r\n";
// Each of these is a complete head, ending in a blank line, so the refusal is for what it says and
// not for being cut off.
const std::string kNoColon = "GET / HTTP/1.1\r\nNo colon here\r\n\r\n";
const std::string kLengthInWords = "GET / HTTP/1.1\r\nContent-Length: ten\r\n\r\n";
// The two lengths disagree, so there is no single answer to where the body ends.
const std::string kLengthTwice = "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n";
// The request line is well formed apart from its version number.
const std::string kHttp20 = "GET / HTTP/2.0\r\n\r\n";
// The length is one byte more than 1 MiB (1048576). No body bytes follow, so the refusal has to
// come from the head alone.
const std::string kBodyOverTheLimit = "POST /list HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n";

// A head of 1.5 MiB, in many fields or in one.
std::string manyFieldsOverTheLimit() {
  std::string request = "GET /list HTTP/1.1\r\nHost: h\r\n";
  // Each field is about 1 KiB, and it takes some 1,500 of them to reach 1.5 MiB. No single field
  // is large, so it is the sum that has to be limited. The size is tested before each addition, so
  // the last field may go past the mark.
  for (int i = 0; request.size() < 1536 * 1024; ++i) {
    request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  return request + "\r\n";
}

// A request whose body is not read as the server reads it would run the pipelined
// GET /smuggled that follows: only a final chunked coding is understood.
std::string postDel(const std::string& fields, const std::string& body) {
  // `fields` must bring its own line ends; the CRLF after it closes the head. `body` is put in
  // raw, so a row can pair any framing fields with any bytes, even ones that do not match.
  return "POST /del HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + body +
         "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
}
// Expected where the body is framed correctly: both requests are answered, in order. Refused rows
// expect the refusal alone, because the rest is dropped.
const std::string kDeletedThenSmuggled = page("HTTP/1.1", "/del") + page("HTTP/1.1", "/smuggled");
// The closing chunk of size zero and the blank line after it: a complete chunked body with no
// content.
const std::string kChunkedBody = "0\r\n\r\n";
// What the next request would be if the body were not read.
const std::string kSmuggledBody = "5\r\nhello\r\n0\r\n\r\n";

// Refused rows end in `true, 1`: one answer, then the half-close. For Transfer-Encoding, 400 is
// expected when chunked is not last, is repeated or comes with a Content-Length; 501 when another
// coding is used without such a conflict, so "gzip, chunked" gives 501 and "chunked, gzip" gives
// 400. HTTP/1.0 closes without a Connection field unless the client asked to stay. A request cut
// off by the end of input gets no answer, and an aborting handler sends nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Connection, Conversations,
    ::testing::Values(
        Conversation{"KeepAliveUntilTheClientCloses", kGetList + kGetList,
                     page("HTTP/1.1", "/list") + page("HTTP/1.1", "/list"), false, 2},
        Conversation{"PipelinedInOrderBodiesSkipped",
                     "POST /list HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                     "POST /edit HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"
                     "GET /edit HTTP/1.1\r\nHost: h\r\n\r\n",
                     kMethodNotAllowed + kMethodNotAllowed + page("HTTP/1.1", "/edit"), false, 3},
        Conversation{"PipelinedWithHeadInOrder",
                     kGetList +
                         "POST /list HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                         "HEAD /nothing HTTP/1.1\r\nHost: h\r\n\r\n"
                         "POST /edit HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n0\r\n\r\n"
                         "GET /edit HTTP/1.1\r\nHost: h\r\n\r\n",
                     page("HTTP/1.1", "/list") + kMethodNotAllowed +
                         "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Length: 0\r\n\r\n" +
                         kMethodNotAllowed + page("HTTP/1.1", "/edit"),
                     false, 5},
        Conversation{
            "KeepAliveUntilConnectionClose",
            kGetList + "GET /edit HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + kGetList,
            page("HTTP/1.1", "/list") + page("HTTP/1.1", "/edit", "Connection: close\r\n"), true,
            2},
        Conversation{"ConnectionCloseEndsAndLingers",
                     "GET /list HTTP/1.1\r\nConnection: close\r\n\r\n" + kGetList,
                     page("HTTP/1.1", "/list", "Connection: close\r\n"), true, 1},
        Conversation{"Http10ClosesByDefault", "GET /edit HTTP/1.0\r\n\r\n" + kGetList,
                     page("HTTP/1.0", "/edit"), true, 1},
        Conversation{
            "Http10KeepsAliveWhenAsked",
            "GET /edit HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGetList,
            page("HTTP/1.0", "/edit", "Connection: keep-alive\r\n") + page("HTTP/1.1", "/list"),
            false, 2},
        Conversation{"MalformedRequestLine", kGarbage + kGetList, refusal("400 Bad Request"), true,
                     1},
        Conversation{"FieldWithoutColon", kNoColon + kGetList, refusal("400 Bad Request"), true, 1},
        Conversation{"LengthNotANumber", kLengthInWords + kGetList, refusal("400 Bad Request"),
                     true, 1},
        Conversation{"LengthTwice", kLengthTwice + kGetList, refusal("400 Bad Request"), true, 1},
        Conversation{"Http20", kHttp20 + kGetList, refusal("400 Bad Request"), true, 1},
        Conversation{"AnswerAfterAnswerThenMalformed", kGetList + "GET / HTTP/2.0\r\n\r\n",
                     page("HTTP/1.1", "/list") + refusal("400 Bad Request"), true, 2},
        Conversation{"BodyOverTheLimit", kBodyOverTheLimit, refusal("413 Request Entity Too Large"),
                     true, 1},
        Conversation{"HeaderOverTheLimit",
                     "GET /list HTTP/1.1\r\nX-Huge: " + std::string(1536 * 1024, 'h') + "\r\n\r\n",
                     refusal("431 Request Header Fields Too Large"), true, 1},
        Conversation{"ManyFieldsOverTheLimit", manyFieldsOverTheLimit(),
                     refusal("431 Request Header Fields Too Large"), true, 1},
        Conversation{"FieldOfAHundredKibibytesServed",
                     "GET /list HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100 * 1024, 'b') +
                         "\r\n\r\nGET /edit HTTP/1.1\r\nHost: h\r\n\r\n",
                     page("HTTP/1.1", "/list") + page("HTTP/1.1", "/edit"), false, 2},
        Conversation{"UnknownTransferCoding",
                     "POST /list HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                     refusal("501 Not Implemented"), true, 1},
        Conversation{"CutOffMidRequest", kGetList + "GET /edit HTTP/1.1\r\nHo",
                     page("HTTP/1.1", "/list"), false, 1},
        Conversation{"AbortingHandlerGetsNoAnswer", "GET /abort HTTP/1.1\r\n\r\n", "", false, 0},
        Conversation{"CodingChunked", postDel("Transfer-Encoding: chunked\r\n", kSmuggledBody),
                     kDeletedThenSmuggled, false, 2},
        Conversation{"CodingChunkedAnyCase",
                     postDel("Transfer-Encoding: ChunKed \r\n", kChunkedBody), kDeletedThenSmuggled,
                     false, 2},
        Conversation{"CodingUnknown", postDel("Transfer-Encoding: xchunked\r\n", kSmuggledBody),
                     refusal("501 Not Implemented"), true, 1},
        Conversation{"CodingIdentity", postDel("Transfer-Encoding: identity\r\n", kSmuggledBody),
                     refusal("501 Not Implemented"), true, 1},
        Conversation{"CodingCompressedThenChunked",
                     postDel("Transfer-Encoding: gzip, chunked\r\n", kSmuggledBody),
                     refusal("501 Not Implemented"), true, 1},
        Conversation{"CodingChunkedNotLast",
                     postDel("Transfer-Encoding: chunked, identity\r\n", kSmuggledBody),
                     refusal("400 Bad Request"), true, 1},
        Conversation{
            "CodingChunkedNotLastAcrossFields",
            postDel("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", kSmuggledBody),
            refusal("400 Bad Request"), true, 1},
        Conversation{"CodingChunkedTwice",
                     postDel("Transfer-Encoding: chunked, chunked\r\n", kSmuggledBody),
                     refusal("400 Bad Request"), true, 1},
        Conversation{"CodingUnknownWithLength",
                     postDel("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello"),
                     refusal("501 Not Implemented"), true, 1},
        Conversation{"CodingChunkedWithLength",
                     postDel("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", kSmuggledBody),
                     refusal("400 Bad Request"), true, 1},
        Conversation{"LengthsThatDisagree",
                     postDel("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"),
                     refusal("400 Bad Request"), true, 1}),
    [](const auto& info) { return info.param.name; });

TEST(Connection, GivesBackItsBuffersWhileIdleAndServesOnAfterwards) {
  InMemoryServer server;
  MemoryStream stream;
  // A request of 20 KiB grows the read buffer to a size that a busy connection keeps; the pause
  // makes the connection idle, and an idle one keeps only the initial buffer.
  stream.arrive("GET /list HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'b') + "\r\n\r\n")
      .pause()
      .arrive("GET /edit HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'c') + "\r\n\r\n")
      .arrive(kGetList);
  server.serve(stream);
  // Exactly one, from the pause between the two large requests.
  EXPECT_EQ(stream.timeOuts(), 1u);
  // One entry for the one time-out. It is compared with "at most", so giving back even more memory
  // would pass too.
  EXPECT_THAT(stream.roomAfterTimeOuts(),
              ::testing::ElementsAre(::testing::Le(web::detail::kInitialReadBuffer)));
  // The second large request comes after the buffer was given back, so its page shows that the
  // buffer can grow again.
  EXPECT_EQ(withoutDates(stream.sent()),
            page("HTTP/1.1", "/list") + page("HTTP/1.1", "/edit") + page("HTTP/1.1", "/list"));
}

TEST(Connection, SendsContinueOnlyWhileTheAwaitedBodyHasNotArrived) {
  InMemoryServer server;
  MemoryStream stream;
  const std::string awaiting =
      "GET /list HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  // The first head arrives without its body, so the server has to ask for it; "hi" follows as a
  // separate piece. The second head arrives together with its body, and asking would be pointless.
  // Hence one 100 Continue and two pages.
  stream.arrive(awaiting).arrive("hi").arrive(awaiting + "hi");
  server.serve(stream);
  EXPECT_EQ(withoutDates(stream.sent()), "HTTP/1.1 100 Continue\r\n\r\n" +
                                             page("HTTP/1.1", "/list") + page("HTTP/1.1", "/list"));
}

// Whether 100 Continue goes out depends on how the bytes arrive, so these are not rows of the
// table above.
TEST(Connection, SendsContinueBeforeARefusedMethodsBody) {
  // "/list" takes only GET, yet the client holds back its five bytes until it is told to go on.
  // The interim answer therefore comes first and the 405 after it.
  InMemoryServer server;
  MemoryStream stream;
  stream
      .arrive("POST /list HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
      .arrive("hello");
  server.serve(stream);
  EXPECT_THAT(
      withoutDates(stream.sent()),
      ::testing::StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 405 Method Not Allowed\r\n"));
}

TEST(Connection, RefusalsNeverReachTheLayers) {
  // Uses the base class directly, because the access log has to be added as a layer before the
  // routes.
  test_support::InMemoryServer server([](web::App& app) {
    app.use(web::accessLog(app));
    conversationRoutes(app);
  });
  // Only refusals with a 4xx status are listed, as the check below looks for that first digit.
  for (const std::string& refused : {kGarbage, kNoColon, kLengthInWords, kLengthTwice, kHttp20,
                                     kBodyOverTheLimit, manyFieldsOverTheLimit()}) {
    EXPECT_THAT(server.exchange(refused), ::testing::StartsWith("HTTP/1.1 4")) << refused;
  }
  // The first access-log line is the next request's.
  server.exchange(kGetList);
  const auto lines = server.output().lines();
  // Seven refused requests came before, so a single line shows that none of them was logged. This
  // is an ASSERT because the next line reads the first element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("uri":"/list")"));
}

TEST(Connection, OnlyTheWaitForTheNextRequestCanTimeOut) {
  InMemoryServer server;
  MemoryStream stream;
  // A pause inside a request is just a slow client: no time-outs there.
  stream.arrive("GET /list HTTP/1.1\r\n").pause().arrive("Host: h\r\n\r\n");
  server.serve(stream);
  // The stream counts a time-out only where a read was given a limit, so zero means that the reads
  // within a request wait without one.
  EXPECT_EQ(stream.timeOuts(), 0u);
  EXPECT_EQ(withoutDates(stream.sent()), page("HTTP/1.1", "/list"));
}

TEST(Connection, LingersUntilTheClientGoesQuietThenCloses) {
  InMemoryServer server;
  MemoryStream stream;
  // "more" arrives with the request and is dropped while lingering. The pause then uses up the
  // waiting time before "late" comes.
  stream.arrive("GET /list HTTP/1.1\r\nConnection: close\r\n\r\nmore").pause().arrive("late");
  server.serve(stream);
  ASSERT_TRUE(stream.shutAt().has_value());
  EXPECT_EQ(stream.timeOuts(), 1u) << "lingering waits a limited time";
  // The four bytes are "late"; "more" is not among them, so it was read.
  EXPECT_EQ(stream.unreadBytes(), 4u) << "what comes after the wait is not read";
  EXPECT_TRUE(stream.closed());
}

// A stream whose sends throw, as a send that cannot get the memory it needs would.
class ThrowingSends final : public web::detail::ByteStream {
 public:
  // Wraps a `MemoryStream` instead of deriving from it: reads and closing are passed on, and only
  // sending differs.
  explicit ThrowingSends(std::string_view input) : bytes_(input) {}
  ReadResult read(std::span<char> into, std::optional<std::chrono::milliseconds> limit) override {
    return bytes_.read(into, limit);
  }
  int send(std::string_view, std::string_view) override {
    // An exception, unlike a failed send reported by its return value, unwinds out of the request
    // loop, so it takes a different way to the end of the connection.
    throw std::runtime_error("no memory for the answer");
  }
  void shutdownWrite() override {}
  void close() override { bytes_.close(); }
  bool closed() const { return bytes_.closed(); }

 private:
  MemoryStream bytes_;
};

TEST(Connection, ADroppedConnectionIsLoggedWithWhatEndedIt) {
  InMemoryServer server;
  ThrowingSends stream(kGarbage);  // refused outside any handler
  // Called directly instead of through `serve`, so that the test chooses the peer address that
  // must reappear in the log line.
  server.app().serveConnection(stream, "192.0.2.7");
  // The connection must be closed even though the loop was left by an exception.
  EXPECT_TRUE(stream.closed());
  EXPECT_THAT(server.output().lines(),
              ::testing::ElementsAre(
                  "memory: http: dropped the connection of 192.0.2.7: no memory for the answer\n"));
}

TEST(Connection, AFailedSendEndsTheConnectionWithoutLingering) {
  InMemoryServer server;
  MemoryStream stream(kGetList + kGetList);
  // Sending breaks off after 10 bytes, in the middle of the first status line: "HTTP/1.1 2" is
  // exactly 10 characters.
  stream.failSendsAfter(10);
  server.serve(stream);
  EXPECT_EQ(stream.sent(), "HTTP/1.1 2");
  // One send call for two pipelined requests: after the failure the second is not answered.
  EXPECT_EQ(stream.sendCalls(), 1u);
  // No half-close means no lingering either: with sending broken, there is no answer left for the
  // client to finish reading.
  EXPECT_FALSE(stream.shutAt().has_value());
  EXPECT_TRUE(stream.closed());
}

}  // namespace
