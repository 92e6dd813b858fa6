// HTTP as the tests speak it: requests written out byte for byte, answers kept as they came,
// with one answer type for every way of asking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/header_fields.hpp"

namespace test_support {

// Long enough never to be reached by a working server, short enough to end a broken test.
inline constexpr std::chrono::seconds kPatience{30};

struct Answer {
  std::string raw{};  // every byte received, head and body
  int status = 0;
  HeaderFields headers{};  // as they came, in order
  std::string body{};
  std::string error;  // set when no complete answer came
  std::chrono::steady_clock::duration elapsed{};

  // The value of the first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The status line, without its line end.
  std::string_view statusLine() const { return std::string_view(raw).substr(0, raw.find("\r\n")); }
};

struct Reading {
  std::chrono::milliseconds limit = kPatience;
  // The request was HEAD: the answer has no body, whatever Content-Length says.
  bool head = false;
  // Read until the server closes the connection, and say so when the body disagrees with
  // Content-Length; otherwise one answer, framed by its Content-Length.
  bool toConnectionEnd = false;
  // The local IPv4 address the connection comes from (a loopback address other than 127.0.0.1
  // makes another client); empty: the system's choice.
  std::string from{};
};

// Sends `request` on a new connection to 127.0.0.1:port and reads the answer.
Answer exchange(std::uint16_t port, std::string_view request, const Reading& reading = {});

// "GET target" with Host and "Connection: close", read to the end of the connection or until
// `limit` has passed: what a browser gets.
Answer get(std::uint16_t port, std::string_view target,
           std::chrono::milliseconds limit = kPatience);

struct UrlRequest {
  std::string method = "GET";
  std::string body{};
  std::string caFile{};  // the trust store for https; empty: the system's
  std::string header{};  // one more request header, "Name: value"
};

// A request to "http://ADDRESS:PORT/..." (an IPv4 address) over the same raw exchange, or to
// "https://..." through libcurl, which brings the TLS; redirects are not followed.
Answer request(const std::string& url, const UrlRequest& spec = {});

// A connection kept open across requests, for keep-alive and pipelining.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(std::string_view bytes);
  // The next answer, framed by its Content-Length (none for HEAD and bodiless statuses); its
  // `raw` is empty when the connection ends first.
  Answer readAnswer(bool head = false);
  // Everything until the server closes the connection, as one answer (its `raw` is empty when
  // nothing more came).
  Answer readAll();

 private:
  int socket_ = -1;
  std::string buffered_;
};

// The bytes with every Date header's value replaced by "*".
std::string withoutDates(std::string bytes);

}  // namespace test_support
