// Threads against one record and one client: token exchanges serialised, label requests not,
// connections reused across threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http_client.hpp"
#include "sdk/plinqo.hpp"
#include "sdk/request_places.hpp"
#include "support/fake_service.hpp"
#include "support/third_app_access.hpp"

namespace sdk {
namespace {

using test_support::FakeReply;
using Access = ThirdAppTestAccess;

constexpr const char* kTokenPath = "/api/get-access-token";
constexpr const char* kListPath = "/api/get-label-list";

// Starts `count` threads that run `body(index)` as close to the same moment as possible.
template <class Body>
void runTogether(int count, Body body) {
  std::latch start(count);
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
}

template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(TokenConcurrencyTest, ThirtyTwoCallersOnAColdRecordShareOneExchange) {
  test_support::FakeService service;
  FakeReply slowGrant = FakeReply::json(R"({"rc":"OK","token":"shared","expirt":7200})");
  slowGrant.delay = std::chrono::milliseconds(300);  // callers pile up behind the exchange
  service.reply(kTokenPath, slowGrant);
  service.reply(kListPath, FakeReply::json(R"({"rc":"OK","data":[{"id":"1"}]})"));
  auto app = NewThirdApp(service.baseUrl(), "uid", "pass");

  constexpr int kCallers = 32;
  std::vector<std::optional<std::vector<TpInfo>>> lists(kCallers);
  std::vector<Err> errors(kCallers);
  runTogether(kCallers, [&](int i) { std::tie(lists[i], errors[i]) = app->GetList("s"); });

  EXPECT_EQ(service.requests(kTokenPath).size(), 1u);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_FALSE(errors[i]) << errors[i]->text;
    EXPECT_TRUE(lists[i].has_value());
  }
  const auto listRequests = service.requests(kListPath);
  ASSERT_EQ(listRequests.size(), static_cast<size_t>(kCallers));
  for (const auto& request : listRequests) EXPECT_EQ(request.queryParameter("token"), "shared");
}

TEST(TokenConcurrencyTest, CallersWaitingOnAFailedExchangeTryTheirOwn) {
  test_support::FakeService service;
  FakeReply slowFailure = FakeReply::json(R"({"rc":"BUSY","errmsg":"try later"})");
  slowFailure.delay = std::chrono::milliseconds(300);
  service.enqueue(kTokenPath, slowFailure);
  service.reply(kTokenPath, FakeReply::json(R"({"rc":"OK","token":"second","expirt":7200})"));
  auto app = NewThirdApp(service.baseUrl(), "uid", "pass");

  constexpr int kCallers = 8;
  std::vector<std::pair<std::string, Err>> results(kCallers);
  runTogether(kCallers, [&](int i) { results[i] = app->GetEditUrl("s", "1"); });

  // Whatever the order: the first exchange fails for its caller, the next succeeds for all.
  EXPECT_EQ(service.requests(kTokenPath).size(), 2u);
  int failures = 0;
  for (const auto& [url, err] : results) {
    if (err) {
      ++failures;
      EXPECT_EQ(err->text, "try later");
      EXPECT_EQ(url, "");
    } else {
      EXPECT_THAT(url, testing::EndsWith("&token=second"));
    }
  }
  EXPECT_EQ(failures, 1);
}

TEST(LabelConcurrencyTest, LabelRequestsDoNotHoldTheTokenLock) {
  auto service = std::make_unique<test_support::FakeService>();
  FakeReply never = FakeReply::json(R"({"rc":"OK"})");
  never.delay = std::chrono::hours(1);
  service->reply(kListPath, never);
  auto app = NewThirdApp(service->baseUrl(), "uid", "pass");
  Access::setCache(*app, "tok", unixSecondsNow() + 3600);

  std::atomic<bool> listReturned = false;
  std::jthread lister([&] {
    app->GetList("s");
    listReturned = true;
  });
  ASSERT_TRUE(eventually([&] { return !service->requests(kListPath).empty(); }));

  // The list request hangs; the token step must still answer at once.
  auto [url, err] = app->GetEditUrl("s", "1");
  EXPECT_FALSE(err);
  EXPECT_FALSE(listReturned);
  service.reset();  // closes the hanging connection, so the lister returns
}

TEST(ConnectionReuseTest, SequentialRequestsOfSeveralThreadsReuseConnections) {
  test_support::FakeService service;
  service.reply("/x", FakeReply::json("ok"));
  CurlHttpClient client{HttpSettings{}};

  constexpr int kThreads = 4;
  constexpr int kRequestsEach = 40;
  std::atomic<int> failures = 0;
  runTogether(kThreads, [&](int) {
    for (int i = 0; i < kRequestsEach; ++i) {
      auto [reply, err] = client.get(service.baseUrl() + "/x");
      if (err || reply.body != "ok") ++failures;
    }
  });

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(service.requests().size(), static_cast<size_t>(kThreads * kRequestsEach));
  EXPECT_LE(service.connectionsAccepted(), static_cast<size_t>(kThreads));
}

TEST(ConnectionReuseTest, SharedClientReusesConnectionsAcrossRecordsOperations) {
  test_support::FakeService service;
  service.reply(kTokenPath, FakeReply::json(R"({"rc":"OK","token":"t","expirt":7200})"));
  service.reply(kListPath, FakeReply::json(R"({"rc":"OK","data":[]})"));
  auto app = NewThirdApp(service.baseUrl(), "uid", "pass");

  constexpr int kThreads = 3;
  runTogether(kThreads, [&](int) {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(app->GetList("s").second);
  });
  EXPECT_LE(service.connectionsAccepted(), static_cast<size_t>(kThreads));
}

// ---- Places for requests under way: first come, first served -----------------------------

TEST(RequestPlacesTest, PlacesGoInTheOrderTheRequestsCame) {
  using namespace std::chrono_literals;
  RequestPlaces places(1);
  std::optional<RequestPlaces::Place> first = places.take(RequestPlaces::Clock::now());
  ASSERT_TRUE(first);

  std::mutex orderMutex;
  std::vector<char> order;
  std::vector<std::jthread> waiters;
  auto queue = [&](char name, std::chrono::milliseconds patience) {
    const std::size_t before = places.waiting();
    waiters.emplace_back([&, name, patience] {
      auto place = places.take(RequestPlaces::Clock::now() + patience);
      const std::scoped_lock lock(orderMutex);
      order.push_back(place ? name : static_cast<char>(name - 'A' + 'a'));
    });
    ASSERT_TRUE(eventually([&] { return places.waiting() == before + 1; }));
  };
  queue('A', 10s);
  queue('B', 10s);
  queue('C', 50ms);  // gives up; its turn passes to the next in line
  queue('D', 10s);
  ASSERT_TRUE(eventually([&] { return places.waiting() == 3; }));
  first.reset();
  waiters.clear();
  EXPECT_THAT(order, testing::ElementsAre('c', 'A', 'B', 'D'));
  EXPECT_TRUE(places.take(RequestPlaces::Clock::now())) << "the place came back at the end";
}

// Each place given back goes to the next client in the round, whoever has more requests in line.
TEST(RequestPlacesTest, PlacesGoRoundTheWaitingClientsInTurn) {
  using namespace std::chrono_literals;
  RequestPlaces places(1);
  std::optional<RequestPlaces::Place> first = places.take(RequestPlaces::Clock::now(), "g");
  ASSERT_TRUE(first);

  std::mutex orderMutex;
  std::vector<std::string> order;
  std::vector<std::jthread> waiters;
  auto queue = [&](std::string client, std::string name) {
    const std::size_t before = places.waiting();
    waiters.emplace_back([&, client, name] {
      // The place goes back as the thread ends, to the next in turn.
      auto place = places.take(RequestPlaces::Clock::now() + 20s, client);
      const std::scoped_lock lock(orderMutex);
      order.push_back(place ? name : "(none for " + name + ")");
    });
    ASSERT_TRUE(eventually([&] { return places.waiting() == before + 1; }));
  };
  for (const char* name : {"g1", "g2", "g3", "g4"}) queue("greedy", name);
  queue("visitor", "v1");
  queue("another", "a1");
  queue("visitor", "v2");
  first.reset();
  waiters.clear();
  EXPECT_THAT(order, testing::ElementsAre("g1", "v1", "a1", "g2", "v2", "g3", "g4"));
  EXPECT_EQ(places.waiting(), 0u);
  EXPECT_TRUE(places.take(RequestPlaces::Clock::now(), "g")) << "the place came back at the end";
}

// A client that gives up leaves the round; the others keep their turns.
TEST(RequestPlacesTest, AClientWhoseRequestsGiveUpLeavesTheRound) {
  using namespace std::chrono_literals;
  RequestPlaces places(1);
  std::optional<RequestPlaces::Place> first = places.take(RequestPlaces::Clock::now());
  ASSERT_TRUE(first);
  EXPECT_FALSE(places.take(RequestPlaces::Clock::now() + 20ms, "impatient"));
  EXPECT_EQ(places.waiting(), 0u);
  std::jthread patient([&] { EXPECT_TRUE(places.take(RequestPlaces::Clock::now() + 20s, "p")); });
  ASSERT_TRUE(eventually([&] { return places.waiting() == 1; }));
  first.reset();
  patient.join();
  EXPECT_EQ(places.counts().refusals, 1u);
  EXPECT_EQ(places.counts().taken, 0u);
}

// The client a request is made for is the innermost scope's, on the thread that makes it.
TEST(OnBehalfOfTest, NamesTheInnermostScopesClientOnItsThreadOnly) {
  EXPECT_EQ(OnBehalfOf::current(), "");
  {
    const OnBehalfOf outer("192.0.2.1");
    {
      const OnBehalfOf inner("192.0.2.2");
      EXPECT_EQ(OnBehalfOf::current(), "192.0.2.2");
      std::jthread([] { EXPECT_EQ(OnBehalfOf::current(), ""); }).join();
    }
    EXPECT_EQ(OnBehalfOf::current(), "192.0.2.1");
  }
  EXPECT_EQ(OnBehalfOf::current(), "");
}

// One client keeps far more requests under way than there are places; a visitor who comes
// later still gets its turn, within the wait, instead of losing every freed place to it.
TEST(RequestPlacesTest, AVisitorBehindAGreedyClientGetsItsTurn) {
  using namespace std::chrono_literals;
  test_support::FakeService service;
  FakeReply slow = FakeReply::json("{}");
  slow.delay = 100ms;
  service.reply("/slow", slow);
  CurlHttpClient client(HttpSettings{}, HttpLimits{.maxInFlight = 2, .inFlightWait = 3s});

  std::atomic<bool> visitorDone = false;
  std::atomic<int> greedyFailures = 0;
  std::vector<std::jthread> greedy;
  for (int i = 0; i < 12; ++i) {
    greedy.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + 6s;
      while (!visitorDone && std::chrono::steady_clock::now() < until) {
        if (client.get(service.baseUrl() + "/slow?greedy").second) ++greedyFailures;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return client.state().waiting >= 8; }));
  const auto asked = std::chrono::steady_clock::now();
  const auto [reply, err] = client.get(service.baseUrl() + "/slow?visitor");
  visitorDone = true;
  EXPECT_FALSE(err) << err->text;
  // At most the twelve greedy requests are ahead: six turns of two places, 100 ms each.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

}  // namespace
}  // namespace sdk
