// The site executable when its surroundings turn against it: a service that redirects back to
// the site, and a standard output that has gone away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/fake_service.hpp"
#include "support/site_process.hpp"

namespace faults {
namespace {

using test_support::Answer;
using test_support::errorPageText;
using test_support::get;
using test_support::SiteProcess;

using test_support::FakeReply;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kTokenOk = R"({"rc":"OK","token":"tok1","expirt":7200})";

TEST(HostileService, ARedirectBackToTheSiteEndsWithinTheReplyLimit) {
  test_support::FakeService service;
  service.reply("/api/get-access-token", FakeReply::json(kTokenOk));
  SiteProcess site({.publicHost = service.baseUrl(), .uid = "u", .pass = "p"});
  service.reply("/api/get-label-list",
                FakeReply::redirect("http://127.0.0.1:" + std::to_string(site.port()) + "/list"));

  // Every followed redirect is a new request of the site to itself; without a bound on the
  // requests under way, one page view once became thousands of threads.
  std::atomic<bool> done = false;
  std::size_t mostThreads = 0;
  std::thread watcher([&] {
    while (!done) {
      mostThreads = std::max(mostThreads, site.threads());
      std::this_thread::sleep_for(100ms);
    }
  });
  // Hundreds of access-log lines: read as they come, or the site stalls on a full pipe.
  std::thread reader([&] {
    try {
      site.awaitAccessLineFor("/");
    } catch (const std::exception&) {
      // the checks below say what went wrong
    }
  });
  const Answer answer = get(site.port(), "/", 90s);
  done = true;
  watcher.join();
  reader.join();

  EXPECT_EQ(answer.error, "");
  EXPECT_TRUE(errorPageText(answer)) << answer.raw.substr(0, 300);
  // The deepest request gives up waiting for a place after 10 s, and the loop unwinds from
  // there, well before the first request's own 30 s.
  EXPECT_LT(answer.elapsed, 25s);
  EXPECT_LT(mostThreads, 700u);
  // The site is itself again: a page that needs no service is served at once.
  EXPECT_EQ(get(site.port(), "/style.css", 10s).status, 200);
}

TEST(ClosedOutput, LinesAreDroppedAndTheSiteGoesOn) {
  const test_support::RefusingPort refusing;
  SiteProcess site({.publicHost = "http://127.0.0.1:" + std::to_string(refusing.port()),
                    .uid = "u",
                    .pass = "p"});
  site.closeStandardOutput();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(get(site.port(), "/style.css", 10s).status, 200) << "request " << i;
  }
  const auto finished = site.stop();
  // Killed by the test, not by SIGPIPE; the note on standard error comes once.
  const std::string note = "标准输出已关闭，此后的输出行将被丢弃\n";
  EXPECT_EQ(finished.err, note);
}

}  // namespace
}  // namespace faults
