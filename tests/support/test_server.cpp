/*
 * Runs an App on a thread of its own and collects its output lines under a mutex, so that a test
 * can wait for them.
 */
#include "support/test_server.hpp"

#include <stdexcept>

#include "support/http_exchange.hpp"

namespace test_support {

web::LineSink CapturedLines::sink() {
  return [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    arrived_.notify_all();
  };
}

std::vector<std::string> CapturedLines::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturedLines::waitFor(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // On timeout this returns whatever has arrived, possibly fewer than `count`.
  arrived_.wait_for(lock, kPatience, [&] { return lines_.size() >= count; });
  return lines_;
}

TestServer::TestServer(const std::function<void(web::App&)>& setup, std::string name) {
  web::AppOptions options;
  options.name = std::move(name);
  options.banner = false;
  options.out = lines_.sink();
  app_ = std::make_unique<web::App>(std::move(options));
  if (setup) setup(*app_);
  // Listening before the thread starts makes the port chosen for 0 known when the constructor
  // returns.
  if (web::Result failure = app_->listen("", 0)) throw std::runtime_error(failure->text());
  port_ = app_->port();
  serving_ = std::thread([this] { app_->serve(); });
}

TestServer::~TestServer() {
  // The thread must end before the App it uses is destroyed.
  app_->shutdown();
  serving_.join();
  app_.reset();
}

}  // namespace test_support
