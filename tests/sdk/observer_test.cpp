// What the service client tells its observer: one call per request to the service, with the
// operation, the kind of outcome, and the bound's waits and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http_client.hpp"
#include "sdk/observer.hpp"
#include "sdk/plinqo.hpp"
#include "support/fake_service.hpp"
#include "support/third_app_access.hpp"

namespace sdk {
namespace {

using std::chrono::milliseconds;
using test_support::FakeReply;

// Kept as constants because the tests use these paths twice over: to say what the service answers
// there, and to ask it which requests have arrived.
constexpr const char* kTokenPath = "/api/get-access-token";
constexpr const char* kListPath = "/api/get-label-list";
// The lifetime of 7200 seconds is checked later on: the expiry the client shows must lie that far
// ahead of the present time.
const char* const kTokenOk = R"({"rc":"OK","token":"t1","expirt":7200})";
const char* const kListOk = R"({"rc":"OK","data":[]})";

struct Call {
  ServiceOperation operation;
  CallOutcome outcome;
  // Lets a whole recorded sequence be compared in one assertion, so a missing, extra or swapped
  // call fails it, and lets Contains look for a single call.
  friend bool operator==(const Call&, const Call&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call.
// A failed comparison then shows operation and outcome by name instead of raw bytes.
void PrintTo(const Call& call, std::ostream* out) {
  *out << operationName(call.operation) << "/" << outcomeName(call.outcome);
}

// Keeps what the client reports, for a test to read afterwards. Two of the tests call the client
// from two threads at once, so reports and reads all go through the mutex.
class RecordingObserver : public ServiceObserver {
 public:
  void serviceCall(ServiceOperation operation, CallOutcome outcome,
                   std::chrono::nanoseconds duration) noexcept override {
    std::scoped_lock lock(mutex_);
    // Both vectors grow under the same lock, so index i in calls_ and in durations_ belongs to the
    // same call.
    calls_.push_back({operation, outcome});
    durations_.push_back(duration);
  }
  void waitedForTokenExchange() noexcept override {
    std::scoped_lock lock(mutex_);
    // Counted apart from calls_, because waiting for another caller's exchange is not a request of
    // its own.
    ++waits_;
  }
  // Returns a copy taken under the lock, so the test can go through it while another thread still
  // reports.
  std::vector<Call> calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }
  int waits() const {
    std::scoped_lock lock(mutex_);
    return waits_;
  }
  // Of each call, in order.
  std::vector<std::chrono::nanoseconds> durations() const {
    std::scoped_lock lock(mutex_);
    return durations_;
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int waits_ = 0;
  std::vector<std::chrono::nanoseconds> durations_;
};

FakeReply slow(std::string body, milliseconds delay) {
  FakeReply reply = FakeReply::json(std::move(body));
  reply.delay = delay;
  return reply;
}

// Small enough for the table to cross on purpose: a reply delayed by 2000 ms passes the 300 ms,
// and a body of 8192 spaces passes the 4096 bytes. The other replies stay well below both.
HttpLimits shortLimits() {
  HttpLimits limits;
  limits.reply = milliseconds(300);
  limits.maxBodyBytes = 4096;
  return limits;
}

struct OutcomeCase {
  const char* name;
  FakeReply tokenReply;
  FakeReply listReply;
  // The complete sequence in order, not just the last call, so a request that should not have been
  // made fails the row.
  std::vector<Call> expected;
};

void PrintTo(const OutcomeCase& row, std::ostream* out) {
  *out << row.name;
}

class ObserverOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ObserverOutcomeTest, EachRequestEndsAsOneCallOfAFixedKind) {
  const OutcomeCase& row = GetParam();
  test_support::FakeService service;
  service.reply(kTokenPath, row.tokenReply);
  service.reply(kListPath, row.listReply);
  CurlHttpClient client(HttpSettings{}, shortLimits());
  ThirdApp app(service.baseUrl(), "uid", "pass", client, unixSecondsNow);
  RecordingObserver observer;
  // Has to come before the first request, or the token exchange would go unrecorded and the
  // expected sequence would lack its first call.
  app.observeWith(&observer);

  // The app is new and has no token, so this one call makes an exchange first and asks for the
  // list only if that succeeds. Its own result is ignored; the row is about what the observer
  // heard.
  app.GetList("user1");
  EXPECT_EQ(observer.calls(), row.expected);
}

const Call kTokenFine{ServiceOperation::tokenExchange, CallOutcome::ok};

// Where the exchange fails, the list reply is a good one, yet just one call is expected: the list
// is never asked for. Refused means a readable reply whose rc is not OK, undecodable one that
// cannot be read as JSON. The oversized list is valid JSON after its 8192 spaces, so only its size
// can make it fail.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ObserverOutcomeTest,
    testing::Values(OutcomeCase{"ok",
                                FakeReply::json(kTokenOk),
                                FakeReply::json(kListOk),
                                {kTokenFine, {ServiceOperation::list, CallOutcome::ok}}},
                    OutcomeCase{"list refused",
                                FakeReply::json(kTokenOk),
                                FakeReply::json(R"({"rc":"ERR","errmsg":"no"})"),
                                {kTokenFine, {ServiceOperation::list, CallOutcome::refused}}},
                    OutcomeCase{"credentials refused",
                                FakeReply::json(R"({"rc":"ERR","errmsg":"用户名或密码错误"})"),
                                FakeReply::json(kListOk),
                                {{ServiceOperation::tokenExchange, CallOutcome::refused}}},
                    OutcomeCase{"token reply not JSON",
                                FakeReply::json("<html>", 502),
                                FakeReply::json(kListOk),
                                {{ServiceOperation::tokenExchange, CallOutcome::undecodable}}},
                    OutcomeCase{"list reply cut",
                                FakeReply::json(kTokenOk),
                                FakeReply::json(R"({"rc":"OK",)"),
                                {kTokenFine, {ServiceOperation::list, CallOutcome::undecodable}}},
                    OutcomeCase{"list dropped",
                                FakeReply::json(kTokenOk),
                                FakeReply::dropped(),
                                {kTokenFine, {ServiceOperation::list, CallOutcome::closed}}},
                    OutcomeCase{"list too slow",
                                FakeReply::json(kTokenOk),
                                slow(kListOk, milliseconds(2000)),
                                {kTokenFine, {ServiceOperation::list, CallOutcome::timeout}}},
                    OutcomeCase{"list too large",
                                FakeReply::json(kTokenOk),
                                FakeReply::json(std::string(8192, ' ') + kListOk),
                                {kTokenFine, {ServiceOperation::list, CallOutcome::tooLarge}}}));

TEST(ObserverTest, ANoListenerIsAConnectFailure) {
  CurlHttpClient client(HttpSettings{}, shortLimits());
  const test_support::RefusingPort refusing;
  ThirdApp app("http://127.0.0.1:" + std::to_string(refusing.port()), "uid", "pass", client,
               unixSecondsNow);
  RecordingObserver observer;
  app.observeWith(&observer);
  // Deleting needs a token first, and the exchange already fails to connect. So the one call
  // reported is the exchange, not the delete.
  app.DelLabel("1");
  EXPECT_EQ(observer.calls(),
            (std::vector<Call>{{ServiceOperation::tokenExchange, CallOutcome::connect}}));
}

// A call lasts from its request going out until its reply is in: at least as long as the
// service takes to answer.
TEST(ObserverTest, EachCallLastsAsLongAsItsRequest) {
  test_support::FakeService service;
  service.reply(kTokenPath, FakeReply::json(kTokenOk));
  service.reply(kListPath, slow(kListOk, milliseconds(250)));
  // Default limits, since the 300 ms of shortLimits would leave only 50 ms to spare over the 250
  // ms delay.
  CurlHttpClient client(HttpSettings{}, HttpLimits{});
  ThirdApp app(service.baseUrl(), "uid", "pass", client, unixSecondsNow);
  RecordingObserver observer;
  app.observeWith(&observer);

  app.GetList("user1");
  // Must stop the test on failure: the durations below are read by position, 0 for the exchange
  // and 1 for the list.
  ASSERT_EQ(observer.calls(),
            (std::vector<Call>{kTokenFine, {ServiceOperation::list, CallOutcome::ok}}));
  const std::vector<std::chrono::nanoseconds> durations = observer.durations();
  EXPECT_GT(durations.at(0), std::chrono::nanoseconds(0));  // a loopback exchange takes time too
  EXPECT_GE(durations.at(1), milliseconds(250));
}

TEST(ObserverTest, CreateAndDeleteAreTheirOwnOperationsAndTheExpiryIsShown) {
  test_support::FakeService service;
  service.reply(kTokenPath, FakeReply::json(kTokenOk));
  service.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"9"})"));
  service.reply("/api/del-label", FakeReply::json(R"({"rc":"ERR","errmsg":"gone"})"));
  CurlHttpClient client(HttpSettings{}, shortLimits());
  ThirdApp app(service.baseUrl(), "uid", "pass", client, unixSecondsNow);
  RecordingObserver observer;
  app.observeWith(&observer);
  // No exchange has happened yet, and an app without a token shows an expiry of 0.
  EXPECT_EQ(app.cachedTokenExpiry(), 0);

  // What NewLabel prints is captured and dropped, which keeps it out of the test's own output.
  testing::internal::CaptureStdout();
  app.NewLabel("n", 1, 1, 1, "user1", "");
  testing::internal::GetCapturedStdout();
  // Uses the token fetched for NewLabel, which is why the expected calls hold a single exchange
  // for two operations.
  app.DelLabel("9");
  EXPECT_EQ(observer.calls(),
            (std::vector<Call>{kTokenFine,
                               {ServiceOperation::create, CallOutcome::ok},
                               {ServiceOperation::remove, CallOutcome::refused}}));
  // The clock is read again here, later than at the exchange, hence the tolerance of 5 seconds. An
  // exchange at 1000 gives 8200; if the clock now says 1001, 8201 is compared with it, which is 1
  // apart.
  EXPECT_NEAR(static_cast<double>(app.cachedTokenExpiry()),
              static_cast<double>(unixSecondsNow() + 7200), 5);
}

TEST(ObserverTest, ACallerArrivingDuringAnExchangeIsCountedAsWaiting) {
  test_support::FakeService service;
  // The exchange has to stay open long enough for the second caller to find it under way.
  service.reply(kTokenPath, slow(kTokenOk, milliseconds(600)));
  service.reply(kListPath, FakeReply::json(kListOk));
  CurlHttpClient client(HttpSettings{}, HttpLimits{});
  ThirdApp app(service.baseUrl(), "uid", "pass", client, unixSecondsNow);
  RecordingObserver observer;
  app.observeWith(&observer);

  // The main thread goes on only once the service has seen the token request. Without that loop
  // the second call could come first and the overlap would be left to chance.
  std::thread first([&] { app.GetList("user1"); });
  while (service.requests(kTokenPath).empty()) std::this_thread::sleep_for(milliseconds(5));
  app.GetList("user1");  // arrives while the exchange waits for its reply
  first.join();
  EXPECT_EQ(observer.waits(), 1);
  // The waiting caller takes over the token of the first exchange instead of starting another.
  EXPECT_EQ(service.requests(kTokenPath).size(), 1u);
}

TEST(ObserverTest, TheBoundOnRequestsUnderWayCountsWaitsAndRefusals) {
  test_support::FakeService service;
  service.reply(kListPath, slow(kListOk, milliseconds(800)));
  HttpLimits limits;
  // One place, a wait of 100 ms and a reply that takes 800 ms: the second caller gives up long
  // before the first is done.
  limits.maxInFlight = 1;
  limits.inFlightWait = milliseconds(100);
  CurlHttpClient client(HttpSettings{}, limits);
  ThirdApp app(service.baseUrl(), "uid", "pass", client, unixSecondsNow);
  // With a token already cached, both callers go straight to the list request. Otherwise the
  // second would wait for the exchange and not for a place.
  ThirdAppTestAccess::setCache(app, "t1", unixSecondsNow() + 3600);
  RecordingObserver observer;
  app.observeWith(&observer);

  std::thread first([&] { app.GetList("user1"); });
  while (service.requests(kListPath).empty()) std::this_thread::sleep_for(milliseconds(5));
  // The service has the first request and holds its reply back for 800 ms, so the place is still
  // taken when this is read.
  EXPECT_EQ(client.state().inFlight, 1u);
  app.GetList("user1");  // finds no place within 100 ms
  first.join();

  const HttpClientState state = client.state();
  // The second call counts in both figures: it waited first and was refused after that.
  EXPECT_EQ(state.boundWaits, 1u);
  EXPECT_EQ(state.boundRefusals, 1u);
  // Read after the join, so the place is free again, and one handle remains idle for later
  // requests.
  EXPECT_EQ(state.inFlight, 0u);
  EXPECT_EQ(state.idleHandles, 1u);
  EXPECT_THAT(observer.calls(), testing::Contains(Call{ServiceOperation::list, CallOutcome::busy}));
}

}  // namespace
}  // namespace sdk
