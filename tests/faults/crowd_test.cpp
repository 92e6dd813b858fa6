// The built site under crowds that cost it most: clients that ask for a long list and never
// read it, and one client that keeps more requests waiting on a slow service than there are
// places for them. The site must stay within its memory bound and serve a visitor meanwhile.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/http_exchange.hpp"
#include "support/resident_memory.hpp"
#include "support/site_process.hpp"
#include "support/stalled_reader.hpp"

namespace faults {
namespace {

using namespace std::chrono_literals;
using test_support::FakeReply;
using test_support::FakeService;
using test_support::SiteProcess;
using test_support::StalledReader;

constexpr std::string_view kTokenPath = "/api/get-access-token";
constexpr std::string_view kListPath = "/api/get-label-list";
constexpr std::string_view kListRequest = "GET /list HTTP/1.1\r\nHost: site\r\n\r\n";

// Raises this process's descriptor limit (and its children's) as far as the hard limit lets;
// returns the limit in force.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A list of `count` labels whose names are `nameLength` CJK characters: a page of about
// 1 KiB per label.
std::string longList(int count, int nameLength) {
  std::string name;
  for (int i = 0; i < nameLength; ++i) name += "标";
  std::string body = R"({"rc":"OK","data":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"tp)" + std::to_string(i) + R"(","name":")" + name + R"(","subclass":"s"})";
  }
  return body + "]}";
}

// The site's resident memory, sampled every 20 ms while it lives; the peak.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid)
      : sampler_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const std::size_t now = test_support::residentBytes(std::to_string(pid));
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  std::size_t peak() const { return peak_; }

 private:
  std::atomic<std::size_t> peak_ = 0;
  std::jthread sampler_;
};

// A browser's "GET target" from a loopback address of the caller's choosing, so the site sees
// another client than 127.0.0.1; every byte received.
std::string exchangeFrom(const char* sourceAddress, std::uint16_t port, std::string_view target,
                         std::chrono::seconds patience) {
  return test_support::exchange(
             port,
             "GET " + std::string(target) + " HTTP/1.1\r\nHost: site\r\nConnection: close\r\n\r\n",
             {.limit = patience, .toConnectionEnd = true, .from = sourceAddress})
      .raw;
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// ---- Clients that never read a long list --------------------------------------------------

// What the site may hold above its answer budget (512 MiB by default) under this crowd: its
// threads, buffers and malloc's arenas. The test prints the peak it measured.
constexpr std::size_t kBudgetBytes = std::size_t{512} << 20;
constexpr std::size_t kOverheadBytes = std::size_t{224} << 20;

struct Crowd {
  int nonReaders;
  // Views get room in the order they came, and the answers that sent nothing are closed to
  // make room once they have stalled for 10 s: about 86 of these pages fit in the budget per
  // round. A visitor behind 100 of them gets room in the first round, 10 s after the first
  // pages stalled; behind 150 in the first or the second, as the rounds fall; behind 300 only
  // in the fourth, after its 30 s wait has ended, and it gets the error page.
  bool visitorGetsTheList;
};

class NonReaders : public testing::TestWithParam<Crowd> {};

// Each view takes its room before it asks the service, so whatever the number of clients that
// never read, the views hold at most the budget; the rest wait holding nothing, or are refused.
TEST_P(NonReaders, KeepTheSiteWithinItsBudgetAndAVisitorGetsItsTurn) {
  if (test_support::kInstrumented) GTEST_SKIP() << "resident memory says nothing under sanitizers";
  const auto [nonReaders, visitorGetsTheList] = GetParam();
  constexpr int kLaterViews = 150;
  ASSERT_GE(raiseDescriptorLimit(), static_cast<rlim_t>(2 * (nonReaders + kLaterViews) + 100));

  FakeService service;
  service.reply(std::string(kTokenPath),
                FakeReply::json(R"({"rc":"OK","token":"t0k3n","expirt":7200})"));
  service.reply(std::string(kListPath), FakeReply::json(longList(6000, 200)));
  SiteProcess site({service.baseUrl(), "crowd-user", "crowd-pass"});
  const PeakMemory memory(site.pid());

  std::vector<std::unique_ptr<StalledReader>> stalled;
  for (int i = 0; i < nonReaders; ++i) {
    stalled.push_back(std::make_unique<StalledReader>(site.port(), kListRequest));
    ASSERT_TRUE(stalled.back()->sent());
  }
  // The visitor came before the later views and reads: it gets its answer, the list when its
  // turn comes within its wait.
  const auto asked = std::chrono::steady_clock::now();
  std::jthread visitor([&, visitorGetsTheList = visitorGetsTheList] {
    const std::string answer = exchangeFrom("127.0.0.1", site.port(), "/list", 120s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 2000);
    if (visitorGetsTheList) {
      EXPECT_NE(answer.find("tp5999"), std::string::npos)
          << "no whole list: " << answer.substr(0, 2000);
    }
    std::cout << "visitor served after " << millisecondsSince(asked) << " ms" << std::endl;
  });
  for (int i = 0; i < kLaterViews; ++i) {
    stalled.push_back(std::make_unique<StalledReader>(site.port(), kListRequest));
    ASSERT_TRUE(stalled.back()->sent());
  }
  visitor.join();
  // Two rounds of the stall rule with everyone still holding on.
  std::this_thread::sleep_for(25s);

  const std::string styleSheet = exchangeFrom("127.0.0.1", site.port(), "/style.css", 30s);
  EXPECT_TRUE(styleSheet.starts_with("HTTP/1.1 200 OK\r\n")) << styleSheet.substr(0, 200);
  const std::size_t peakMiB = memory.peak() >> 20;
  std::cout << "peak resident memory " << peakMiB << " MiB\n";
  EXPECT_LT(memory.peak(), kBudgetBytes + kOverheadBytes) << "peak " << peakMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Crowds, NonReaders,
                         testing::Values(Crowd{100, true}, Crowd{150, false}, Crowd{300, false}),
                         [](const testing::TestParamInfo<Crowd>& info) {
                           return std::to_string(info.param.nonReaders) + "Connections";
                         });

// ---- One client with more requests than the service has places -------------------------

// 1,100 connections of one client, each with two list requests pipelined, while the service
// answers in 10 s: its requests hold every place and fill the line for minutes. A visitor
// from another address waits for one place to come free, not for all of that client's
// requests, so its page comes within the reply limit instead of the error "more than 256
// requests under way".
TEST(GreedyClient, AVisitorFromAnotherAddressIsServedWithinTheReplyLimit) {
  constexpr int kGreedyConnections = 1100;
  ASSERT_GE(raiseDescriptorLimit(), static_cast<rlim_t>(3 * kGreedyConnections));

  FakeService service;
  service.reply(std::string(kTokenPath),
                FakeReply::json(R"({"rc":"OK","token":"t0k3n","expirt":7200})"));
  FakeReply slowList =
      FakeReply::json(R"({"rc":"OK","data":[{"id":"only","name":"n","subclass":"s"}]})");
  slowList.delay = 10s;
  service.reply(std::string(kListPath), slowList);
  SiteProcess site({service.baseUrl(), "crowd-user", "crowd-pass"});

  const auto started = std::chrono::steady_clock::now();
  const std::string twoLists = std::string(kListRequest) + std::string(kListRequest);
  std::vector<std::unique_ptr<StalledReader>> greedy;
  for (int i = 0; i < kGreedyConnections; ++i) {
    greedy.push_back(std::make_unique<StalledReader>(site.port(), twoLists));
    ASSERT_TRUE(greedy.back()->sent());
  }
  // Every place is taken before the visitor comes.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (service.requests(std::string(kListPath)).size() < 256 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(service.requests(std::string(kListPath)).size(), 256u);
  std::cout << "every place taken after " << millisecondsSince(started) << " ms" << std::endl;

  const auto asked = std::chrono::steady_clock::now();
  const std::string page = exchangeFrom("127.0.0.2", site.port(), "/", 120s);
  std::cout << "visitor served after " << millisecondsSince(asked) << " ms" << std::endl;
  EXPECT_EQ(page.find("requests under way"), std::string::npos) << page.substr(0, 2000);
  EXPECT_NE(page.find("only"), std::string::npos) << page.substr(0, 2000);
}

}  // namespace
}  // namespace faults
