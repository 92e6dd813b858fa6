/*
 * Fetches one target over a blocking loopback socket and splits the received bytes into status,
 * header pairs and body. rawGet connects, sends the request through sendAll, collects bytes until
 * the server closes, and hands the whole text to parse. The close marks the end of the answer,
 * which is why the request carries "Connection: close". Failures to connect, send or receive end
 * the call early with their reason in the answer's error field.
 */
#include "server/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/header_fields.hpp"

namespace server {
namespace {

class Socket {
 public:
  // A failed socket() leaves -1 here; connect then fails on it and rawGet reports that, while the
  // destructor skips the close.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void parse(RawAnswer& answer, std::string_view received) {
  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    answer.error = "no complete head in " + std::to_string(received.size()) + " bytes";
    return;
  }
  // The + 2 keeps the line break of the last header line, which the loop below needs to find the
  // end of that line. For "HTTP/1.1 200 OK", "A: b" and a blank line, headEnd is 21, the head has
  // 23 bytes and the body starts at 25.
  answer.head = received.substr(0, headEnd + 2);
  answer.body = received.substr(headEnd + 4);
  std::string_view lines = answer.head;
  const std::size_t statusEnd = lines.find("\r\n");
  const std::string_view statusLine = lines.substr(0, statusEnd);
  // "HTTP/1.1 " takes 9 characters and the status code 3, so 12 is the least that substr(9, 3)
  // needs.
  if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/") {
    answer.error = "bad status line: " + std::string(statusLine);
    return;
  }
  answer.status = std::stoi(std::string(statusLine.substr(9, 3)));
  lines.remove_prefix(statusEnd + 2);
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  // The length is compared as text and must be present. On a mismatch the status, headers and body
  // stay filled in beside the error.
  if (const auto length = answer.header("Content-Length");
      !length || std::to_string(answer.body.size()) != *length) {
    answer.error = "body of " + std::to_string(answer.body.size()) + " bytes, Content-Length " +
                   length.value_or("absent");
  }
}

}  // namespace

std::optional<std::string> RawAnswer::header(std::string_view name) const {
  return test_support::fieldValue(headers, name);
}

RawAnswer rawGet(std::uint16_t port, std::string_view target) {
  RawAnswer answer;
  const Socket socket;
  // A safety net against a server that never answers; no test relies on it.
  const timeval limit{30, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    answer.error = std::string("connect: ") + std::strerror(errno);
    return answer;
  }
  const std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!sendAll(socket.get(), request)) {
    answer.error = std::string("send: ") + std::strerror(errno);
    return answer;
  }
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      answer.error = std::string("recv: ") + std::strerror(errno);
      return answer;
    }
    if (count == 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  parse(answer, received);
  return answer;
}

}  // namespace server
