// What a connection throws, on a real loopback socket: the connection goes, the server stays,
// and the log says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "emulator/label_service.hpp"
#include "emulator/routes.hpp"
#include "emulator/server.hpp"

namespace emulator {
namespace {

using tcp = boost::asio::ip::tcp;

// Everything the server answers to one request on a fresh connection, until it closes.
std::string exchange(std::uint16_t port, std::string_view request) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
  return answer;
}

// A service whose clock fails, so that the token exchange throws inside the routes. The log
// keeps its first line.
class ThrowingRoute : public testing::Test {
 protected:
  ThrowingRoute()
      : service_({.uid = "u", .pass = "p"}, std::chrono::seconds(100), {},
                 []() -> std::chrono::system_clock::time_point {
                   throw std::runtime_error("the clock is gone");
                 }),
        routes_(service_, faults_) {
    const LogSink keepFirstLine = [this](std::string_view line) {
      std::call_once(lineKept_, [&] { firstLine_.set_value(std::string(line)); });
    };
    auto opened = Server::open({.host = "127.0.0.1", .port = 0}, routes_, keepFirstLine);
    if (auto* error = std::get_if<std::string>(&opened)) ADD_FAILURE() << *error;
    server_ = std::get<std::unique_ptr<Server>>(std::move(opened));
    serving_ = std::jthread([this] { server_->run(); });
  }
  ~ThrowingRoute() override {
    server_->stop();
    serving_.join();
  }

  LabelService service_;
  FaultSet faults_;
  Routes routes_;
  std::once_flag lineKept_;
  std::promise<std::string> firstLine_;
  std::unique_ptr<Server> server_;
  std::jthread serving_;
};

TEST_F(ThrowingRoute, TheConnectionClosesAndTheLogSaysWhy) {
  EXPECT_EQ(exchange(server_->port(),
                     "GET /api/get-access-token?userid=u&passwd=p HTTP/1.1\r\nHost: x\r\n\r\n"),
            "");
  std::future<std::string> logged = firstLine_.get_future();
  // The bound only keeps a server that never logs from hanging the suite.
  ASSERT_EQ(logged.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string line = logged.get();
  EXPECT_THAT(line, testing::EndsWith("\n"));
  const boost::json::object fields = boost::json::parse(line).as_object();
  EXPECT_EQ(fields.at("level"), "ERROR");
  EXPECT_EQ(fields.at("message"), "a connection ended on an exception: the clock is gone");
  EXPECT_TRUE(fields.contains("time"));

  // The server goes on serving.
  EXPECT_THAT(exchange(server_->port(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"),
              testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace emulator
