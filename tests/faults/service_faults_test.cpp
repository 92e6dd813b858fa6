// The site executable against a label service that fails in every way a network peer can: it
// must still answer the list with the error page, in bounded time, keep serving other requests
// meanwhile, and keep no descriptor or thread of a failed request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "faults/faulty_peer.hpp"
#include "support/fake_service.hpp"
#include "support/site_process.hpp"
#include "support/test_authority.hpp"

namespace faults {
namespace {

using test_support::Answer;
using test_support::errorPageText;
using test_support::get;
using test_support::SiteProcess;
using test_support::SiteSettings;
using test_support::sourceFile;

using namespace std::chrono_literals;

// The site's client gives up on a reply this long after sending the request.
constexpr std::chrono::seconds kReplyLimit{30};
// Room for the client to notice (it checks a few times a second) and for slow sanitizer builds.
constexpr std::chrono::seconds kAnswerBound = kReplyLimit + 15s;
constexpr std::chrono::seconds kQuickAnswer{10};

constexpr std::string_view kTokenReply = R"({"rc":"OK","token":"fault-token","expirt":7200})";
constexpr std::string_view kEmptyListReply = R"({"rc":"OK","data":[]})";
constexpr std::string_view kTokenPath = "/api/get-access-token";
constexpr std::string_view kListPath = "/api/get-label-list";

// The error page, whose text holds every fragment (as HTML text).
testing::AssertionResult isErrorPageWith(const Answer& answer,
                                         const std::vector<std::string>& fragments) {
  const std::optional<std::string> text = errorPageText(answer);
  if (!text) {
    return testing::AssertionFailure() << "not the error page (" << answer.error << "):\n"
                                       << answer.raw;
  }
  for (const std::string& fragment : fragments) {
    if (text->find(fragment) == std::string::npos) {
      return testing::AssertionFailure() << "error text without \"" << fragment << "\": " << *text;
    }
  }
  return testing::AssertionSuccess();
}

// A label service that fails, for as long as the object lives.
class FailingService {
 public:
  virtual ~FailingService() = default;
  virtual std::string baseUrl() const = 0;
  // Waits until the failing request has reached the service; false where that cannot be seen.
  virtual bool awaitFailingRequest(std::chrono::milliseconds) const { return false; }
};

class RefusingService : public FailingService {
 public:
  std::string baseUrl() const override {
    return "http://127.0.0.1:" + std::to_string(port_.port());
  }

 private:
  test_support::RefusingPort port_;
};

// A byte-level peer; the failing request is the first one to `failingPath`.
class PeerService : public FailingService {
 public:
  PeerService(FaultyPeer::Script script, std::string_view failingPath)
      : failingPath_(failingPath), peer_(std::move(script)) {}
  std::string baseUrl() const override { return peer_.baseUrl(); }
  bool awaitFailingRequest(std::chrono::milliseconds limit) const override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t count = 1;; ++count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !peer_.awaitRequests(count, left)) return false;
      if (peer_.targets()[count - 1].starts_with(failingPath_)) return true;
    }
  }

 private:
  std::string failingPath_;
  FaultyPeer peer_;
};

class FakeBackedService : public FailingService {
 public:
  explicit FakeBackedService(std::unique_ptr<test_support::FakeService> service)
      : service_(std::move(service)) {}
  std::string baseUrl() const override { return service_->baseUrl(); }
  test_support::FakeService& fake() { return *service_; }

 private:
  std::unique_ptr<test_support::FakeService> service_;
};

using Fault = std::function<void(PeerConnection&)>;

// The token exchange succeeds; the label request meets the fault.
FaultyPeer::Script faultAfterToken(Fault fault) {
  return [fault = std::move(fault)](PeerConnection& connection, const std::string& target) {
    if (target.starts_with(kTokenPath)) {
      connection.send(jsonAnswer(kTokenReply));
    } else {
      fault(connection);
    }
  };
}

// Every request meets the fault.
FaultyPeer::Script faultAlways(Fault fault) {
  return [fault = std::move(fault)](PeerConnection& connection, const std::string&) {
    fault(connection);
  };
}

void neverAnswer(PeerConnection& connection) {
  connection.pause(10min);
  connection.close();
}

// A correct list, but well after the client has stopped waiting.
void answerTooLate(PeerConnection& connection) {
  if (connection.pause(kReplyLimit + 10s)) connection.send(jsonAnswer(kEmptyListReply));
}

void resetMidBody(PeerConnection& connection) {
  const std::string body(4000, ' ');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size() + kEmptyListReply.size()) + "\r\n\r\n";
  if (connection.send(head + body.substr(0, 1000)) && connection.pause(100ms)) connection.reset();
}

// 100 MB of white space before a valid list: whoever reads it all sees an empty list. Streamed,
// never held whole.
void sendHugeBody(PeerConnection& connection) {
  constexpr std::size_t kBodyBytes = 100'000'000;
  const std::string chunk(64 * 1024, ' ');
  const std::size_t padding = kBodyBytes - kEmptyListReply.size();
  if (!connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(kBodyBytes) + "\r\n\r\n")) {
    return;
  }
  for (std::size_t sent = 0; sent < padding;) {
    const std::size_t size = std::min(chunk.size(), padding - sent);
    if (!connection.send(std::string_view(chunk).substr(0, size))) return;
    sent += size;
  }
  connection.send(kEmptyListReply);
}

// A valid token reply, one byte a second.
void trickle(PeerConnection& connection) {
  for (const char byte : jsonAnswer(kTokenReply)) {
    if (!connection.send(std::string_view(&byte, 1)) || !connection.pause(1s)) return;
  }
}

void resetAtOnce(PeerConnection& connection) {
  connection.reset();
}

std::unique_ptr<FailingService> redirectLoop() {
  auto service = std::make_unique<FakeBackedService>(std::make_unique<test_support::FakeService>());
  service->fake().reply(std::string(kTokenPath),
                        test_support::FakeReply::redirect(std::string(kTokenPath) + "?again"));
  return service;
}

std::unique_ptr<FailingService> untrustedTls() {
  const test_support::IssuedCertificate certificate = test_support::TestAuthority().issue();
  auto service = std::make_unique<FakeBackedService>(std::make_unique<test_support::FakeService>(
      test_support::FakeService::Tls{certificate.certificatePem, certificate.privateKeyPem}));
  service->fake().reply(std::string(kTokenPath),
                        test_support::FakeReply::json(std::string(kTokenReply)));
  return service;
}

struct FaultCase {
  std::string name;
  std::function<std::unique_ptr<FailingService>()> makeService;
  // The request that fails, as the error text quotes it, and the cause it gives.
  std::string failingPath;
  std::string cause;
  // The service holds the request until the site's reply limit has passed.
  bool holdsPastReplyLimit = false;
};

template <typename Service, typename... Args>
std::function<std::unique_ptr<FailingService>()> make(Args... args) {
  return [=] { return std::make_unique<Service>(args...); };
}

const std::string kNoReplyInTime =
    "no complete reply within " + std::to_string(kReplyLimit.count() * 1000) + " ms";

std::vector<FaultCase> faultCases() {
  return {
      {"Refused", make<RefusingService>(), std::string(kTokenPath),
       "Failed to connect to 127.0.0.1 port"},
      {"AcceptedNeverAnswered", make<PeerService>(faultAlways(neverAnswer), kTokenPath),
       std::string(kTokenPath), kNoReplyInTime, true},
      {"AnsweredAfterReplyLimit", make<PeerService>(faultAfterToken(answerTooLate), kListPath),
       std::string(kListPath), kNoReplyInTime, true},
      {"ResetMidBody", make<PeerService>(faultAfterToken(resetMidBody), kListPath),
       std::string(kListPath), "Connection reset by peer"},
      {"HundredMegabyteBody", make<PeerService>(faultAfterToken(sendHugeBody), kListPath),
       std::string(kListPath), "reply body larger than"},
      {"RedirectLoop", redirectLoop, std::string(kTokenPath), "stopped after 10 redirects"},
      {"UntrustedCertificate", untrustedTls, std::string(kTokenPath), "SSL certificate problem"},
      {"ByteASecond", make<PeerService>(faultAlways(trickle), kTokenPath), std::string(kTokenPath),
       kNoReplyInTime, true},
  };
}

SiteSettings siteFor(const FailingService& service) {
  return SiteSettings{service.baseUrl(), "fault-user", "fault-pass"};
}

// All faults at once, each against a site of its own, so the slow ones overlap.
TEST(ServiceFaults, ListAnswersErrorPageInBoundedTimeWhileOtherRequestsAreServed) {
  const std::string styleSheet = sourceFile("statics/style.css");
  struct Running {
    FaultCase fault;
    std::unique_ptr<FailingService> service;
    std::unique_ptr<SiteProcess> site;
    std::future<Answer> listPage;
  };
  std::vector<Running> running;
  for (FaultCase& fault : faultCases()) {
    std::unique_ptr<FailingService> service = fault.makeService();
    auto site = std::make_unique<SiteProcess>(siteFor(*service));
    running.push_back(Running{std::move(fault), std::move(service), std::move(site), {}});
  }
  for (Running& run : running) {
    run.listPage = std::async(std::launch::async, get, run.site->port(), "/",
                              std::chrono::milliseconds(kAnswerBound + kQuickAnswer));
  }

  for (Running& run : running) {
    SCOPED_TRACE(run.fault.name);
    const bool failingRequestSeen = run.service->awaitFailingRequest(kQuickAnswer);
    const Answer style = get(run.site->port(), "/style.css", kQuickAnswer);
    EXPECT_EQ(style.error, "");
    EXPECT_EQ(style.status, 200);
    EXPECT_TRUE(style.body == styleSheet) << style.raw;
    if (run.fault.holdsPastReplyLimit) {
      EXPECT_TRUE(failingRequestSeen);
      EXPECT_EQ(run.listPage.wait_for(0s), std::future_status::timeout)
          << "the list was answered before the style sheet, while the service still held it";
    }
  }

  for (Running& run : running) {
    SCOPED_TRACE(run.fault.name);
    const Answer page = run.listPage.get();
    EXPECT_TRUE(isErrorPageWith(
        page,
        {"Get &#34;" + run.service->baseUrl() + run.fault.failingPath + "?", run.fault.cause}));
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(page.elapsed).count();
    RecordProperty(run.fault.name + "_ms", std::to_string(elapsedMs));
    EXPECT_LT(page.elapsed, kAnswerBound) << elapsedMs << " ms";
  }
}

struct Usage {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

std::ostream& operator<<(std::ostream& out, const Usage& usage) {
  return out << usage.descriptors << " descriptors, " << usage.threads << " threads";
}

Usage usageOf(const SiteProcess& site) {
  return Usage{site.openDescriptors(), site.threads()};
}

// The site's usage once it has stopped changing: a connection's thread ends just after the
// client has read the answer.
Usage settledUsage(const SiteProcess& site) {
  Usage last = usageOf(site);
  int unchanged = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       unchanged < 5 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    const Usage now = usageOf(site);
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

// Usage that is back within `limit`, or the last reading when that does not happen in time.
Usage usageBackWithin(const SiteProcess& site, const Usage& limit) {
  Usage now = usageOf(site);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (now.descriptors > limit.descriptors || now.threads > limit.threads) &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    now = usageOf(site);
  }
  return now;
}

struct FastFault {
  std::string name;
  std::function<std::unique_ptr<FailingService>()> makeService;
  std::string cause;
};

void PrintTo(const FastFault& fault, std::ostream* out) {
  *out << fault.name;
}

class ManyFailures : public testing::TestWithParam<FastFault> {};

TEST_P(ManyFailures, ThousandFailedListsLeaveNoDescriptorOrThreadBehind) {
  constexpr int kWarmUp = 10;  // the client's first handle and the like
  constexpr int kFailures = 1000;
  constexpr std::size_t kSettledSlack = 2;

  const std::unique_ptr<FailingService> service = GetParam().makeService();
  SiteProcess site(siteFor(*service));
  int failuresSeen = 0;
  const auto failedList = [&](int number) {
    const std::string target = "/?n=" + std::to_string(number);
    const Answer page = get(site.port(), target, kAnswerBound);
    site.awaitAccessLineFor(target);
    const testing::AssertionResult isError = isErrorPageWith(page, {GetParam().cause});
    if (isError) {
      ++failuresSeen;
    } else if (failuresSeen == number) {  // only the first miss is worth reading
      ADD_FAILURE() << "request " << number << ": " << isError.message();
    }
  };

  for (int number = 0; number < kWarmUp; ++number) failedList(number);
  const Usage before = settledUsage(site);
  for (int number = kWarmUp; number < kWarmUp + kFailures; ++number) failedList(number);
  EXPECT_EQ(failuresSeen, kWarmUp + kFailures);

  const Usage after = usageBackWithin(
      site, Usage{before.descriptors + kSettledSlack, before.threads + kSettledSlack});
  RecordProperty("before", testing::PrintToString(before));
  RecordProperty("after", testing::PrintToString(after));
  EXPECT_LE(after.descriptors, before.descriptors + kSettledSlack)
      << "before: " << before << "; after: " << after;
  EXPECT_LE(after.threads, before.threads + kSettledSlack)
      << "before: " << before << "; after: " << after;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ManyFailures,
    testing::Values(
        FastFault{"Refused", make<RefusingService>(), "Failed to connect to 127.0.0.1 port"},
        FastFault{"ResetAtOnce", make<PeerService>(faultAlways(resetAtOnce), kTokenPath),
                  "Connection reset by peer"}),
    [](const testing::TestParamInfo<FastFault>& info) { return info.param.name; });

}  // namespace
}  // namespace faults
