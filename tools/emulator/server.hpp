// The emulator's HTTP/1.1 server, plain or over TLS, on Beast and Asio. It hands each request
// to the routes and delivers the answer as they say: whole, cut off, or not at all. Beast and
// Asio stay inside server.cpp, the one slow file to compile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "emulator/routes.hpp"

namespace emulator {

struct TlsFiles {
  std::string certificate;  // PEM, the server's certificate first, then any intermediates
  std::string key;          // PEM private key of that certificate
};

struct ServerSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9011;
  std::optional<TlsFiles> tls{};  // set: HTTPS only
};

// Takes each request-log line.
using LogSink = std::function<void(std::string_view line)>;

class Server {
 public:
  // Opens the listener (and reads the certificate and key). An error text says what failed.
  // The routes must outlive the server.
  static std::variant<std::unique_ptr<Server>, std::string> open(const ServerSettings& settings,
                                                                 const Routes& routes, LogSink log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:9011", "https://[::1]:9443".
  std::string baseUrl() const;

  // Serves until stop(), on one thread per core, each with an I/O context of its own; returns
  // then.
  void run();
  // Thread-safe; open connections are dropped.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The one answer of a routes object as it goes on the wire: the status line and the head.
// Content-Length always counts the whole body, even when less of it is sent.
std::string answerHead(const Answer& answer, bool keepAlive);

// Whether a peer's address is a loopback one (IPv4-mapped IPv6 included). `host` is numeric.
bool isLoopbackHost(std::string_view host);

}  // namespace emulator
