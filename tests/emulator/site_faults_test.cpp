// The site against the emulator with each fault switched on: what the browser then sees, and
// what the emulator's request log says. Both run as the built executables on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator_process.hpp"
#include "emulator/http_get.hpp"
#include "faults/site_process.hpp"

namespace emulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using faults::Answer;
using faults::SiteProcess;
using testing::HasSubstr;
using testing::Not;
using testing_support::EmulatorProcess;
using testing_support::httpGet;
using testing_support::httpRequest;

constexpr std::chrono::seconds kPageLimit{40};
const std::string kUid = "fault-user";
const std::string kPass = "s3cret-pass";

std::vector<std::string> emulatorArgs(const std::vector<std::string>& faults,
                                      const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--uid", kUid, "--pass", kPass};
  for (const std::string& fault : faults) {
    args.push_back("--fault");
    args.push_back(fault);
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

faults::SiteSettings siteFor(const EmulatorProcess& emulator, std::string caFile = {}) {
  return {emulator.baseUrl(), kUid, kPass, std::move(caFile)};
}

std::string unescapeAttribute(std::string text) {
  for (std::size_t at = 0; (at = text.find("&amp;", at)) != std::string::npos; ++at) {
    text.replace(at, 5, "&");
  }
  return text;
}

// The value of the first attribute that `opening` starts (up to and including its quote).
std::string urlInPage(const Answer& page, std::string_view opening) {
  const std::size_t start = page.body.find(opening);
  if (start == std::string::npos) return {};
  const std::size_t from = start + opening.size();
  const std::size_t end = page.body.find(opening.back(), from);
  if (end == std::string::npos) return {};
  return unescapeAttribute(page.body.substr(from, end - from));
}

std::size_t labelCount(const EmulatorProcess& emulator, const std::string& caFile = {}) {
  const auto health = httpRequest(emulator.baseUrl() + "/healthz", {.caFile = caFile});
  return boost::json::parse(health.body).at("labels").as_int64();
}

// What the site shows: the error page with `errorText`, or a page of its own holding `pageHas`.
struct Shown {
  std::string errorText{};
  std::string pageHas{};
};

struct FaultRow {
  std::string name;
  std::vector<std::string> faults;
  std::string target;
  Shown shown;
  std::string logged;  // the fault named in the emulator's log line
  std::function<void(const Answer& page, const EmulatorProcess& emulator)> alsoCheck{};
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

void expectShown(const Answer& page, const Shown& shown) {
  const std::optional<std::string> errorText = faults::errorPageText(page);
  if (!shown.errorText.empty()) {
    ASSERT_TRUE(errorText) << page.raw.substr(0, 2000);
    EXPECT_THAT(*errorText, HasSubstr(shown.errorText));
    EXPECT_THAT(*errorText, Not(HasSubstr(kPass)));
  } else {
    EXPECT_FALSE(errorText) << *errorText;
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(shown.pageHas));
  }
}

const Shown kListShown{.pageHas = "快递面单"};
const std::string kEditTarget = "/edit?subclass=user1&tpid=1";
constexpr std::string_view kIframe = "<iframe src=\"";
constexpr std::string_view kThumb = "<img class=\"thumb\" src='";
const std::string kNotJson = "invalid character &#39;&lt;&#39; looking for beginning of value";

std::time_t parseHttpDate(const std::string& text) {
  std::tm parts{};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return 0;
  return timegm(&parts);
}

std::vector<FaultRow> faultRows() {
  return {
      {"RefuseCredentials",
       {"refuse-credentials"},
       "/",
       {.errorText = "用户名或密码错误"},
       "refuse-credentials"},
      {"ErrWithoutMessage",
       {"err-without-message"},
       "/",
       {.errorText = "access token reply: &#34;errmsg&#34; is missing"},
       "err-without-message"},
      {"ExpiredToken", {"expired-token"}, "/", {.errorText = "token无效或已过期"}, "expired-token"},
      {"ZeroTokenLifetime",
       {"token-lifetime=0"},
       "/",
       {.errorText = "token无效或已过期"},
       "token-lifetime"},
      {"Delay",
       {"delay=300@/api/get-label-list"},
       "/",
       kListShown,
       "delay",
       [](const Answer& page, const EmulatorProcess&) { EXPECT_GE(page.elapsed, 300ms); }},
      {"Truncate",
       {"truncate@/api/get-label-list"},
       "/",
       {.errorText = "transfer closed with"},
       "truncate"},
      {"HtmlError500", {"html-error=500"}, "/", {.errorText = kNotJson}, "html-error"},
      {"HtmlError502", {"html-error=502"}, "/", {.errorText = kNotJson}, "html-error"},
      {"Drop", {"drop"}, "/", {.errorText = "Empty reply from server"}, "drop"},
      {"LargeBodyOverTheSiteLimit",
       {"large-body=17@/api/get-label-list"},
       "/",
       {.errorText = "reply body larger than 16777216 bytes"},
       "large-body"},
      {"LargeBodyWithinTheSiteLimit",
       {"large-body=2@/api/get-label-list"},
       "/",
       kListShown,
       "large-body"},
      {"FrameOptions",
       {"frame-options=DENY"},
       kEditTarget,
       {.pageHas = "<iframe"},
       "frame-options",
       [](const Answer& page, const EmulatorProcess&) {
         // The site frames the editor as before; the browser would refuse to show it.
         const auto editor = httpGet(urlInPage(page, kIframe));
         EXPECT_EQ(editor.status, 200);
         EXPECT_EQ(editor.header("X-Frame-Options"), "DENY");
       }},
      {"FrameAncestors",
       {"frame-ancestors='none'"},
       kEditTarget,
       {.pageHas = "<iframe"},
       "frame-ancestors",
       [](const Answer& page, const EmulatorProcess&) {
         const auto editor = httpGet(urlInPage(page, kIframe));
         EXPECT_EQ(editor.header("Content-Security-Policy"), "frame-ancestors 'none'");
       }},
      {"ClockBehind",
       {"clock-offset=-3600"},
       "/",
       kListShown,
       "clock-offset",
       [](const Answer&, const EmulatorProcess& emulator) {
         const auto thumb = httpGet(emulator.baseUrl() + "/utils/thumb?id=1");
         const auto skew = parseHttpDate(thumb.header("Date")) - std::time(nullptr);
         EXPECT_NEAR(static_cast<double>(skew), -3600.0, 60.0) << thumb.header("Date");
       }},
      {"MissingThumbnails",
       {"missing-thumbnails"},
       "/",
       kListShown,
       "missing-thumbnails",
       [](const Answer& page, const EmulatorProcess&) {
         EXPECT_EQ(httpGet(urlInPage(page, kThumb)).status, 404);
       }},
      {"CloseAfterActing",
       {"close-after-acting@/api/new-label"},
       "/new?subclass=user1",
       {.errorText = "Empty reply from server"},
       "close-after-acting"},
  };
}

class SiteWithFault : public testing::TestWithParam<FaultRow> {};

TEST_P(SiteWithFault, ShowsWhatTheFaultCausesAndTheEmulatorLogsIt) {
  const FaultRow& row = GetParam();
  EmulatorProcess emulator(emulatorArgs(row.faults));
  SiteProcess site(siteFor(emulator));
  const Answer page = faults::fetch(site.port(), row.target, kPageLimit);
  expectShown(page, row.shown);
  // Some faults show only when the browser fetches from the emulator itself.
  if (row.alsoCheck) row.alsoCheck(page, emulator);
  const std::string log = emulator.awaitLogLine(R"("fault":")" + row.logged + '"');
  EXPECT_THAT(log, Not(HasSubstr(kPass)));
}

INSTANTIATE_TEST_SUITE_P(Faults, SiteWithFault, testing::ValuesIn(faultRows()),
                         [](const testing::TestParamInfo<FaultRow>& info) {
                           return info.param.name;
                         });

// libcurl would send the creation again on a reused connection that dies before the reply.
TEST(SiteWithFaultSwitches, ANewLabelWhoseConnectionClosesAfterActingIsCreatedAtMostOnce) {
  EmulatorProcess emulator(emulatorArgs({"close-after-acting@/api/new-label"}));
  SiteProcess site(siteFor(emulator));
  // The list first, so that the site holds an open connection it could reuse.
  expectShown(faults::fetch(site.port(), "/", kPageLimit), kListShown);
  const std::size_t before = labelCount(emulator);
  expectShown(faults::fetch(site.port(), "/new?subclass=user1", kPageLimit),
              {.errorText = "Empty reply from server"});
  EXPECT_EQ(labelCount(emulator), before + 1);
  const std::string log = emulator.awaitLogLine(R"("fault":"close-after-acting")");
  std::size_t creations = 0;
  for (std::size_t at = 0; (at = log.find("/api/new-label?", at)) != std::string::npos; ++at) {
    ++creations;
  }
  EXPECT_EQ(creations, 1u) << log;
}

TEST(SiteWithFaultSwitches, ControlRouteSwitchesFaultsWhileBothRun) {
  EmulatorProcess emulator(emulatorArgs({}));
  SiteProcess site(siteFor(emulator));
  expectShown(faults::fetch(site.port(), "/", kPageLimit), kListShown);

  // The site still trusts its cached token; the emulator's clock has moved past its expiry.
  const auto put =
      httpRequest(emulator.baseUrl() + "/_emulator/faults",
                  {.method = "PUT", .body = R"([{"name":"clock-offset","value":"+7201"}])"});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"([{"name":"clock-offset","value":"7201"}])");
  expectShown(faults::fetch(site.port(), "/?again", kPageLimit),
              {.errorText = "token无效或已过期"});
  EXPECT_EQ(httpGet(emulator.baseUrl() + "/healthz").body,
            R"({"labels":4,"faults":[{"name":"clock-offset","value":"7201"}]})");

  EXPECT_EQ(httpRequest(emulator.baseUrl() + "/_emulator/faults", {.method = "DELETE"}).body, "[]");
  expectShown(faults::fetch(site.port(), "/?cleared", kPageLimit), kListShown);
}

TEST(SiteWithFaultSwitches, AFaultLimitedToAPathLeavesTheOtherCallsWorking) {
  EmulatorProcess emulator(emulatorArgs({"drop@/api/new-label"}));
  SiteProcess site(siteFor(emulator));
  expectShown(faults::fetch(site.port(), "/", kPageLimit), kListShown);
  expectShown(faults::fetch(site.port(), "/new?subclass=user1", kPageLimit),
              {.errorText = "/api/new-label?"});
  EXPECT_FALSE(faults::errorPageText(faults::fetch(site.port(), "/del?tpid=2", kPageLimit)));
  EXPECT_EQ(labelCount(emulator), 3u);
}

// A directory removed with everything in it when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("plinqo-emulator-test-" + std::to_string(::getpid()) +
                                         "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void runOpenssl(const std::vector<std::string>& args) {
  test_support::ChildProcess openssl("/usr/bin/openssl", args,
                                     test_support::environmentWithout({}));
  const test_support::Finished finished = openssl.waitForExit();
  ASSERT_EQ(finished.exitStatus, 0) << finished.err;
}

// A certificate authority of its own and a server certificate for 127.0.0.1 that it signed,
// made the way an administrator would with the openssl command.
struct TestCa {
  TemporaryDirectory directory;
  std::string caCertificate = directory.file("ca.pem");
  std::string serverCertificate = directory.file("server.pem");
  std::string serverKey = directory.file("server.key");

  TestCa() {
    const std::string caKey = directory.file("ca.key");
    const std::string request = directory.file("server.csr");
    const std::string extensions = directory.file("server.ext");
    std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                 "basicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n";
    runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", caKey, "-out", caCertificate, "-days", "1", "-subj",
                "/CN=plinqo emulator test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                serverKey, "-out", request, "-subj", "/CN=127.0.0.1"});
    runOpenssl({"x509", "-req", "-in", request, "-CA", caCertificate, "-CAkey", caKey,
                "-CAcreateserial", "-out", serverCertificate, "-days", "1", "-extfile",
                extensions});
  }
};

TEST(EmulatorOverHttps, TheSiteTrustingTheTestCaWorksAndLinksHttpsThumbnails) {
  const TestCa ca;
  EmulatorProcess emulator(
      emulatorArgs({}, {"--tls-cert", ca.serverCertificate, "--tls-key", ca.serverKey}));
  ASSERT_THAT(emulator.baseUrl(), testing::StartsWith("https://127.0.0.1:"));
  SiteProcess site(siteFor(emulator, ca.caCertificate));
  const Answer list = faults::fetch(site.port(), "/", kPageLimit);
  expectShown(list, kListShown);
  const std::string thumb = urlInPage(list, kThumb);
  EXPECT_THAT(thumb, testing::StartsWith(emulator.baseUrl() + "/utils/thumb?id="));
  EXPECT_EQ(httpRequest(thumb, {.caFile = ca.caCertificate}).status, 200);

  const Answer edit = faults::fetch(site.port(), kEditTarget, kPageLimit);
  EXPECT_THAT(urlInPage(edit, kIframe), testing::StartsWith(emulator.baseUrl() + "/third-edit?"));
  EXPECT_EQ(labelCount(emulator, ca.caCertificate), 4u);
}

TEST(EmulatorOverHttps, AnUntrustedCertificateIsNamedOnTheErrorPageWithoutSecrets) {
  const TestCa ca;
  EmulatorProcess emulator(
      emulatorArgs({}, {"--tls-cert", ca.serverCertificate, "--tls-key", ca.serverKey}));
  SiteProcess site(siteFor(emulator));  // the system's trust store: the test CA is unknown
  const Answer page = faults::fetch(site.port(), "/", kPageLimit);
  expectShown(page,
              {.errorText = "SSL certificate problem: unable to get local issuer certificate"});
  EXPECT_THAT(page.body, HasSubstr("passwd=xxxxx"));
  EXPECT_THAT(site.stop().out, Not(HasSubstr(kPass)));
}

struct StartFailure {
  std::string name;
  std::function<std::vector<std::string>(const TestCa&, const TestCa&)> args;
  std::string message;
};

void PrintTo(const StartFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class EmulatorStart : public testing::TestWithParam<StartFailure> {};

TEST_P(EmulatorStart, RefusesAnUnusableCertificateOrKeyWithAClearMessage) {
  const TestCa one;
  const TestCa other;
  std::vector<std::string> args = {"--port", "0"};
  for (std::string& arg : GetParam().args(one, other)) args.push_back(std::move(arg));
  test_support::ChildProcess emulator(testing_support::emulatorExecutable(), args,
                                      test_support::environmentWithout({}));
  const test_support::Finished finished = emulator.waitForExit();
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_THAT(finished.err, HasSubstr(GetParam().message));
  EXPECT_EQ(finished.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, EmulatorStart,
    testing::Values(StartFailure{"MissingCertificate",
                                 [](const TestCa& one, const TestCa&) {
                                   return std::vector<std::string>{"--tls-cert",
                                                                   one.serverCertificate + ".gone",
                                                                   "--tls-key", one.serverKey};
                                 },
                                 ".gone: No such file or directory"},
                    StartFailure{"KeyOfAnotherCertificate",
                                 [](const TestCa& one, const TestCa& other) {
                                   return std::vector<std::string>{"--tls-cert",
                                                                   one.serverCertificate,
                                                                   "--tls-key", other.serverKey};
                                 },
                                 "does not belong to the certificate"},
                    StartFailure{"KeyGivenAsCertificate",
                                 [](const TestCa& one, const TestCa&) {
                                   return std::vector<std::string>{"--tls-cert", one.serverKey,
                                                                   "--tls-key", one.serverKey};
                                 },
                                 "holds no usable PEM certificate"}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// A local IPv4 address other than loopback, if the machine has one.
std::optional<std::string> nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(EmulatorControlRoute, RefusesAPeerThatIsNotLoopback) {
  const std::optional<std::string> address = nonLoopbackAddress();
  if (!address) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  EmulatorProcess emulator(emulatorArgs({}, {"--host", "0.0.0.0"}));
  // Connecting to the machine's own address makes that address the peer.
  const std::string remoteBase = "http://" + *address + ":" + emulator.port();
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    const auto answer = httpRequest(remoteBase + "/_emulator/faults",
                                    {.method = method, .body = R"([{"name":"drop"}])"});
    EXPECT_EQ(answer.status, 403) << method << answer.error;
  }
  EXPECT_EQ(httpGet(remoteBase + "/healthz").body, R"({"labels":4,"faults":[]})");
  EXPECT_EQ(httpGet("http://127.0.0.1:" + emulator.port() + "/_emulator/faults").status, 200);
}

}  // namespace
}  // namespace emulator
