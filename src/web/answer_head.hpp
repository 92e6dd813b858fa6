// How an answer goes on the wire, apart from its body: the status line and header fields the
// server writes for a handler's answer, and the answers it gives by itself. Pure functions;
// internal to the framework.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace web {
class Headers;
}

namespace web::detail {

// False for the statuses whose answers never carry a body: 1xx, 204 and 304.
bool statusCarriesBody(int status);

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
void appendHttpDate(std::string& out, std::time_t when);

// "HTTP/1.1 404 Not Found\r\n" (HTTP/1.0 for a request of that version); a status without a
// known reason reads "599 status code 599".
void appendStatusLine(std::string& out, int requestVersion, int status);

struct AnswerHead {
  int status;
  const Headers& headers;
  int requestVersion;    // 10 or 11: the status line answers in the request's version
  bool keepAlive;        // as the request asked
  std::size_t bodySize;  // the body's own size, also for HEAD
  std::time_t now;       // for Date, unless the headers carry one
};

// Appends status line, header fields and the blank line. Control characters in names and values
// become spaces; a handler's Content-Length and Transfer-Encoding are replaced by the body's own
// length (where the status carries a body); Date and the Connection field are added when
// missing. Returns whether the connection stays open after this answer: `keepAlive`, unless a
// handler's "Connection: close" ends it.
bool appendAnswerHead(std::string& out, const AnswerHead& answer);

// The answer the server gives by itself to a request it does not pass on ("400 Bad Request",
// "413 ...", "431 ...", "501 ..."): the status as a plain-text body, and the connection closes.
void appendRefusal(std::string& out, std::string_view status);

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace web::detail
