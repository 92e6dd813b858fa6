// The head the server writes for a handler's answer, as a pure function of the answer.
#include "web/answer_head.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/table_rows.hpp"
#include "web/context.hpp"

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t kNow = 784111777;

// One row holds an answer as a handler leaves it and the exact bytes expected for it. `version` is
// 11 for HTTP/1.1 and 10 for HTTP/1.0. `keepAlive` is what goes in and `staysOpen` what must come
// back; they differ when a handler's own Connection field asks to close. The rows are filled by
// position, so a member added or moved here shifts the values of every row below.
struct HeadCase {
  std::string name;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  int version;
  bool keepAlive;
  std::size_t bodySize;
  std::string head;
  bool staysOpen;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `HeadCase`. Without it a failure would print the row's raw bytes instead of its name.
void PrintTo(const HeadCase& row, std::ostream* out) {
  *out << row.name;
}

class AnswerHeads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(AnswerHeads, AreWrittenByteForByte) {
  web::Headers headers;
  // Fields are added in row order, and the expected heads rely on that order and on the handler's
  // own spelling of each name.
  for (const auto& [name, value] : GetParam().fields) headers.add(name, value);
  // The text already in `out` proves that the head is appended: an implementation that assigned to
  // the string or cleared it would lose "kept|".
  std::string out = "kept|";
  bool open = web::detail::appendAnswerHead(out, {.status = GetParam().status,
                                                  .headers = headers,
                                                  .requestVersion = GetParam().version,
                                                  .keepAlive = GetParam().keepAlive,
                                                  .bodySize = GetParam().bodySize,
                                                  .now = kNow});
  EXPECT_EQ(out, "kept|" + GetParam().head);
  // The returned flag is checked apart from the bytes, because the caller learns from it whether
  // the connection goes on.
  EXPECT_EQ(open, GetParam().staysOpen);
}

// `kNow` as a Date line. It must be changed together with `kNow`, and it carries its own CRLF so
// that it can be spliced between other fields.
const std::string kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// An interim status, 204 or 304: no body, so no Content-Length.
HeadCase bodiless(std::string name, int status, const std::string& statusLine) {
  // The blank line follows the Date line directly, so a Content-Length of any value, even 0, fails
  // the row. The connection stays open, since these answers need no length to show where they end.
  return {std::move(name),
          status,
          {},
          11,
          true,
          0,
          "HTTP/1.1 " + statusLine + "\r\n" + kDate + "\r\n",
          true};
}

// Every other status carries a body, and says how long it is.
HeadCase withBody(std::string name, int status, const std::string& statusLine) {
  // The body size of 3 and the "Content-Length: 3" in the expected head belong together; changing
  // one means changing the other.
  return {std::move(name),
          status,
          {},
          11,
          true,
          3,
          "HTTP/1.1 " + statusLine + "\r\n" + kDate + "Content-Length: 3\r\n\r\n",
          true};
}

// Expected heads keep one order: the handler's fields, Date unless the handler gave one,
// Content-Length, then Connection. The server adds Connection only where the outcome differs from
// the version's default: "close" for 1.1, "keep-alive" for 1.0. CR, LF and DEL each turn into one
// space, so "/x\r\nSet-Cookie" becomes "/x", two spaces and "Set-Cookie", still on one line. The
// names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Server, AnswerHeads,
    ::testing::Values(
        HeadCase{
            "PlainKeepAlive",
            200,
            {{"Content-Type", "text/plain"}},
            11,
            true,
            5,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kDate + "Content-Length: 5\r\n\r\n",
            true},
        HeadCase{"ClosingHttp11SaysSo",
                 200,
                 {},
                 11,
                 false,
                 0,
                 "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\nConnection: close\r\n\r\n",
                 false},
        HeadCase{"KeptHttp10SaysSo",
                 404,
                 {},
                 10,
                 true,
                 3,
                 "HTTP/1.0 404 Not Found\r\n" + kDate +
                     "Content-Length: 3\r\nConnection: keep-alive\r\n\r\n",
                 true},
        HeadCase{"HandlersCloseEndsTheConnection",
                 200,
                 {{"connection", "Close"}},
                 11,
                 true,
                 0,
                 "HTTP/1.1 200 OK\r\nconnection: Close\r\n" + kDate + "Content-Length: 0\r\n\r\n",
                 false},
        HeadCase{"HandlersLengthAndCodingAreReplaced",
                 200,
                 {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}},
                 11,
                 true,
                 2,
                 "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 2\r\n\r\n",
                 true},
        HeadCase{"HandlersDateIsKept",
                 200,
                 {{"Date", "yesterday"}},
                 11,
                 true,
                 0,
                 "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 0\r\n\r\n",
                 true},
        HeadCase{"NoContentHasNoLength",
                 204,
                 {},
                 11,
                 true,
                 0,
                 "HTTP/1.1 204 No Content\r\n" + kDate + "\r\n",
                 true},
        HeadCase{"NotModifiedHasNoLength",
                 304,
                 {},
                 11,
                 true,
                 0,
                 "HTTP/1.1 304 Not Modified\r\n" + kDate + "\r\n",
                 true},
        HeadCase{"UnknownStatusIsNamedByNumber",
                 299,
                 {},
                 11,
                 true,
                 0,
                 "HTTP/1.1 299 status code 299\r\n" + kDate + "Content-Length: 0\r\n\r\n",
                 true},
        HeadCase{"ControlCharactersBecomeSpaces",
                 302,
                 {{"Location", "/x\r\nSet-Cookie: a\x7f"}},
                 11,
                 true,
                 0,
                 "HTTP/1.1 302 Found\r\nLocation: /x  Set-Cookie: a \r\n" + kDate +
                     "Content-Length: 0\r\n\r\n",
                 true},
        bodiless("ContinueHasNoLength", 100, "100 Continue"),
        bodiless("SwitchingProtocolsHasNoLength", 101, "101 Switching Protocols"),
        bodiless("UnknownInterimStatusHasNoLength", 199, "199 status code 199"),
        withBody("CreatedHasALength", 201, "201 Created"),
        withBody("MovedPermanentlyHasALength", 301, "301 Moved Permanently"),
        withBody("SeeOtherHasALength", 303, "303 See Other"),
        withBody("BadRequestHasALength", 400, "400 Bad Request"),
        withBody("InternalServerErrorHasALength", 500, "500 Internal Server Error"),
        withBody("UnknownFinalStatusHasALength", 999, "999 status code 999")),
    [](const auto& info) { return info.param.name; });

// A refusal is head and body in one string, and the body repeats the status: "400 Bad Request" has
// 15 characters, hence the length. There is no Date line, as the function is given no time.
TEST(Refusal, IsTheStatusAsPlainTextThenClose) {
  std::string out;
  web::detail::appendRefusal(out, "400 Bad Request");
  EXPECT_EQ(out,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request");
}

}  // namespace
