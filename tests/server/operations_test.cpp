// The site with its operations listener, in-process against the fake service: what the probes
// answer with the service up, down and slow and with the answer budget exhausted, and an
// exposition after traffic of every kind that promtool finds no fault in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "metrics/metrics.hpp"
#include "plinqo/version.hpp"
#include "server/operations.hpp"
#include "server/process_third_app.hpp"
#include "server/site.hpp"
#include "server/static_files.hpp"
#include "support/fake_service.hpp"
#include "support/http_exchange.hpp"
#include "support/stalled_reader.hpp"
#include "support/temporary_files.hpp"
#include "web/operations_listener.hpp"

namespace server {
namespace {

using std::chrono::milliseconds;
using test_support::FakeReply;
using ::testing::HasSubstr;
using ::testing::Not;

// The exposition test searches the metrics text for tok1 to show that the token does not leak, so
// the value here and the needle there must change together.
constexpr const char* kTokenOk = R"({"rc":"OK","token":"tok1","expirt":7200})";
constexpr const char* kListOk = R"({"rc":"OK","data":[{"name":"a","subclass":"user1","id":"1"}]})";

// A list far larger than the socket buffers, so a reader that never reads holds its page.
std::string hugeList() {
  // Each entry takes 39 bytes plus the digits of its id and, except for the first, a comma. For
  // ids 0 to 19999 that makes 888,889 bytes of JSON before the enclosing object is added.
  std::string labels;
  for (int i = 0; i < 20000; ++i) {
    // The comma goes in front of an entry and is left out for the first, so the array has no
    // trailing comma and stays valid JSON.
    labels += std::string(i == 0 ? "" : ",") + R"({"name":"n","subclass":"user1","id":")" +
              std::to_string(i) + "\"}";
  }
  return R"({"rc":"OK","data":[)" + labels + "]}";
}

// A JSON reply that the fake service holds back for `delay`. The probe test uses it to keep a page
// waiting on the service while the probes are asked.
FakeReply slow(std::string body, milliseconds delay) {
  FakeReply reply = FakeReply::json(std::move(body));
  reply.delay = delay;
  return reply;
}

// Polls every 10 ms until the condition holds or the limit has passed. The condition is tested
// before the clock, so it runs at least once and still counts when it turns true during the last
// sleep. The steady clock keeps a change of system time from stretching or cutting the wait.
template <typename Condition>
bool eventually(Condition condition, milliseconds limit = milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The site on a loopback port, counted, with the operations listener beside it.
class OperationsSite {
 public:
  // Sets up the parts in order of need: the service client, the routes that use it, the metrics
  // that read both, then the two listeners. `thirdApp` is not a member but is shared outside this
  // class, and the destructor resets it, so two of these sites must not be alive at once.
  OperationsSite(const std::string& serviceUrl, web::AppOptions options = {})
      : requests_(registry_, siteRoutePaths()), serviceMetrics_(registry_) {
    thirdApp = sdk::NewThirdApp(serviceUrl, "uid", "secret");
    options.banner = false;
    // Swallows what the app would print, which keeps the test output to the results.
    options.out = [](std::string_view) {};
    app_ = std::make_unique<web::App>(std::move(options));
    EXPECT_FALSE(buildSite(*app_, StaticFiles(embeddedStatics()), &requests_));
    thirdApp->observeWith(&serviceMetrics_);
    registerReadings(registry_, *app_, thirdApp->client(), *thirdApp);
    // The readings are registered before the operations listener starts, so its first answer to
    // /metrics already covers the app and the service client. Port 0 lets the system pick a free
    // port, and port() tells which one it was.
    listener_.emplace(operationsRoutes(registry_, *app_));
    EXPECT_FALSE(listener_->start("127.0.0.1", 0));
    EXPECT_FALSE(app_->listen("127.0.0.1", 0));
    // serve() keeps its thread for as long as the site runs, hence the thread of its own. The
    // constructor then waits for serving() to turn true. Without that wait a test could ask a
    // probe too early and get the "not serving" answer.
    server_ = std::jthread([this] { app_->serve(); });
    EXPECT_TRUE(eventually([this] { return app_->serving(); }));
  }
  // The order matters. The operations listener goes first, because its routes read the registry
  // and the app. Then the serving thread is joined and the app destroyed, which waits for the
  // connections. Only after that is `thirdApp` reset, since a page still under way may be calling
  // the service through it.
  ~OperationsSite() {
    listener_.reset();
    stopServing();
    app_.reset();  // waits for the connection threads
    thirdApp.reset();
  }

  // May run twice: the "no longer serving" row calls it and the destructor calls it again. The
  // second time the thread has been joined already, and the joinable() check keeps join() from
  // throwing.
  void stopServing() {
    app_->shutdown();
    if (server_.joinable()) server_.join();
  }

  // Goes to the site's own port, while operations() below goes to the operations listener. The two
  // ports are separate, so probes can still be asked after the site has stopped.
  test_support::Answer page(std::string_view target) const {
    return test_support::get(app_->port(), target);
  }
  test_support::Answer operations(std::string_view target) const {
    return test_support::get(listener_->port(), target);
  }
  web::App& app() { return *app_; }
  const metrics::Registry& registry() const { return registry_; }

 private:
  // Declared before the two metrics members because they are built from it in the initializer
  // list. Members are initialised in order of declaration and destroyed in reverse, so the
  // registry also outlives them.
  metrics::Registry registry_;
  RequestMetrics requests_;
  ServiceMetrics serviceMetrics_;
  std::unique_ptr<web::App> app_;
  std::optional<web::OperationsListener> listener_;
  std::jthread server_;
};

// One situation and what both probes must say in it. `make` receives an empty site pointer and has
// to fill it, as the test dereferences it straight afterwards.
struct ProbeCase {
  const char* situation;
  // Makes the situation; returns what must stay alive while the probes are asked.
  std::function<std::shared_ptr<void>(test_support::FakeService&, std::unique_ptr<OperationsSite>&)>
      make;
  int healthz;
  std::string healthzBody;
  int readyz;
  std::string readyzBody;
};

// GoogleTest finds this function by its name and arguments and uses it to show the row. The
// situation text is what tells one failing row from another.
void PrintTo(const ProbeCase& row, std::ostream* out) {
  *out << row.situation;
}

class ProbeTest : public testing::TestWithParam<ProbeCase> {};

// A page under way in a thread of its own, joined when the holder goes.
std::shared_ptr<void> pageInFlight(const OperationsSite& site, std::string target) {
  // The site is captured by reference and must outlive the holder, while the target is copied into
  // the thread. A shared_ptr<void> made from a typed one keeps the typed deleter, so dropping the
  // last copy runs the jthread destructor, which joins.
  return std::make_shared<std::jthread>([&site, target] { site.page(target); });
}

TEST_P(ProbeTest, ProbesAnswerForTheSituation) {
  const ProbeCase& row = GetParam();
  test_support::FakeService service;
  // Default replies, set before the row runs so that a row can put its own in their place. The
  // slow and the huge list do this for /api/get-label-list.
  service.reply("/api/get-access-token", FakeReply::json(kTokenOk));
  service.reply("/api/get-label-list", FakeReply::json(kListOk));
  // The order of declaration is the teardown order reversed. `held` is released first, which joins
  // a page in flight while the site still exists; then the site goes, and the fake service last.
  std::unique_ptr<OperationsSite> site;
  const std::shared_ptr<void> held = row.make(service, site);

  const auto started = std::chrono::steady_clock::now();
  const test_support::Answer live = site->operations("/healthz");
  const test_support::Answer ready = site->operations("/readyz");
  // Both probes together must finish within three seconds. The budget row lets its page wait for
  // up to 4000 ms, so a probe that queued behind that page would overrun the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(live.status, row.healthz);
  EXPECT_EQ(live.body, row.healthzBody);
  EXPECT_EQ(ready.status, row.readyz);
  EXPECT_EQ(ready.body, row.readyzBody);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, ProbeTest,
    testing::Values(
        ProbeCase{"service up",
                  [](test_support::FakeService& service, std::unique_ptr<OperationsSite>& site) {
                    // Fetching a page first proves that the service really answers in this row, so
                    // the two 200s are not merely those of an idle site. Nothing needs to stay
                    // alive, hence the empty holder.
                    site = std::make_unique<OperationsSite>(service.baseUrl());
                    EXPECT_EQ(site->page("/").status, 200);
                    return std::shared_ptr<void>();
                  },
                  200, "ok\n", 200, "ready\n"},
        // Nothing listens at the service's port: every page is the error page.
        ProbeCase{"service down",
                  [](test_support::FakeService&, std::unique_ptr<OperationsSite>& site) {
                    // Returned as the holder, so the port stays reserved until the probes have
                    // answered. Both still expect 200: neither liveness nor readiness depends on
                    // the service being reachable.
                    auto refusing = std::make_shared<test_support::RefusingPort>();
                    site = std::make_unique<OperationsSite>("http://127.0.0.1:" +
                                                            std::to_string(refusing->port()));
                    EXPECT_THAT(site->page("/").body, HasSubstr("127.0.0.1"));
                    return std::shared_ptr<void>(refusing);
                  },
                  200, "ok\n", 200, "ready\n"},
        ProbeCase{"service slow, a page waiting for it",
                  [](test_support::FakeService& service, std::unique_ptr<OperationsSite>& site) {
                    // The delay of 1500 ms leaves time to ask the probes while the page is
                    // waiting. The row goes on only once the fake service has recorded the list
                    // request, because starting the thread alone does not show that the page has
                    // got that far.
                    service.reply("/api/get-label-list", slow(kListOk, milliseconds(1500)));
                    site = std::make_unique<OperationsSite>(service.baseUrl());
                    auto page = pageInFlight(*site, "/list");
                    EXPECT_TRUE(eventually(
                        [&] { return !service.requests("/api/get-label-list").empty(); }));
                    return page;
                  },
                  200, "ok\n", 200, "ready\n"},
        ProbeCase{"answer budget exhausted, a page waiting for room",
                  [](test_support::FakeService& service, std::unique_ptr<OperationsSite>& site) {
                    // With a budget of one byte, the unread huge page takes all the room and the
                    // next page must wait. Liveness stays 200, as the process is healthy, while
                    // readiness turns 503 and reports the one waiting page.
                    service.reply("/api/get-label-list", FakeReply::json(hugeList()));
                    site = std::make_unique<OperationsSite>(
                        service.baseUrl(), web::AppOptions{.answerBudgetBytes = 1,
                                                           .answerBudgetWait = milliseconds(4000)});
                    auto stalled = std::make_shared<test_support::StalledReader>(
                        site->app().port(), "GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
                    // The stalled page must hold its room before the second page is asked for.
                    // Otherwise the second could take the room itself, and the count of waiting
                    // pages might never reach one.
                    EXPECT_TRUE(eventually([&] { return site->app().answerBudget().held() > 0; }));
                    auto waiting = pageInFlight(*site, "/list");
                    EXPECT_TRUE(eventually(
                        [&] { return site->app().answerBudget().state().waiting == 1; }));
                    // A pair destroys its second member first. The stalled reader therefore goes
                    // before the waiting page's thread is joined.
                    return std::shared_ptr<void>(
                        std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                            waiting, stalled));
                  },
                  200, "ok\n", 503, "not ready: 1 pages wait for room in the answer budget\n"},
        ProbeCase{"site no longer serving",
                  [](test_support::FakeService& service, std::unique_ptr<OperationsSite>& site) {
                    site = std::make_unique<OperationsSite>(service.baseUrl());
                    // Stops the site but leaves the operations listener running, so there is still
                    // something to answer both probes with 503.
                    site->stopServing();
                    return std::shared_ptr<void>();
                  },
                  503, "not serving: the listener is not serving\n", 503,
                  "not ready: not serving\n"}));

// `text` fed to `promtool check metrics`; its output and exit status.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The file must exist until the command has read it, so this object has to outlive the pclose()
  // below.
  const test_support::TemporaryFile exposition(text);
  // popen() captures standard output alone. Sending standard error to the same place brings
  // promtool's complaints into `output` too.
  const std::string command = "promtool check metrics < " + exposition.path().string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose() waits for the command and gives a wait status, not a plain exit code: 0 means
  // success, and other values serve only to show failure. A pipe that could not be opened counts
  // as -1, so it cannot pass for success.
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  return {status, output};
}

TEST(OperationsExpositionTest, AfterTrafficOfEveryKindPromtoolFindsNoProblem) {
  test_support::FakeService service;
  service.reply("/api/get-access-token", FakeReply::json(kTokenOk));
  service.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"7"})"));
  service.reply("/api/del-label", FakeReply::json(R"({"rc":"ERR","errmsg":"no \"such\" label"})"));
  // The short wait lets the last page of the test be turned away after about 50 ms instead of
  // holding up the run.
  OperationsSite site(service.baseUrl(), web::AppOptions{.answerBudgetBytes = 1,
                                                         .answerBudgetWait = milliseconds(50)});

  // Pages of every route, unknown paths.
  service.reply("/api/get-label-list", FakeReply::json(kListOk));
  // The last two targets match no route, which gives the expected count of 2 for route "unknown"
  // with code 404. The final one carries a quote and the word etc, so a raw path used as a label
  // would show up in the checks below.
  for (const char* target :
       {"/", "/list", "/style.css", "/edit?subclass=user1&tpid=1", "/new?subclass=u", "/del?tpid=7",
        "/no/such/page", "/%2e%2e/etc\"passwd"}) {
    site.page(target);
  }
  // Requests the connection code refuses before any route sees them.
  for (const std::string& refused :
       {std::string("hello\r\n\r\n"),
        "GET / HTTP/1.1\r\nX: " + std::string(1100000, 'x') + "\r\n\r\n",
        std::string("POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"),
        std::string("GET /etc/passwd HTTP/1.1\r\nHost: a\r\nHost b\r\n\r\n")}) {
    // In order, these requests give 400, 431, 413, 501 and 400 again: no request line, over a
    // megabyte of header, a declared body of 2,000,000 bytes, an unsupported transfer coding, and
    // a header line without a colon. Hence the expected 2 for code 400 and 1 for each of the
    // others.
    test_support::exchange(site.app().port(), refused, {.toConnectionEnd = true});
  }
  // Service failures of several kinds; each reply stands, as libcurl may resend a request
  // whose reused connection closed before any reply byte.
  for (const FakeReply& failure : {FakeReply::dropped(), FakeReply::json("<html>", 502),
                                   FakeReply::json(R"({"rc":"ERR","errmsg":"x"})")}) {
    // The three failures map to three outcomes: a dropped connection is "closed", an HTML body
    // with status 502 is "undecodable", and a well-formed error reply is "refused". The site still
    // answers /list with its error page and status 200.
    service.reply("/api/get-label-list", failure);
    site.page("/list");
  }
  // A page that waits for room in the budget and finds none.
  service.reply("/api/get-label-list", FakeReply::json(hugeList()));
  test_support::StalledReader stalled(site.app().port(), "GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
  // An assertion rather than an expectation, because without held room the next page would not
  // have to wait, and the budget counts below would say nothing.
  ASSERT_TRUE(eventually([&] { return site.app().answerBudget().held() > 0; }));
  site.page("/list");

  const test_support::Answer answer = site.operations("/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = answer.body;
  // The closing line break pins the whole value: "} 1\n" does not match a count of 10. The five
  // 200s for /list are one normal page, three error pages and one of the two huge ones. Resident
  // memory varies from run to run, so just its name and the space after it are sought.
  for (const char* expected : {
           "plinqo_http_requests_total{route=\"unknown\",code=\"404\"} 2\n",
           "plinqo_http_requests_total{route=\"/style.css\",code=\"200\"} 1\n",
           "plinqo_http_requests_total{route=\"/new\",code=\"307\"} 1\n",
           "plinqo_http_requests_total{route=\"/list\",code=\"200\"} 5\n",
           "plinqo_http_requests_total{route=\"refused\",code=\"400\"} 2\n",
           "plinqo_http_requests_total{route=\"refused\",code=\"431\"} 1\n",
           "plinqo_http_requests_total{route=\"refused\",code=\"413\"} 1\n",
           "plinqo_http_requests_total{route=\"refused\",code=\"501\"} 1\n",
           "plinqo_service_requests_total{operation=\"list\",outcome=\"closed\"} 1\n",
           "plinqo_service_requests_total{operation=\"list\",outcome=\"undecodable\"} 1\n",
           "plinqo_service_requests_total{operation=\"list\",outcome=\"refused\"} 1\n",
           "plinqo_service_requests_total{operation=\"delete\",outcome=\"refused\"} 1\n",
           "plinqo_service_requests_total{operation=\"create\",outcome=\"ok\"} 1\n",
           "plinqo_token_exchanges_total{outcome=\"ok\"} 1\n",
           "plinqo_answer_budget_waits_total 1\n",
           "plinqo_answer_budget_refusals_total 1\n",
           "process_resident_memory_bytes ",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The release of CMakeLists.txt, as the start-up banner and the -h texts show it.
  EXPECT_NE(text.find("plinqo_build_info{version=\"" + std::string(plinqo::kVersion) + "\","),
            std::string::npos);
  // The needles come from this test's own input: etc from the last target, tok1 from kTokenOk, and
  // secret from the OperationsSite constructor. If one of those changes, its check here would pass
  // without proving anything.
  EXPECT_EQ(text.find("etc"), std::string::npos);              // never a raw path
  EXPECT_EQ(text.find("tok1"), std::string::npos);             // nor the token
  EXPECT_EQ(text.find("secret"), std::string::npos);           // nor the password
  EXPECT_EQ(text.find(service.baseUrl()), std::string::npos);  // nor the service's address
  // Only the format's check needs promtool: the counts and the leaks above are checked anyway.
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    // Skipping leaves the test function at once, but expectations that failed earlier still make
    // the test fail.
    GTEST_SKIP() << "promtool is not installed: the exposition format went unchecked";
  }
  const auto [status, output] = promtoolCheck(text);
  // Empty output is required besides status 0, so a mere remark from promtool fails the test as
  // well. Each failure message shows the other half of the evidence: the output here, the
  // exposition below.
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << text;
}

}  // namespace
}  // namespace server
