// The answer budget: what fits and what always goes, kept buffers, stalled readers held to the
// budget; and when answers wait for room, the waiting room's bound, the stalled answers closed
// to make room (and none while nobody waits), and what a view still holds while its page goes
// out to a reader that never reads.
#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_exchange.hpp"
#include "support/resident_memory.hpp"
#include "support/stalled_reader.hpp"
#include "support/test_server.hpp"
#include "web/answer_budget.hpp"
#include "web/app.hpp"
#include "web/error.hpp"
#include "web/renderer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using web::AnswerBudget;

using test_support::kInstrumented;
using test_support::residentBytes;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(AnswerBudget, TakesWhatFitsAndAlwaysSmallAnswers) {
  web::AnswerBudget budget(1 << 20);
  auto first = budget.tryTake(768 * 1024);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.tryTake(512 * 1024));
  EXPECT_TRUE(budget.tryTake(web::AnswerBudget::kAlwaysAllowed));
  EXPECT_EQ(budget.held(), 768u * 1024);
  first.reset();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.tryTake(4 << 20)) << "alone, any answer may go";
}

TEST(AnswerBudget, AWaitingAnswerGoesOnceRoomIsMadeAndGivesUpAtItsDeadline) {
  using std::chrono::steady_clock;
  web::AnswerBudget budget(1 << 20);
  auto held = budget.tryTake(1 << 20);
  EXPECT_FALSE(budget.take(512 * 1024, steady_clock::now() + std::chrono::milliseconds(50)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.reset();
  });
  EXPECT_TRUE(budget.take(512 * 1024, steady_clock::now() + std::chrono::seconds(10)));
  releaser.join();
}

TEST(AnswerBudget, KeptBuffersTakeAtMostAQuarterAndCountAsHeld) {
  web::AnswerBudget budget(1 << 20);
  auto kept = budget.tryKeep(200 * 1024);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(budget.tryKeep(100 * 1024)) << "kept buffers would pass a quarter of the budget";
  EXPECT_EQ(budget.held(), 200u * 1024);
  EXPECT_FALSE(budget.tryTake(900 * 1024)) << "a kept buffer leaves less room for answers";
  kept.reset();
  EXPECT_EQ(budget.held(), 0u);
  auto answer = budget.tryTake(900 * 1024);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(budget.tryKeep(200 * 1024)) << "answers being sent come first";
}

// Pages of a fixed size, as a list of many labels would be.
class PlainPages final : public web::Renderer {
 public:
  explicit PlainPages(std::size_t size) : size_(size) {}
  web::Result Render(std::string& out, std::string_view, const std::any&,
                     web::Context&) const override {
    out.append(size_, 'x');
    return std::nullopt;
  }

 private:
  std::size_t size_;
};

TEST(AnswerBudget, StalledReadersHoldAtMostTheBudgetAndSmallAnswersStillGo) {
  constexpr std::size_t kPage = 8 << 20;
  constexpr std::size_t kBudget = 32 << 20;
  test_support::CapturedLines lines;
  web::App app(web::AppOptions{.name = "budget",
                               .banner = false,
                               .out = lines.sink(),
                               .answerBudgetBytes = kBudget,
                               .answerBudgetWait = std::chrono::milliseconds(300)});
  app.setRenderer(std::make_unique<PlainPages>(kPage));
  app.get("/list", [](web::Context& ctx) { return ctx.render(200, "list.html", {}); });
  app.get("/style.css", [](web::Context& ctx) { return ctx.string(200, "body{}"); });
  ASSERT_FALSE(app.listen("", 0));
  std::thread serving([&] { app.serve(); });

  const std::size_t before = residentBytes();
  std::vector<std::unique_ptr<test_support::StalledReader>> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<test_support::StalledReader>(
        app.port(), "GET /list HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Those that found room are stuck sending; the others gave up after the wait.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(app.answerBudget().held(), kBudget);
  if (!kInstrumented) {
    EXPECT_LT(residentBytes(), before + kBudget + (24 << 20));
  }
  EXPECT_EQ(test_support::exchange(app.port(), "GET /style.css HTTP/1.1\r\nHost: h\r\n\r\n").body,
            "body{}");
  EXPECT_EQ(test_support::exchange(app.port(), "GET /list HTTP/1.1\r\nHost: h\r\n\r\n").status,
            503);

  readers.clear();  // their answers fail to send, and the budget is free again
  const test_support::Answer page =
      test_support::exchange(app.port(), "GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(page.body.size(), kPage);
  app.shutdown();
  serving.join();
}

// A connection as the budget sees it: closing only marks it (and when), the test gives its
// share back.
struct FakeConnection final : AnswerBudget::Closable {
  void closeToMakeRoom() override {
    closedAt = Clock::now();
    closed = true;
  }
  std::atomic<bool> closed = false;
  std::atomic<Clock::time_point> closedAt{};
};

TEST(AnswerBudgetWaiting, APageFindingTheWaitingRoomFullIsRefusedAtOnce) {
  AnswerBudget budget(1 << 20);
  std::optional<AnswerBudget::Hold> full = budget.tryTake(1 << 20);
  ASSERT_TRUE(full);
  std::thread first([&] { EXPECT_TRUE(budget.take(200 * 1024, Clock::now() + 10s)); });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 200 * 1024; }));

  const auto asked = Clock::now();
  EXPECT_FALSE(budget.take(200 * 1024, Clock::now() + 10s))
      << "two such pages would pass the waiting room, a quarter of the budget";
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_TRUE(budget.take(32 * 1024, Clock::now() + 10s)) << "small answers always go";

  full.reset();
  first.join();
  EXPECT_EQ(budget.waiting(), 0u);
}

// Room goes to the waiting answers in the order they came: a later one that would fit waits
// its turn. Room taken ahead of a page waits in the same line but outside the waiting room, as
// it holds nothing meanwhile.
TEST(AnswerBudgetWaiting, AnswersGetRoomInTheOrderTheyCameAndReservationsWaitOutsideTheRoom) {
  AnswerBudget budget(1000 * 1024);
  std::optional<AnswerBudget::Hold> sending = budget.tryTake(700 * 1024);
  ASSERT_TRUE(sending);

  std::mutex namesMutex;
  std::vector<std::string> admitted;
  std::vector<std::jthread> waiters;
  auto wait = [&](std::string name, std::size_t bytes, bool reservation) {
    const std::size_t before = budget.state().waiting;
    waiters.emplace_back([&, name, bytes, reservation] {
      auto hold = reservation ? budget.reserve([bytes] { return bytes; }, Clock::now() + 20s)
                              : budget.take(bytes, Clock::now() + 20s);
      const std::scoped_lock lock(namesMutex);
      admitted.push_back(hold ? name : "(none for " + name + ")");
    });
    ASSERT_TRUE(eventually([&] { return budget.state().waiting == before + 1; }))
        << name << " did not wait in line";
  };
  wait("page", 600 * 1024, false);
  wait("view that would fit now", 300 * 1024, true);
  // Past the waiting room's quarter, were it a page.
  wait("large view", 600 * 1024, true);
  EXPECT_EQ(budget.waiting(), 600u * 1024) << "only the page holds bytes while it waits";
  {
    const std::scoped_lock lock(namesMutex);
    EXPECT_TRUE(admitted.empty());
  }

  sending.reset();
  waiters.clear();
  EXPECT_THAT(admitted,
              testing::UnorderedElementsAre("page", "view that would fit now", "large view"));
  EXPECT_EQ(budget.held(), 0u);
}

// A view that reserved on a first guess needs less once the first such page is made.
TEST(AnswerBudgetWaiting, AReservationWhoseEstimateShrinksWhileItWaitsGetsRoom) {
  AnswerBudget budget(1000 * 1024);
  std::optional<AnswerBudget::Hold> sending = budget.tryTake(1000 * 1024);
  ASSERT_TRUE(sending);
  std::atomic<std::size_t> estimate = 600 * 1024;
  std::jthread view([&] {
    const auto hold = budget.reserve([&] { return estimate.load(); }, Clock::now() + 20s);
    ASSERT_TRUE(hold);
  });
  ASSERT_TRUE(eventually([&] { return budget.state().waiting == 1; }));
  estimate = 100 * 1024;
  sending->settle(900 * 1024);  // the first page made: the budget looks for room again
  view.join();
  EXPECT_EQ(budget.held(), 900u * 1024) << "the view gave its room back as it ended";
  EXPECT_EQ(budget.state().waiting, 0u);
}

TEST(AnswerBudgetWaiting, AWaitingPageClosesTheAnswersThatSentNothingForLongest) {
  AnswerBudget budget(1 << 20, 100ms);
  FakeConnection oldest, progressing;
  std::optional<AnswerBudget::Hold> oldestHold = budget.tryTake(400 * 1024, &oldest);
  std::optional<AnswerBudget::Hold> progressingHold = budget.tryTake(400 * 1024, &progressing);
  std::optional<AnswerBudget::Hold> unclosableHold = budget.tryTake(200 * 1024);
  ASSERT_TRUE(oldestHold && progressingHold && unclosableHold);

  // Stalled, but nobody waits: nothing is closed.
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(oldest.closed);
  EXPECT_EQ(budget.closedToMakeRoom(), 0u);

  progressingHold->progressed();
  std::thread waiter([&] { EXPECT_TRUE(budget.take(300 * 1024, Clock::now() + 10s)); });
  ASSERT_TRUE(eventually([&] { return oldest.closed.load(); }));
  oldestHold.reset();  // its send fails, and its share comes back
  waiter.join();
  EXPECT_FALSE(progressing.closed) << "one closed answer made room enough";
  EXPECT_EQ(budget.closedToMakeRoom(), 1u);

  // A page that needs more room than the stalled answers hold closes them all and waits for
  // the rest; none is closed before it has sent nothing for the allowance. The time is taken
  // before the progress is: the budget's own reading of it can only be later.
  const auto progressed = Clock::now();
  progressingHold->progressed();
  std::thread big([&] { EXPECT_FALSE(budget.take(900 * 1024, Clock::now() + 400ms)); });
  ASSERT_TRUE(eventually([&] { return progressing.closed.load(); }));
  EXPECT_GE(progressing.closedAt.load() - progressed, 100ms) << "closed before the allowance";
  big.join();
}

// Pages of a fixed size made from data of their own; each view's data is watched, to see when
// the render lets go of it.
class LargePages final : public web::Renderer {
 public:
  explicit LargePages(std::size_t size) : size_(size) {}
  web::Result Render(std::string& out, std::string_view, const std::any& data,
                     web::Context& ctx) const override {
    if (std::any_cast<std::shared_ptr<int>>(&data) == nullptr) return web::Error("no data");
    if (!ctx.reservePage(size_)) return web::answerBudgetExhausted();
    out.append(size_, 'x');
    ++made;
    return std::nullopt;
  }

  mutable std::atomic<int> made = 0;

 private:
  std::size_t size_;
};

struct Site {
  Site(std::size_t page, web::AppOptions options) : app(std::move(options)) {
    auto renderer = std::make_unique<LargePages>(page);
    pages = renderer.get();
    app.setRenderer(std::move(renderer));
    app.get("/list", [this](web::Context& ctx) {
      auto data = std::make_shared<int>(1);
      {
        std::scoped_lock lock(mutex);
        views.push_back(data);
      }
      return ctx.render(200, "list.html", std::move(data));
    });
    EXPECT_FALSE(app.listen("127.0.0.1", 0));
    serving = std::thread([this] { app.serve(); });
  }
  ~Site() {
    app.shutdown();
    serving.join();
  }

  std::size_t viewsAlive() {
    std::scoped_lock lock(mutex);
    std::size_t alive = 0;
    for (const auto& view : views) alive += view.expired() ? 0 : 1;
    return alive;
  }

  std::mutex mutex;
  std::vector<std::weak_ptr<int>> views;
  const LargePages* pages = nullptr;
  web::App app;  // destroyed first: its connections' handlers use the views
  std::thread serving;
};

web::AppOptions options(std::size_t budget, test_support::CapturedLines& lines,
                        std::chrono::milliseconds stalledAfter = 300ms) {
  return web::AppOptions{.name = "budget",
                         .banner = false,
                         .out = lines.sink(),
                         .answerBudgetBytes = budget,
                         .answerBudgetWait = 20s,
                         .answerStalledAfter = stalledAfter};
}

constexpr std::string_view kListRequest = "GET /list HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(AnswerBudgetWaiting, AViewLetsGoOfItsDataBeforeItsPageGoesOut) {
  constexpr std::size_t kPage = 8 << 20;
  test_support::CapturedLines lines;
  Site site(kPage, options(64 << 20, lines));
  const test_support::StalledReader stalled(site.app.port(), kListRequest);
  ASSERT_TRUE(stalled.sent());
  ASSERT_TRUE(eventually([&] { return site.pages->made == 1; }));
  EXPECT_TRUE(eventually([&] { return site.viewsAlive() == 0; }))
      << "the page is stuck going out, its data need not be";
  EXPECT_GE(site.app.answerBudget().held(), kPage);
}

// A page whose size is known ahead waits for its room before it is made: waiting views hold
// no page.
TEST(AnswerBudgetWaiting, APageWaitsForRoomBeforeItIsMade) {
  constexpr std::size_t kPage = 8 << 20;
  test_support::CapturedLines lines;
  Site site(kPage, options(4 * kPage, lines, 60s));
  std::vector<std::unique_ptr<test_support::StalledReader>> readers;
  for (int i = 0; i < 5; ++i) {
    readers.push_back(std::make_unique<test_support::StalledReader>(site.app.port(), kListRequest));
  }
  ASSERT_TRUE(eventually(
      [&] { return site.pages->made == 4 && site.app.answerBudget().waiting() == kPage; }, 20s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(site.pages->made, 4);
  EXPECT_EQ(site.app.answerBudget().held(), 4 * kPage);
}

// The budget full of answers to readers that never read: a visitor still gets the page, since
// waiting for room closes the answers that have sent nothing for longest.
TEST(AnswerBudgetWaiting, StalledReadersGiveWayToAVisitor) {
  constexpr std::size_t kPage = 8 << 20;
  constexpr std::size_t kBudget = 32 << 20;
  test_support::CapturedLines lines;
  const std::size_t before = residentBytes();
  Site site(kPage, options(kBudget, lines));
  std::vector<std::unique_ptr<test_support::StalledReader>> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<test_support::StalledReader>(site.app.port(), kListRequest));
  }
  ASSERT_TRUE(eventually([&] { return site.app.answerBudget().held() >= kBudget; }, 20s))
      << site.app.answerBudget().held();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(site.app.answerBudget().held(), kBudget);
  EXPECT_LE(site.app.answerBudget().waiting(), kBudget / 4);
  if (!kInstrumented) {
    EXPECT_LT(residentBytes(), before + kBudget + kBudget / 4 + (24 << 20));
  }

  // The readers' own pages that waited have made their room by now.
  ASSERT_TRUE(eventually([&] { return site.app.answerBudget().waiting() == 0; }, 20s));
  const auto asked = Clock::now();
  const test_support::Answer page = test_support::exchange(site.app.port(), kListRequest);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.size(), kPage);
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_GE(site.app.answerBudget().closedToMakeRoom(), 1u);
  EXPECT_LE(site.app.answerBudget().held(), kBudget);
}

}  // namespace
