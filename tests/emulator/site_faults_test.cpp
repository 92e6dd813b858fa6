// The site against the emulator with each fault switched on: what the browser then sees, and
// what the emulator's request log says. Both run as the built executables on loopback; HTTPS
// with certificates of the test authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/emulator_process.hpp"
#include "support/http_exchange.hpp"
#include "support/site_process.hpp"
#include "support/test_authority.hpp"

namespace emulator {
namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::EmulatorProcess;
using test_support::errorPageText;
using test_support::IssuedCertificate;
using test_support::SiteProcess;
using test_support::TestAuthority;
using testing::HasSubstr;
using testing::Not;

constexpr std::chrono::seconds kPageLimit{40};
const std::string kUid = "fault-user";
// Distinctive enough that searching pages and logs for it shows whether the password leaked.
const std::string kPass = "s3cret-pass";

// Turns each fault into a "--fault" option of its own and puts further options last. The account
// is the one siteFor gives to the site.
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

// Uses the same account as emulatorArgs, so a refused login comes from a fault and not from a
// mismatch. Without a CA file the site falls back on the system's trust store.
test_support::SiteSettings siteFor(const EmulatorProcess& emulator, std::string caFile = {}) {
  return {emulator.baseUrl(), kUid, kPass, std::move(caFile)};
}

std::string unescapeAttribute(std::string text) {
  // Stepping past the "&" just written keeps the result from being decoded twice: "&amp;amp;"
  // becomes "&amp;" and not "&".
  for (std::size_t at = 0; (at = text.find("&amp;", at)) != std::string::npos; ++at) {
    text.replace(at, 5, "&");
  }
  return text;
}

// The value of the first attribute that `opening` starts (up to and including its quote).
std::string urlInPage(const Answer& page, std::string_view opening) {
  // The last character of the opening text is the quote, so it also marks where the value ends;
  // this works for both quote styles used in the pages. A missing opening or closing quote gives
  // an empty string.
  const std::size_t start = page.body.find(opening);
  if (start == std::string::npos) return {};
  const std::size_t from = start + opening.size();
  const std::size_t end = page.body.find(opening.back(), from);
  if (end == std::string::npos) return {};
  return unescapeAttribute(page.body.substr(from, end - from));
}

// Asks the emulator itself through /healthz, which takes no token, so the count does not depend on
// what the site shows. Over HTTPS the request needs the CA file as well.
std::size_t labelCount(const EmulatorProcess& emulator, const std::string& caFile = {}) {
  const auto health = test_support::request(emulator.baseUrl() + "/healthz", {.caFile = caFile});
  return boost::json::parse(health.body).at("labels").as_int64();
}

// What the site shows: the error page with `errorText`, or a page of its own holding `pageHas`.
struct Shown {
  // When this is set, expectShown demands an error page and ignores pageHas; when it is empty, an
  // error page is a failure.
  std::string errorText{};
  std::string pageHas{};
};

// One case: the emulator starts with the faults, the site is asked for the target, the page is
// compared with "shown", and the log must name the fault.
struct FaultRow {
  std::string name;
  std::vector<std::string> faults;
  std::string target;
  Shown shown;
  std::string logged;  // the fault named in the emulator's log line
  // Left empty when the page and the log say enough; the test then skips it.
  std::function<void(const Answer& page, const EmulatorProcess& emulator)> alsoCheck{};
};

// Without this, GoogleTest would print the bytes of the struct in its messages.
void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

// Checks either kind of page. A fatal failure in here returns from this function only, so the
// calling test goes on to its next step.
void expectShown(const Answer& page, const Shown& shown) {
  const std::optional<std::string> errorText = errorPageText(page);
  if (!shown.errorText.empty()) {
    // Guards the dereferences below; the start of the raw answer helps to tell what came instead
    // of an error page.
    ASSERT_TRUE(errorText) << page.raw.substr(0, 2000);
    EXPECT_THAT(*errorText, HasSubstr(shown.errorText));
    EXPECT_THAT(*errorText, Not(HasSubstr(kPass)));
  } else {
    // The message dereferences the optional only when the expectation fails, which is exactly when
    // it holds a value.
    EXPECT_FALSE(errorText) << *errorText;
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(shown.pageHas));
  }
}

const Shown kListShown{.pageHas = "快递面单"};
const std::string kEditTarget = "/edit?subclass=user1&tpid=1";
constexpr std::string_view kIframe = "<iframe src=\"";
constexpr std::string_view kThumb = "<img class=\"thumb\" src='";
// The site escapes the parser's message, so the quotes around the "<" appear as references. That
// "<" is the first character of the HTML sent where JSON was due.
const std::string kNotJson = "invalid character &#39;&lt;&#39; looking for beginning of value";

// Reads the text as GMT with timegm, since mktime would apply the machine's time zone. Text that
// does not parse gives 0, which is so far from the present that the skew check fails.
std::time_t parseHttpDate(const std::string& text) {
  std::tm parts{};
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return 0;
  return timegm(&parts);
}

// Some faults end in an error page. Others leave the site's page looking normal, and where the
// effect lies elsewhere alsoCheck looks at the time taken or fetches from the emulator as a
// browser would. The two large-body rows lie on either side of the site's limit: 16777216 bytes is
// 16 MiB, which 17 exceeds and 2 does not.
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
         const auto editor = test_support::request(urlInPage(page, kIframe));
         // The editor itself still arrives; only the header would keep a browser from framing it.
         // The client here does not act on that header, so the test has to read it.
         EXPECT_EQ(editor.status, 200);
         EXPECT_EQ(editor.header("X-Frame-Options"), "DENY");
       }},
      {"FrameAncestors",
       {"frame-ancestors='none'"},
       kEditTarget,
       {.pageHas = "<iframe"},
       "frame-ancestors",
       [](const Answer& page, const EmulatorProcess&) {
         const auto editor = test_support::request(urlInPage(page, kIframe));
         EXPECT_EQ(editor.header("Content-Security-Policy"), "frame-ancestors 'none'");
       }},
      {"ClockBehind",
       {"clock-offset=-3600"},
       "/",
       kListShown,
       "clock-offset",
       [](const Answer&, const EmulatorProcess& emulator) {
         // The emulator stamps its replies with its shifted clock, so the Date header shows the
         // offset from outside. A thumbnail will do, as it needs no token.
         const auto thumb = test_support::request(emulator.baseUrl() + "/utils/thumb?id=1");
         const std::string date = thumb.header("Date").value_or("");
         const auto skew = parseHttpDate(date) - std::time(nullptr);
         // The wide tolerance of 60 seconds allows for the time between the emulator's reading of
         // the clock and this one. An offset of -3600 passes from -3660 to -3540.
         EXPECT_NEAR(static_cast<double>(skew), -3600.0, 60.0) << date;
       }},
      {"MissingThumbnails",
       {"missing-thumbnails"},
       "/",
       kListShown,
       "missing-thumbnails",
       [](const Answer& page, const EmulatorProcess&) {
         // The list page only links the thumbnails, so it looks normal until the image URL in it
         // is fetched.
         EXPECT_EQ(test_support::request(urlInPage(page, kThumb)).status, 404);
       }},
      {"CloseAfterActing",
       {"close-after-acting@/api/new-label"},
       "/new?subclass=user1",
       {.errorText = "Empty reply from server"},
       "close-after-acting"},
  };
}

// Runs each row with an emulator and a site of its own, so no fault or cached token reaches
// another row.
class SiteWithFault : public testing::TestWithParam<FaultRow> {};

TEST_P(SiteWithFault, ShowsWhatTheFaultCausesAndTheEmulatorLogsIt) {
  const FaultRow& row = GetParam();
  // The emulator has to come first, because the site is started with its base URL. Destruction
  // runs the other way round and ends the site before the emulator.
  EmulatorProcess emulator(emulatorArgs(row.faults));
  SiteProcess site(siteFor(emulator));
  const Answer page = test_support::get(site.port(), row.target, kPageLimit);
  expectShown(page, row.shown);
  // Some faults show only when the browser fetches from the emulator itself.
  if (row.alsoCheck) row.alsoCheck(page, emulator);
  // Searches for the fault as a complete JSON member, such as "fault":"drop", so the closing quote
  // rules out a longer name with the same start. The value given to a fault is not part of it:
  // "token-lifetime=0" is logged as "token-lifetime".
  const std::string log = emulator.awaitLogLine(R"("fault":")" + row.logged + '"');
  EXPECT_THAT(log, Not(HasSubstr(kPass)));
}

INSTANTIATE_TEST_SUITE_P(Faults, SiteWithFault, testing::ValuesIn(faultRows()),
                         [](const testing::TestParamInfo<FaultRow>& info) {
                           // GoogleTest uses this as part of the test name, so row names must be
                           // unique and made of letters, digits and underscores.
                           return info.param.name;
                         });

// libcurl would send the creation again on a reused connection that dies before the reply.
TEST(SiteWithFaultSwitches, ANewLabelWhoseConnectionClosesAfterActingIsCreatedAtMostOnce) {
  EmulatorProcess emulator(emulatorArgs({"close-after-acting@/api/new-label"}));
  SiteProcess site(siteFor(emulator));
  // The list first, so that the site holds an open connection it could reuse.
  expectShown(test_support::get(site.port(), "/", kPageLimit), kListShown);
  // Counted after the list page and just before the creation, so the difference belongs to that
  // one request.
  const std::size_t before = labelCount(emulator);
  expectShown(test_support::get(site.port(), "/new?subclass=user1", kPageLimit),
              {.errorText = "Empty reply from server"});
  // The label exists although the site saw no reply, since the fault closes the connection only
  // after the work is done.
  EXPECT_EQ(labelCount(emulator), before + 1);
  const std::string log = emulator.awaitLogLine(R"("fault":"close-after-acting")");
  std::size_t creations = 0;
  // Counts the creation requests in the log. The label count alone could not tell a repeated
  // request that created nothing from a single one.
  for (std::size_t at = 0; (at = log.find("/api/new-label?", at)) != std::string::npos; ++at) {
    ++creations;
  }
  EXPECT_EQ(creations, 1u) << log;
}

TEST(SiteWithFaultSwitches, ControlRouteSwitchesFaultsWhileBothRun) {
  EmulatorProcess emulator(emulatorArgs({}));
  SiteProcess site(siteFor(emulator));
  // Makes the site fetch a token and keep it, which the next step depends on.
  expectShown(test_support::get(site.port(), "/", kPageLimit), kListShown);

  // The site still trusts its cached token; the emulator's clock has moved past its expiry.
  const auto put = test_support::request(
      emulator.baseUrl() + "/_emulator/faults",
      {.method = "PUT", .body = R"([{"name":"clock-offset","value":"+7201"}])"});
  // The default lifetime is 7200 seconds, so an offset of 7201 puts the emulator's clock beyond
  // the expiry of a token issued moments ago. The reply gives the value in normal form, without
  // the plus sign.
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"([{"name":"clock-offset","value":"7201"}])");
  expectShown(test_support::get(site.port(), "/?again", kPageLimit),
              {.errorText = "token无效或已过期"});
  EXPECT_EQ(test_support::request(emulator.baseUrl() + "/healthz").body,
            R"({"labels":4,"faults":[{"name":"clock-offset","value":"7201"}]})");

  // DELETE switches off all faults at once and answers with the list that is left, which is empty.
  EXPECT_EQ(
      test_support::request(emulator.baseUrl() + "/_emulator/faults", {.method = "DELETE"}).body,
      "[]");
  expectShown(test_support::get(site.port(), "/?cleared", kPageLimit), kListShown);
}

TEST(SiteWithFaultSwitches, AFaultLimitedToAPathLeavesTheOtherCallsWorking) {
  EmulatorProcess emulator(emulatorArgs({"drop@/api/new-label"}));
  SiteProcess site(siteFor(emulator));
  expectShown(test_support::get(site.port(), "/", kPageLimit), kListShown);
  // The error text contains the path of the call, which shows that it was the creation that failed
  // and not an earlier request.
  expectShown(test_support::get(site.port(), "/new?subclass=user1", kPageLimit),
              {.errorText = "/api/new-label?"});
  EXPECT_FALSE(errorPageText(test_support::get(site.port(), "/del?tpid=2", kPageLimit)));
  // Four labels at the start, none created because the drop comes before any work, and one deleted
  // through the site leaves three.
  EXPECT_EQ(labelCount(emulator), 3u);
}

// The two options go together: the emulator refuses either one without the other.
std::vector<std::string> tlsArgs(const IssuedCertificate& server) {
  return {"--tls-cert", server.certificateFile, "--tls-key", server.keyFile};
}

TEST(EmulatorOverHttps, TheSiteTrustingTheTestCaWorksAndLinksHttpsThumbnails) {
  const TestAuthority ca;
  EmulatorProcess emulator(emulatorArgs({}, tlsArgs(ca.issue())));
  ASSERT_THAT(emulator.baseUrl(), testing::StartsWith("https://127.0.0.1:"));
  // The CA file is what makes the site accept the emulator's certificate, which no public
  // authority has signed.
  SiteProcess site(siteFor(emulator, ca.certificateFile()));
  const Answer list = test_support::get(site.port(), "/", kPageLimit);
  expectShown(list, kListShown);
  const std::string thumb = urlInPage(list, kThumb);
  // The link must carry the emulator's own https address, because the browser loads thumbnails
  // straight from there and not through the site.
  EXPECT_THAT(thumb, testing::StartsWith(emulator.baseUrl() + "/utils/thumb?id="));
  EXPECT_EQ(test_support::request(thumb, {.caFile = ca.certificateFile()}).status, 200);

  const Answer edit = test_support::get(site.port(), kEditTarget, kPageLimit);
  EXPECT_THAT(urlInPage(edit, kIframe), testing::StartsWith(emulator.baseUrl() + "/third-edit?"));
  // The four sample labels are untouched: opening an editor page creates nothing.
  EXPECT_EQ(labelCount(emulator, ca.certificateFile()), 4u);
}

TEST(EmulatorOverHttps, AnUntrustedCertificateIsNamedOnTheErrorPageWithoutSecrets) {
  const TestAuthority ca;
  EmulatorProcess emulator(emulatorArgs({}, tlsArgs(ca.issue())));
  SiteProcess site(siteFor(emulator));  // the system's trust store: the test CA is unknown
  const Answer page = test_support::get(site.port(), "/", kPageLimit);
  expectShown(page,
              {.errorText = "SSL certificate problem: unable to get local issuer certificate"});
  // The page quotes the failed URL, whose query holds the password, so the value has to be masked
  // there.
  EXPECT_THAT(page.body, HasSubstr("passwd=xxxxx"));
  // Stopping the site hands back what it printed, so its output is searched for the password as
  // well as the page.
  EXPECT_THAT(site.stop().out, Not(HasSubstr(kPass)));
}

// One way to start the emulator with unusable TLS files, and the message it must give.
struct StartFailure {
  std::string name;
  // A function and not a ready list, because the certificate files exist only once the test has
  // issued them.
  std::function<std::vector<std::string>(const IssuedCertificate&, const IssuedCertificate&)> args;
  std::string message;
};

void PrintTo(const StartFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class EmulatorStart : public testing::TestWithParam<StartFailure> {};

// Issues two certificates for each row, so that a row can mix the files of both.
TEST_P(EmulatorStart, RefusesAnUnusableCertificateOrKeyWithAClearMessage) {
  const TestAuthority authority;
  const IssuedCertificate one = authority.issue();
  const IssuedCertificate other = authority.issue();
  // Port 0 lets the system choose, so a port already in use cannot be the reason for the failure.
  std::vector<std::string> args = {"--port", "0"};
  for (std::string& arg : GetParam().args(one, other)) args.push_back(std::move(arg));
  test_support::ChildProcess emulator(test_support::builtProgram("plinqo-emulator"), args,
                                      test_support::environmentWithout({}));
  // The emulator has to end by itself; one that started serving in spite of the bad files would
  // not.
  const test_support::Finished finished = emulator.waitForExit();
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_THAT(finished.err, HasSubstr(GetParam().message));
  // The complaint belongs on standard error, and standard output stays empty because the server
  // never got as far as starting.
  EXPECT_EQ(finished.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, EmulatorStart,
    testing::Values(
        StartFailure{"MissingCertificate",
                     [](const IssuedCertificate& one, const IssuedCertificate&) {
                       // The added suffix gives a path that does not exist, while the key stays a
                       // good one.
                       return std::vector<std::string>{"--tls-cert", one.certificateFile + ".gone",
                                                       "--tls-key", one.keyFile};
                     },
                     ".gone: No such file or directory"},
        StartFailure{"KeyOfAnotherCertificate",
                     [](const IssuedCertificate& one, const IssuedCertificate& other) {
                       // Both files are sound on their own; only the pair does not match.
                       return std::vector<std::string>{"--tls-cert", one.certificateFile,
                                                       "--tls-key", other.keyFile};
                     },
                     "does not belong to the certificate"},
        StartFailure{
            "KeyGivenAsCertificate",
            [](const IssuedCertificate& one, const IssuedCertificate&) {
              // The file exists and is PEM, but contains a key where a certificate is expected.
              return std::vector<std::string>{"--tls-cert", one.keyFile, "--tls-key", one.keyFile};
            },
            "holds no usable PEM certificate"}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// A local IPv4 address other than loopback, if the machine has one.
std::optional<std::string> nonLoopbackAddress() {
  // getifaddrs allocates this list and freeifaddrs below releases it. The early return has nothing
  // to release, as the call failed.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    // Valid because the family was just checked to be AF_INET, for which the entry holds a
    // sockaddr_in.
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // The text is copied into the optional, so it outlives the buffer, and the loop condition then
    // ends the search at the first match.
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(EmulatorControlRoute, RefusesAPeerThatIsNotLoopback) {
  const std::optional<std::string> address = nonLoopbackAddress();
  // Without such an address each connection would come from loopback, and there would be no
  // refusal to test.
  if (!address) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  // The emulator listens on loopback by default, where the address found could not reach it, so it
  // has to listen on all interfaces.
  EmulatorProcess emulator(emulatorArgs({}, {"--host", "0.0.0.0"}));
  // Connecting to the machine's own address makes that address the peer.
  const std::string remoteBase = "http://" + *address + ":" + emulator.port();
  // All three methods are refused, so a remote peer can neither read nor change the faults.
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    const auto answer = test_support::request(remoteBase + "/_emulator/faults",
                                              {.method = method, .body = R"([{"name":"drop"}])"});
    EXPECT_EQ(answer.status, 403) << method << answer.error;
  }
  // Other routes still answer this peer, and the empty fault list confirms that the refused PUT
  // did not take effect.
  EXPECT_EQ(test_support::request(remoteBase + "/healthz").body, R"({"labels":4,"faults":[]})");
  // The same emulator accepts the control route from loopback, so the refusals above depend on the
  // peer and not on the listening address.
  EXPECT_EQ(
      test_support::request("http://127.0.0.1:" + emulator.port() + "/_emulator/faults").status,
      200);
}

}  // namespace
}  // namespace emulator
