// The built executable with PLINQO_METRICS_ADDRESS: a bad value or a port taken ends the start
// with status 1 and a line naming the variable, in either deployment; a good one serves the
// operations listener beside the site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/http_exchange.hpp"

namespace cli {
namespace {

using test_support::Answer;
using test_support::BusyPort;
using test_support::ChildProcess;
using test_support::environmentWithout;
using test_support::exchange;
using test_support::Finished;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::vector<std::string> kSettingNames = {"PLINQO_PUBLIC_HOST", "PLINQO_DEMO_UID",
                                                "PLINQO_DEMO_PASS", "PLINQO_METRICS_ADDRESS"};
constexpr std::string_view kSiteStarted = "⇨ http server started on ";

std::string executablePath() {
  const char* buildDir = std::getenv("PLINQO_BUILD_DIR");
  return std::string(buildDir != nullptr ? buildDir : ".") + "/plinqo-demo";
}

struct Mode {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> settings;
};

// A loopback port that refuses connections for as long as the tests run.
std::uint16_t refusingPort() {
  static const test_support::RefusingPort refusing;
  return refusing.port();
}

// Both deployments: the variable is read with -ip too. Nothing listens at the service's port;
// start-up sends nothing to it.
const Mode kModes[] = {
    {"public", {"-p", "0"}, {"PLINQO_PUBLIC_HOST=http://127.0.0.1:"}},
    {"on-premises", {"-p", "0", "-ip", "127.0.0.1"}, {}},
};

Finished runWith(const Mode& mode, const std::string& metricsAddress) {
  std::vector<std::string> environment = mode.settings;
  // The public host names the refusing port.
  for (std::string& setting : environment) {
    if (setting.ends_with("127.0.0.1:")) setting += std::to_string(refusingPort());
  }
  environment.push_back("PLINQO_METRICS_ADDRESS=" + metricsAddress);
  ChildProcess child(executablePath(), mode.args, environmentWithout(kSettingNames, environment));
  return child.waitForExit();
}

struct BadValueCase {
  const char* value;
  const char* reason;
};

TEST(MetricsStartupTest, ABadValueEndsTheStartWithStatusOneInEveryMode) {
  const BadValueCase cases[] = {
      {"9464", "缺少端口"},
      {"127.0.0.1:99999", "端口须为 0 到 65535 之间的十进制数"},
      {"::1:9464", "IPv6 地址须写在方括号中，例如 [::1]:9464"},
  };
  for (const Mode& mode : kModes) {
    for (const auto& row : cases) {
      const Finished finished = runWith(mode, row.value);
      EXPECT_EQ(finished.exitStatus, 1) << mode.name << " " << row.value;
      EXPECT_EQ(finished.err, std::string("环境变量 PLINQO_METRICS_ADDRESS 的值 \"") + row.value +
                                  "\" 无效：" + row.reason +
                                  "；应为 主机:端口，例如 127.0.0.1:9464\n")
          << mode.name;
      EXPECT_THAT(finished.out, Not(HasSubstr(std::string(kSiteStarted)))) << mode.name;
    }
  }
}

TEST(MetricsStartupTest, APortTakenEndsTheStartWithStatusOneNamingTheVariable) {
  const BusyPort busy;
  const std::string address = "0.0.0.0:" + std::to_string(busy.port());
  for (const Mode& mode : kModes) {
    const Finished finished = runWith(mode, address);
    EXPECT_EQ(finished.exitStatus, 1) << mode.name;
    EXPECT_EQ(finished.err, "环境变量 PLINQO_METRICS_ADDRESS=" + address +
                                "：无法监听：listen tcp " + address +
                                ": bind: Address already in use\n")
        << mode.name;
    EXPECT_THAT(finished.out, Not(HasSubstr(std::string(kSiteStarted)))) << mode.name;
  }
}

TEST(MetricsStartupTest, AnUnresolvableHostEndsTheStartWithStatusOne) {
  const Finished finished = runWith(kModes[1], "no-such-host.invalid:0");
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_THAT(finished.err,
              HasSubstr("环境变量 PLINQO_METRICS_ADDRESS=no-such-host.invalid:0：无法监听："));
}

// /healthz on the operations listener at `port`. The site prints its start-up line once its
// port is open, a moment before it accepts; until then the probe rightly answers that the
// site is not serving, so that answer is asked again, for a bounded time.
Answer livenessOnceServing(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Answer live = exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    if (live.body != "not serving: the listener is not serving\n" ||
        std::chrono::steady_clock::now() >= deadline) {
      return live;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(MetricsStartupTest, AGoodValueServesTheProbesBesideTheSite) {
  ChildProcess child(executablePath(), kModes[1].args,
                     environmentWithout(kSettingNames, {"PLINQO_METRICS_ADDRESS=127.0.0.1:0"}));
  const std::string out = child.readOutputThroughLine(kSiteStarted);
  const std::string marker = "⇨ operations listener on 127.0.0.1:";
  const std::size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(at + marker.size())));
  const Answer live = livenessOnceServing(port);
  EXPECT_EQ(live.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(live.body, "ok\n");
  // Read to the end of the connection: no body may follow the head.
  const Answer metrics = exchange(port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
                                  {.head = true, .toConnectionEnd = true});
  EXPECT_EQ(metrics.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_THAT(metrics.body, IsEmpty());
  const Finished finished = child.kill();
  EXPECT_THAT(finished.err, IsEmpty());
}

}  // namespace
}  // namespace cli
