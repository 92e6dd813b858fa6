// An in-process App on a loopback port and a capture of its console lines, for tests that go
// over real sockets (http_exchange.hpp speaks to it).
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

}  // namespace test_support
