// An App that serves connections over memory (MemoryStream) on the calling thread: the request
// loop of every accepted socket, without sockets, threads or waiting.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/memory_stream.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"

namespace test_support {

class InMemoryServer {
 public:
  // `setup` adds layers and routes, as for TestServer.
  explicit InMemoryServer(const std::function<void(web::App&)>& setup = {},
                          std::string name = "memory") {
    app_ = std::make_unique<web::App>(
        web::AppOptions{.name = std::move(name), .banner = false, .out = lines_.sink()});
    if (setup) setup(*app_);
  }

  // Serves `stream` as a connection from `peerHost`, to its end.
  void serve(MemoryStream& stream, std::string_view peerHost = "192.0.2.7") {
    app_->serveConnection(stream, peerHost);
  }
  // Serves one connection that sends `input`; what the server sent back.
  std::string exchange(std::string_view input, std::string_view peerHost = "192.0.2.7") {
    MemoryStream stream(input);
    serve(stream, peerHost);
    return stream.sent();
  }

  web::App& app() { return *app_; }
  CapturedLines& output() { return lines_; }

 private:
  CapturedLines lines_;
  std::unique_ptr<web::App> app_;
};

}  // namespace test_support
