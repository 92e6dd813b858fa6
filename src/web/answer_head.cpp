/*
 * Writes the text that goes before an answer's body, appending to a string the caller owns. A full
 * head is the status line, the handler's fields in their order, then the fields the server adds
 * where they are missing, then the blank line. The decision to keep the connection open is made
 * along the way and returned, so the caller acts on what the head told the client. A refusal
 * bypasses this path and is written whole, body included.
 */
#include "web/answer_head.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "text/ascii.hpp"
#include "web/context.hpp"

namespace web::detail {
namespace {

namespace http = boost::beast::http;

// A header text as it goes out: every control character becomes a space, so no value can
// split a header or carry NUL, ESC or DEL to the client (a label id from the service goes into
// Location).
void appendHeaderText(std::string& out, std::string_view text) {
  // Only the text added here is cleaned: the CR LF pairs already in the string must survive.
  std::size_t start = out.size();
  out += text;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
}

}  // namespace

bool statusCarriesBody(int status) {
  return status >= 200 && status != 204 && status != 304;
}

void appendHttpDate(std::string& out, std::time_t when) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // gmtime_r fills the caller's struct, so connection threads share no static buffer. Its years
  // count from 1900: 94 is printed as 1994.
  gmtime_r(&when, &utc);
  fmt::format_to(std::back_inserter(out), "{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                 kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                 utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void appendStatusLine(std::string& out, int requestVersion, int status) {
  out += requestVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  http::status known = http::int_to_status(static_cast<unsigned>(status));
  // Beast maps a number it has no name for to unknown, so the number itself is printed.
  if (known == http::status::unknown) {
    fmt::format_to(std::back_inserter(out), "{} status code {}\r\n", status, status);
  } else {
    const auto reason = http::obsolete_reason(known);
    fmt::format_to(std::back_inserter(out), "{} {}\r\n", status,
                   std::string_view(reason.data(), reason.size()));
  }
}

bool appendAnswerHead(std::string& out, const AnswerHead& answer) {
  bool keepAlive = answer.keepAlive;
  appendStatusLine(out, answer.requestVersion, answer.status);
  bool dateSet = false;
  bool connectionSet = false;
  for (const auto& [name, value] : answer.headers.fields()) {
    if (::text::equalsIgnoringCase(name, "Content-Length") ||
        ::text::equalsIgnoringCase(name, "Transfer-Encoding")) {
      continue;  // the length is always the body's own
    }
    if (::text::equalsIgnoringCase(name, "Date")) dateSet = true;
    if (::text::equalsIgnoringCase(name, "Connection")) {
      connectionSet = true;
      if (::text::equalsIgnoringCase(value, "close")) keepAlive = false;
    }
    appendHeaderText(out, name);
    out += ": ";
    appendHeaderText(out, value);
    out += "\r\n";
  }
  if (!dateSet) {
    out += "Date: ";
    appendHttpDate(out, answer.now);
    out += "\r\n";
  }
  // A HEAD answer gets the length too, though no body follows.
  if (statusCarriesBody(answer.status)) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", answer.bodySize);
  }
  // HTTP/1.1 stays open by default and HTTP/1.0 closes, so only a departure from the default is
  // written. A handler's own Connection field suppresses both lines.
  if (!connectionSet) {
    if (!keepAlive && answer.requestVersion >= 11) out += "Connection: close\r\n";
    if (keepAlive && answer.requestVersion == 10) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return keepAlive;
}

// The status text serves as reason and body alike: "400 Bad Request" gives a Content-Length of 15.
void appendRefusal(std::string& out, std::string_view status) {
  fmt::format_to(std::back_inserter(out),
                 "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                 status, status.size(), status);
}

}  // namespace web::detail
