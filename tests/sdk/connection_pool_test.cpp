// What the client keeps open towards the service, and how many requests it lets run at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http_client.hpp"
#include "support/fake_service.hpp"

namespace sdk {
namespace {

using test_support::FakeReply;
using namespace std::chrono_literals;

// Connections from this machine to `port` that are still open, as the kernel lists them
// (IPv4 loopback; the fake service listens there).
int openConnectionsTo(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int open = 0;
  while (std::getline(table, line)) {
    // "  0: 0100007F:A1B2 0100007F:1F90 01 ...": local, remote, state (01 = established)
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto remotePort = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    open += remotePort == port && state == "01";
  }
  return open;
}

// Runs `count` requests at once and waits for all of them.
std::vector<std::pair<HttpReply, Err>> concurrently(HttpClient& client, const std::string& url,
                                                    int count) {
  std::vector<std::future<std::pair<HttpReply, Err>>> pending;
  for (int i = 0; i < count; ++i) {
    pending.push_back(std::async(std::launch::async, [&] { return client.get(url); }));
    std::this_thread::sleep_for(10ms);  // in this order
  }
  std::vector<std::pair<HttpReply, Err>> results;
  for (auto& result : pending) results.push_back(result.get());
  return results;
}

class ConnectionPoolTest : public testing::Test {
 protected:
  ConnectionPoolTest() {
    FakeReply slow = FakeReply::json("{}");
    slow.delay = 300ms;
    service.reply("/slow", slow);
  }

  std::string url() const { return service.baseUrl() + "/slow"; }
  std::uint16_t port() const {
    const std::string base = service.baseUrl();
    return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }

  test_support::FakeService service;
};

TEST_F(ConnectionPoolTest, IdleConnectionsCloseAfterTheLimitWithoutAnotherRequest) {
  CurlHttpClient client(HttpSettings{}, HttpLimits{.idleConnection = 1s});
  for (const auto& [reply, err] : concurrently(client, url(), 4)) ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(openConnectionsTo(port()), 4);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(openConnectionsTo(port()), 0);
}

TEST_F(ConnectionPoolTest, KeepsAtMostTheIdleLimitOfHandles) {
  CurlHttpClient client(HttpSettings{}, HttpLimits{.maxIdleHandles = 2});
  for (const auto& [reply, err] : concurrently(client, url(), 6)) ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(openConnectionsTo(port()), 2);
  // The kept ones are reused: no new connection for the next request.
  const std::size_t accepted = service.connectionsAccepted();
  ASSERT_FALSE(client.get(url()).second);
  EXPECT_EQ(service.connectionsAccepted(), accepted);
}

TEST_F(ConnectionPoolTest, RequestsBeyondTheBoundWaitForAPlaceThenFail) {
  // One request at a time, each taking 0.3 s: the second waits for the first and goes; the
  // third would have to wait longer than 0.5 s, and fails.
  CurlHttpClient client(HttpSettings{}, HttpLimits{.maxInFlight = 1, .inFlightWait = 500ms});
  const auto results = concurrently(client, url(), 3);
  int served = 0;
  for (const auto& [reply, err] : results) {
    if (!err) {
      ++served;
      continue;
    }
    EXPECT_EQ(err->text, "Get \"" + url() + "\": more than 1 requests under way for 500 ms");
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(service.requests("/slow").size(), 2u);
}

}  // namespace
}  // namespace sdk
