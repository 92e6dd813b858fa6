// An in-process App on a loopback port, a capture of its console lines, and a raw HTTP client,
// for tests that go over real sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/app.hpp"

namespace test_support {

// Every call of the sink, in order: one entry per line handed over.
class CapturedLines {
 public:
  web::LineSink sink();
  std::vector<std::string> lines() const;
  // Waits (up to a generous limit) until at least `count` lines have arrived; returns them all.
  std::vector<std::string> waitFor(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

class TestServer {
 public:
  // `setup` adds layers and routes before serving starts.
  explicit TestServer(const std::function<void(web::App&)>& setup = {},
                      std::string name = "test-app");
  ~TestServer();

  web::App& app() { return *app_; }
  std::uint16_t port() const { return port_; }
  CapturedLines& output() { return lines_; }

 private:
  CapturedLines lines_;
  std::unique_ptr<web::App> app_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // One answer: the header, then as many body bytes as Content-Length says (none for HEAD and
  // bodiless statuses). Empty when the connection ends first.
  std::string readAnswer(bool head = false);
  // Everything until the server closes the connection.
  std::string readAll();

 private:
  bool fill();
  int socket_ = -1;
  std::string buffered_;
};

// Sends `request` on a new connection and returns the first answer.
std::string roundTrip(std::uint16_t port, std::string_view request, bool head = false);

// The answer with the Date header's value replaced by "*".
std::string withoutDate(std::string answer);

// The status code of an answer, 0 when there is none.
int statusOf(std::string_view answer);

// The body of an answer.
std::string_view bodyOf(std::string_view answer);

}  // namespace test_support
