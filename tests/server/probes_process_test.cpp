// The built site under attack, with its operations listener on: the probes are answered
// whatever one client holds on the listener, liveness says alive while the process is out of
// descriptors (readiness says why it is not ready), and the listener does not spin meanwhile.
// The figures of a run are printed, for the threat model; the assertions keep a wide margin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_exchange.hpp"
#include "support/resident_memory.hpp"
#include "support/site_process.hpp"

namespace server {
namespace {

using std::chrono::milliseconds;
using test_support::Answer;
using test_support::UniqueFd;
using Clock = std::chrono::steady_clock;

// The bar is 1 s (the pods' liveness probe gives up after 2 s); a probe answered within this
// wider limit is counted as answered, so that a loaded machine under a sanitizer passes, while
// a probe kept waiting behind the attack is not answered at all in that time.
constexpr milliseconds kProbeLimit{5000};

template <typename Condition>
bool eventually(Condition condition, milliseconds limit = milliseconds(30000)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A connection to 127.0.0.1:port, or none when it could not be made.
UniqueFd connectTo(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket.get() < 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return socket;
}

// Connections to 127.0.0.1:port that send nothing, kept at `count` by a thread of their own:
// each one the server closes is opened again at once.
class SilentClients {
 public:
  SilentClients(std::uint16_t port, std::size_t count)
      : port_(port), count_(count), thread_([this](std::stop_token stop) { run(stop); }) {}

  std::size_t opened() const { return opened_.load(); }

 private:
  void run(const std::stop_token& stop) {
    std::vector<UniqueFd> sockets(count_);
    while (!stop.stop_requested()) {
      for (UniqueFd& socket : sockets) {
        if (socket.get() >= 0) continue;
        socket = connectTo(port_);
        if (socket.get() >= 0) ++opened_;
      }
      std::vector<pollfd> waiting;
      for (const UniqueFd& socket : sockets) waiting.push_back({socket.get(), POLLIN, 0});
      if (::poll(waiting.data(), waiting.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        char scratch[512];
        if (waiting[i].revents != 0 && ::recv(sockets[i].get(), scratch, sizeof scratch, 0) <= 0) {
          sockets[i].reset();
        }
      }
    }
  }

  const std::uint16_t port_;
  const std::size_t count_;
  std::atomic<std::size_t> opened_{0};
  std::jthread thread_;
};

// User and system time of a process, from /proc/PID/stat.
milliseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int number = 3; number < 14; ++number) fields >> field;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

long long millisecondsOf(Clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

// The site in its public deployment (the service is never asked: no page needs it here), its
// operations listener on a loopback port.
test_support::SiteSettings operationsSite() {
  return {.publicHost = "http://127.0.0.1:9",
          .uid = "uid",
          .pass = "pass",
          .environment = {"PLINQO_METRICS_ADDRESS=127.0.0.1:0"}};
}

Answer probe(std::uint16_t port, std::string_view path) {
  return test_support::exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n",
                                {.limit = kProbeLimit});
}

TEST(ProbesUnderAttack, ASilentClientHoldingSixtyFourConnectionsKeepsNoProbeWaiting) {
  test_support::SiteProcess site(operationsSite());
  SilentClients silent(site.operationsPort(), 64);
  ASSERT_TRUE(eventually([&] { return silent.opened() >= 64; }));
  for (int round = 0; round < 10; ++round) {
    const Answer live = probe(site.operationsPort(), "/healthz");
    EXPECT_EQ(live.status, 200) << "probe " << round << ": " << live.error;
    EXPECT_EQ(live.body, "ok\n");
    std::cout << "probe " << round << (live.status == 0 ? " unanswered after " : " answered in ")
              << millisecondsOf(live.elapsed)
              << " ms; silent connections made so far: " << silent.opened() << "\n";
  }
}

// The process's descriptors used up by idle connections to the site, as the site's own
// accept loop takes them: its soft limit lowered to 256, 300 connections made.
class OutOfDescriptors : public testing::Test {
 protected:
  static constexpr rlim_t kLimit = 256;
  static constexpr int kIdleConnections = 300;

  void SetUp() override {
    // The sanitizers' runtime checks a pointer's memory through a pipe of its own, so in a process
    // without descriptors it reports valid objects as invalid.
    if (test_support::kInstrumented) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    rlimit limit{};
    ASSERT_EQ(::prlimit(site_.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = kLimit;
    ASSERT_EQ(::prlimit(site_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    // Opened before the descriptors run out, and kept alive.
    earlier_ = std::make_unique<test_support::HttpConnection>(site_.port());
    earlier_->send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(earlier_->readAnswer().status, 200);
    for (int i = 0; i < kIdleConnections; ++i) {
      idle_.push_back(connectTo(site_.port()));
      ASSERT_GE(idle_.back().get(), 0);
    }
    site_.awaitOutputLine("accept4: Too many open files; retrying in");
    ASSERT_TRUE(eventually([&] { return site_.openDescriptors() >= kLimit; }));
  }

  test_support::SiteProcess site_{operationsSite()};
  std::unique_ptr<test_support::HttpConnection> earlier_;
  std::vector<UniqueFd> idle_;
};

TEST_F(OutOfDescriptors, LivenessSaysAliveReadinessSaysWhyAndTheSiteServesOn) {
  for (int round = 0; round < 3; ++round) {
    const Answer live = probe(site_.operationsPort(), "/healthz");
    EXPECT_EQ(live.status, 200) << "probe " << round << ": " << live.error;
    EXPECT_EQ(live.body, "ok\n");
    std::cout << "/healthz " << round << (live.status == 0 ? " unanswered after " : " answered in ")
              << millisecondsOf(live.elapsed) << " ms with " << site_.openDescriptors()
              << " descriptors open\n";
  }
  const Answer ready = probe(site_.operationsPort(), "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.error;
  EXPECT_EQ(ready.body, "not ready: new connections wait: accept4: Too many open files\n");
  earlier_->send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(earlier_->readAnswer().status, 200);
}

TEST_F(OutOfDescriptors, TheListenerPausesInsteadOfSpinningWhileClientsWait) {
  // Clients of the listener wait while it has no descriptor to accept them with.
  SilentClients silent(site_.operationsPort(), 4);
  ASSERT_TRUE(eventually([&] { return silent.opened() >= 4; }));
  const milliseconds window{3000};
  const milliseconds before = cpuTime(site_.pid());
  std::this_thread::sleep_for(window);
  const milliseconds spent = cpuTime(site_.pid()) - before;
  std::cout << "CPU time in " << window.count() << " ms: " << spent.count() << " ms\n";
  // A loop that retries at once takes a whole core; one that pauses, next to nothing.
  EXPECT_LT(spent, window / 3);
}

}  // namespace
}  // namespace server
