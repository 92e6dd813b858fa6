// The server's request path: each input is written raw to a fresh loopback connection of an
// in-process app, the write side is then shut down, and the answer is read until the server
// closes. The routes answer from the query and headers in the ways the site's handlers do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "fuzz_support.hpp"
#include "web/app.hpp"
#include "web/layers.hpp"

namespace {

// A server that has the whole request and the end of input answers well within this.
constexpr auto kAnswerLimit = std::chrono::seconds(20);

// Every line the app writes is one whole line. Called on connection threads.
void checkConsoleLine(std::string_view line) {
  fuzz::check(!line.empty() && line.find('\n') == line.size() - 1,
              "a console line that is not one line", line);
}

class Server {
 public:
  Server() {
    app_.use(web::accessLog(app_));
    app_.use(web::recover(app_));
    app_.get("/", [](web::Context& ctx) { return ctx.string(200, "q=" + ctx.queryParam("q")); });
    app_.get("/echo", [](web::Context& ctx) {
      ctx.responseHeaders().set("X-Echo", ctx.queryParam("v"));
      return ctx.blob(200, "text/html; charset=UTF-8", ctx.requestHeader("User-Agent"));
    });
    app_.get("/go", [](web::Context& ctx) { return ctx.redirect(302, ctx.queryParam("to")); });
    app_.get("/fail", [](web::Context& ctx) -> web::Result {
      return web::Error::http(403, ctx.queryParam("m"));
    });
    app_.get("/error",
             [](web::Context& ctx) -> web::Result { return web::Error(ctx.queryParam("m")); });
    app_.get("/abort", [](web::Context& ctx) -> web::Result { ctx.abortConnection(); });
    // No route throws: the recovery layer's stack dump takes most of a second under the
    // sanitizers, and would slow every run the fuzzer steers towards it.
    app_.add("POST", "/form", [](web::Context& ctx) { return ctx.noContent(204); });
    if (web::Result failure = app_.listen("127.0.0.1", 0)) fuzz::fail("listen", failure->text());
    port_ = app_.port();
    serving_ = std::thread([this] { app_.serve(); });
  }
  ~Server() {
    app_.shutdown();
    serving_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  web::App app_{web::AppOptions{.name = "fuzz", .banner = false, .out = checkConsoleLine}};
  std::uint16_t port_ = 0;
  std::thread serving_;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Socket connectTo(std::uint16_t port) {
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  fuzz::check(client.get() >= 0, "socket");
  // Closing with a reset leaves no TIME_WAIT behind, so the ports last through long runs.
  const linger abortive{1, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fuzz::check(errno == EINPROGRESS, "connect", std::strerror(errno));
  }
  return client;
}

// Writes `request`, half-closes, and reads until the server closes; both at once, so that
// neither side can fill the other's buffers and stall.
std::string exchange(std::uint16_t port, std::string_view request) {
  Socket client = connectTo(port);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  std::string answer;
  bool writing = true;
  if (request.empty()) {
    ::shutdown(client.get(), SHUT_WR);
    writing = false;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    fuzz::check(left.count() > 0, "the server did not close the connection in time", request);
    pollfd waiting{client.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) < 0) {
      fuzz::check(errno == EINTR, "poll");
      continue;
    }
    if (writing && (waiting.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t sent = ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
      if (sent > 0) request.remove_prefix(static_cast<std::size_t>(sent));
      const bool refused = sent < 0 && errno != EAGAIN && errno != EINTR;
      if (request.empty() || refused) {
        ::shutdown(client.get(), SHUT_WR);
        writing = false;
      }
    }
    if ((waiting.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buffer[16384];
      const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return answer;  // closed, or reset after the server gave up on the request
      }
    }
  }
}

// The status line and headers of the first answer are whole lines, each "Name: value".
void checkAnswer(std::string_view answer) {
  if (answer.empty()) return;
  fuzz::check(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
              "an answer without a status line", answer);
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return;  // cut off by a reset
  const auto lines = fuzz::splitAt(answer.substr(0, headEnd), '\r');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) {
      fuzz::check(line.starts_with('\n'), "a bare CR in the answer head", answer);
      line.remove_prefix(1);
      fuzz::check(line.find(": ") != std::string_view::npos && line.find(": ") > 0,
                  "a header line without a name", answer);
    }
    fuzz::check(line.find('\n') == std::string_view::npos, "a bare LF in the answer head", answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  checkAnswer(exchange(server.port(), fuzz::asText(data, size)));
  return 0;
}
