// diagnose() in this process, with short limits, on this machine's network against the
// emulator's library on a loopback port (its faults make the situations users meet) or the fake
// service (for answers the emulator never gives): the mark of every check, the phrases that
// explain them, the exit status, and neither the password nor a token in the text or JSON
// report. Each check's own findings over scripted answers are in findings_test.cpp.
#include "doctor/checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "doctor/clock.hpp"
#include "doctor/explain.hpp"
#include "doctor/run_expectations.hpp"
#include "emulator/faults.hpp"
#include "emulator/label_service.hpp"
#include "emulator/routes.hpp"
#include "emulator/seed.hpp"
#include "emulator/server.hpp"
#include "sdk/plinqo.hpp"
#include "support/fake_service.hpp"
#include "support/table_rows.hpp"

namespace doctor {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUid = "demo-user";
constexpr const char* kPassword = "pa ss&w0rd-7Q";  // appears in no report

// Long enough for any answer under the sanitizers; a service that never answers is given less.
const StepLimits kLimits{.resolve = std::chrono::seconds(2),
                         .connect = std::chrono::seconds(2),
                         .tlsHandshake = std::chrono::seconds(2),
                         .reply = std::chrono::seconds(5),
                         .run = std::chrono::seconds(30)};

// The emulator's library serving on a thread of its own, with the samples as its labels and
// the faults switched on from the start ("delay=600000", as --fault takes them).
class InProcessEmulator {
 public:
  InProcessEmulator(const std::vector<std::string>& faults, emulator::Account account)
      : service_(std::move(account), std::chrono::seconds(7200), emulator::sampleLabels(),
                 [] { return std::chrono::system_clock::now(); }),
        faults_(parsed(faults)),
        routes_(service_, faults_) {
    auto opened =
        emulator::Server::open({.host = "127.0.0.1", .port = 0}, routes_, [](std::string_view) {});
    if (const auto* error = std::get_if<std::string>(&opened)) throw std::runtime_error(*error);
    server_ = std::get<std::unique_ptr<emulator::Server>>(std::move(opened));
    serving_ = std::thread([this] { server_->run(); });
  }
  ~InProcessEmulator() {
    server_->stop();
    serving_.join();
  }
  InProcessEmulator(const InProcessEmulator&) = delete;
  InProcessEmulator& operator=(const InProcessEmulator&) = delete;

  std::string baseUrl() const { return server_->baseUrl(); }

 private:
  static std::vector<emulator::Fault> parsed(const std::vector<std::string>& specs) {
    std::vector<emulator::Fault> faults;
    for (const std::string& spec : specs) {
      auto fault = emulator::parseFaultSpec(spec);
      if (const auto* error = std::get_if<emulator::FaultError>(&fault)) {
        throw std::runtime_error(error->message);
      }
      faults.push_back(std::get<emulator::Fault>(std::move(fault)));
    }
    return faults;
  }

  emulator::LabelService service_;
  emulator::FaultSet faults_;
  emulator::Routes routes_;
  std::unique_ptr<emulator::Server> server_;
  std::thread serving_;
};

DoctorInput inputFor(std::string host, std::string uid, std::string password) {
  return {.host = std::move(host),
          .uid = std::move(uid),
          .pass = std::move(password),
          .onPremises = false,
          .ip = "",
          .http = {},
          .siteOrigin = {"http", "localhost", 8000}};
}

// The system's clocks, the wall clock shifted by `shift`.
DoctorClocks clocksShiftedBy(std::chrono::seconds shift) {
  return {.wall = [shift] { return std::chrono::system_clock::now() + shift; },
          .steady = [] { return std::chrono::steady_clock::now(); }};
}

const Finding& findingOf(const Report& report, std::string_view check) {
  for (const Finding& finding : report.findings) {
    if (finding.check == check) return finding;
  }
  throw std::runtime_error("no finding for " + std::string(check));
}

// What a situation is expected to show: the mark of each check (checks not named: pass), and
// phrases of the named checks' findings and fixes.
struct Situation {
  const char* name = "";
  std::vector<std::string> faults{};
  std::string password = kPassword;
  bool unreachable = false;   // point the doctor at a port that refuses connections
  bool emptyAccount = false;  // empty user ID and password, on both sides
  std::string hostSuffix{};   // appended to the service's base URL in the settings
  std::string host{};         // instead of the emulator's base URL
  Origin siteOrigin{"http", "localhost", 8000};
  StepLimits limits = kLimits;
  std::chrono::seconds wallClockShift{0};  // this machine's clock against the system's
  std::map<std::string, Mark> marks{};
  std::multimap<std::string, std::string> found{};  // check → a phrase of what it found
  std::multimap<std::string, std::string> fix{};    // check → a phrase of its fix
};

void PrintTo(const Situation& row, std::ostream* out) {
  *out << row.name;
}

const std::map<std::string, Mark> kSkippedAfterConnect = {
    {"connect", Mark::fail}, {"clock", Mark::skip},  {"token", Mark::skip},
    {"list", Mark::skip},    {"editor", Mark::skip}, {"thumbnails", Mark::skip}};

const std::map<std::string, Mark> kSkippedAfterSettings = {
    {"settings", Mark::fail}, {"resolve", Mark::skip},   {"connect", Mark::skip},
    {"clock", Mark::skip},    {"token", Mark::skip},     {"list", Mark::skip},
    {"editor", Mark::skip},   {"thumbnails", Mark::skip}};

const std::map<std::string, Mark> kSkippedAfterToken = {{"token", Mark::fail},
                                                        {"list", Mark::skip},
                                                        {"editor", Mark::skip},
                                                        {"thumbnails", Mark::skip}};

std::vector<Situation> situations() {
  const std::string inStep = std::to_string(kInStepSeconds);
  StepLimits impatient = kLimits;
  impatient.reply = milliseconds(300);
  StepLimits spent = kLimits;
  spent.run = milliseconds(0);
  StepLimits quickConnect = kLimits;
  quickConnect.connect = milliseconds(300);
  const auto withSettingsWarned = [](std::map<std::string, Mark> marks) {
    marks["settings"] = Mark::warn;
    return marks;
  };
  return {
      {.name = "AllGoodOverHttp",
       .found = {{"connect", "TCP connection to 127.0.0.1 port "},
                 {"clock", "(within " + inStep + " s)"},
                 {"token", "valid for 7200 s"},
                 {"list", "in subclass \"user1\""},
                 {"editor", "no X-Frame-Options or CSP frame-ancestors restricts framing"},
                 {"thumbnails", "is an image"}}},
      {.name = "ErrorWithoutMessage",
       .faults = {"err-without-message"},
       .marks = kSkippedAfterToken,
       .found = {{"token", "without a message (rc \"ERR\""}},
       .fix = {{"token", "look in the service's log for why it refuses; "}}},
      {.name = "UnreachablePort",
       .unreachable = true,
       .marks = kSkippedAfterConnect,
       .found = {{"connect", "connection refused: nothing listens on 127.0.0.1 port"},
                 {"token", "not checked: the service cannot be reached"}}},
      // 192.0.2.1 is a documentation address: never this machine, and never answering.
      {.name = "PasswordOverHttpToAnotherMachine",
       .host = "http://192.0.2.1:9",
       .limits = quickConnect,
       .marks = withSettingsWarned(kSkippedAfterConnect),
       .found = {{"settings",
                  "the password travels unencrypted over http to a host outside this machine"}},
       .fix = {{"settings", "use the service's https:// address"}}},
      {.name = "ServiceNeverAnswers",
       .faults = {"delay=600000"},
       .limits = impatient,
       .marks = kSkippedAfterConnect,
       .found = {{"connect", "no complete reply within 300 ms"}}},
      {.name = "RunLimitSpentBeforeTheConnection",
       .limits = spent,
       .marks = {{"connect", Mark::skip},
                 {"clock", Mark::skip},
                 {"token", Mark::skip},
                 {"list", Mark::skip},
                 {"editor", Mark::skip},
                 {"thumbnails", Mark::skip}},
       .found = {{"connect", "not checked: the run's limit of 0 s is over"},
                 {"thumbnails", "not checked: the run's limit of 0 s is over"}}},
      // Token lifetimes count from their issue, so even an hour's skew is only a warning.
      {.name = "ClockAnHourAhead",
       .faults = {"clock-offset=3600"},
       .marks = {{"clock", Mark::warn}},
       .found = {{"clock",
                  "s behind the service's (more than " + inStep + " s). Tokens are not affected"},
                 {"clock", "logs disagree"}}},
      {.name = "ClockAMinuteBehind",
       .faults = {"clock-offset=-60"},
       .marks = {{"clock", Mark::warn}},
       .found = {{"clock", "s ahead of the service's (more than " + inStep + " s)"}}},
      {.name = "ThisMachinesClockAnHourBehind",
       .wallClockShift = std::chrono::hours(-1),
       .marks = {{"clock", Mark::warn}},
       .found = {{"clock", "s behind the service's (more than " + inStep + " s)"}},
       .fix = {{"clock", "timedatectl set-ntp true"}}},
      // The deployment kit's emulator takes no credentials; the token check judges them.
      {.name = "EmptyCredentialsInPublicMode",
       .emptyAccount = true,
       .found = {{"settings", "user ID empty, password empty"},
                 {"token", "the service issued a token"}}},
      {.name = "TrailingSlashStopsTheRunWithEveryCheckListed",
       .hostSuffix = "/",
       .marks = kSkippedAfterSettings,
       .found = {{"settings", "it ends with \"/\""},
                 {"resolve", "not checked: the settings check failed"},
                 {"connect", "not checked: the settings check failed"}}},
      {.name = "TokenRefusedRightAfterIssue",
       .faults = {"expired-token"},
       .marks = {{"list", Mark::fail}, {"thumbnails", Mark::skip}},
       .found = {{"list", "s after it issued the token)"},
                 {"thumbnails", "no thumbnail fetched: the label list failed"}},
       .fix = {{"list", "different service instances that do not share tokens"}}},
      {.name = "ListReplyOverTheLimit",
       .faults = {"large-body=17@/api/get-label-list"},
       .marks = {{"list", Mark::fail}, {"thumbnails", Mark::skip}},
       .found = {{"list", "the site refuses a reply over 16 MiB"}},
       .fix = {{"list", "delete labels the demo does not need"}}},
      {.name = "EditorDeniesFraming",
       .faults = {"frame-options=DENY"},
       .marks = {{"editor", Mark::fail}},
       .found = {{"editor", "X-Frame-Options: DENY forbids framing"}}},
      {.name = "EditorFramedOnlyByAnotherOrigin",
       .faults = {"frame-ancestors=https://other.example"},
       .marks = {{"editor", Mark::fail}},
       .found = {{"editor",
                  "\"frame-ancestors https://other.example\" does not admit "
                  "http://localhost:8000"}}},
      {.name = "HttpsSiteWithHttpService",
       .siteOrigin = {"https", "localhost", 8443},
       .marks = {{"editor", Mark::fail}, {"thumbnails", Mark::fail}},
       .found = {{"editor", "mixed content"}, {"thumbnails", "mixed content"}},
       .fix = {{"editor", "so that the site's https pages can load it"}}},
      {.name = "LoopbackServiceWithPublicSiteOrigin",
       .siteOrigin = {"http", "203.0.113.10", 8000},
       .marks = {{"thumbnails", Mark::warn}},
       .found = {{"thumbnails",
                  "address is loopback while the site origin "
                  "http://203.0.113.10:8000 is public"}}},
      {.name = "TruncatedListReply",
       .faults = {"truncate@/api/get-label-list"},
       .marks = {{"list", Mark::fail}, {"thumbnails", Mark::skip}},
       .found = {{"list", "cut off before its end"}}},
      {.name = "ShortTokenLifetime",
       .faults = {"token-lifetime=30"},
       .marks = {{"token", Mark::warn}},
       .found = {{"token", "valid for 30 s, under a minute"}}},
      {.name = "HtmlErrorPageInsteadOfTheToken",
       .faults = {"html-error=502@/api/get-access-token"},
       .marks = kSkippedAfterToken,
       .found = {{"token", "(HTTP 502, text/html"}}},
  };
}

class DoctorChecks : public ::testing::TestWithParam<Situation> {};

TEST_P(DoctorChecks, ShowsTheExpectedMarksAndExplanations) {
  const Situation& situation = GetParam();
  const std::string uid = situation.emptyAccount ? "" : kUid;
  const std::string password = situation.emptyAccount ? "" : situation.password;
  std::optional<InProcessEmulator> emulator;
  std::optional<test_support::RefusingPort> refusing;
  std::string host;
  if (!situation.host.empty()) {
    host = situation.host;
  } else if (situation.unreachable) {
    refusing.emplace();
    host = "http://127.0.0.1:" + std::to_string(refusing->port());
  } else {
    emulator.emplace(situation.faults, emulator::Account{.uid = uid, .pass = password});
    host = emulator->baseUrl() + situation.hostSuffix;
  }
  DoctorInput input = inputFor(host, uid, password);
  input.siteOrigin = situation.siteOrigin;

  SystemNetwork network;
  const Report report =
      diagnose(input, situation.limits, clocksShiftedBy(situation.wallClockShift), network);
  const std::string text = renderText(report);
  const std::string json = renderJson(report);
  SCOPED_TRACE("the report:\n" + text);

  ASSERT_EQ(report.findings.size(), kChecks.size());
  bool anyFailed = false;
  for (size_t index = 0; index < kChecks.size(); ++index) {
    const Finding& finding = report.findings[index];
    EXPECT_EQ(finding.check, kChecks[index]);
    const auto expected = situation.marks.find(finding.check);
    const Mark mark = expected == situation.marks.end() ? Mark::pass : expected->second;
    EXPECT_EQ(finding.mark, mark) << finding.check;
    anyFailed = anyFailed || mark == Mark::fail;
    if (mark == Mark::warn || mark == Mark::fail) {
      // One sentence, with its period.
      EXPECT_THAT(finding.fix, ::testing::EndsWith(".")) << finding.check;
      EXPECT_THAT(finding.fix, Not(::testing::EndsWith(".."))) << finding.check;
    }
  }
  for (const auto& [check, phrase] : situation.found) {
    EXPECT_THAT(findingOf(report, check).found, HasSubstr(phrase)) << check;
  }
  for (const auto& [check, phrase] : situation.fix) {
    EXPECT_THAT(findingOf(report, check).fix, HasSubstr(phrase)) << check;
  }
  EXPECT_EQ(exitStatus(report), anyFailed ? 1 : 0);
  EXPECT_EQ(boost::json::parse(json).at("ok").as_bool(), !anyFailed);

  // The password as given and as a URL carries it, and any emulator token (32 hexadecimal
  // digits), in neither report.
  for (const std::string& out : {text, json}) {
    if (!password.empty()) {
      EXPECT_THAT(out, Not(HasSubstr(password)));
      EXPECT_THAT(out, Not(HasSubstr(sdk::queryEscape(password))));
    }
    EXPECT_FALSE(holdsTokenLikeRun(out)) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Emulator, DoctorChecks, ::testing::ValuesIn(situations()),
                         test_support::ByRowName());

// A service whose root answer carries no Date, while its API replies do: the clock is judged
// from the first answer that has one.
TEST(DoctorClock, IsJudgedFromTheFirstAnswerWithADate) {
  const auto anHourAhead = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::time_t when = std::chrono::system_clock::to_time_t(anHourAhead);
  std::tm fields{};
  gmtime_r(&when, &fields);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  test_support::FakeService service;
  test_support::FakeReply token =
      test_support::FakeReply::json(R"({"rc":"OK","token":"t1","expirt":7200})");
  token.headers.push_back({"Date", date});
  service.reply("/api/get-access-token", token);
  service.reply("/api/get-label-list", test_support::FakeReply::json(R"({"rc":"OK","data":[]})"));
  SystemNetwork network;
  const Report report = diagnose(inputFor(service.baseUrl(), kUid, kPassword), kLimits,
                                 clocksShiftedBy(std::chrono::seconds(0)), network);
  SCOPED_TRACE(renderText(report));
  const Finding& clock = findingOf(report, "clock");
  EXPECT_EQ(clock.mark, Mark::warn);
  EXPECT_THAT(clock.found, ::testing::StartsWith("this machine's clock is "));
  EXPECT_THAT(clock.found, HasSubstr("s behind the service's"));
}

// A service whose token refusal repeats what it was sent, or tries to drive the terminal: the
// doctor masks and quotes what it quotes of the service, and leaves its own sentences alone.
struct EchoSituation {
  const char* name = "";
  std::string password;
  test_support::FakeReply tokenReply;
  bool throughProxy = false;  // the answer comes from an http_proxy with a user and password
  std::vector<std::string> textShows;   // in the text report
  std::vector<std::string> neverShown;  // in neither report
};

void PrintTo(const EchoSituation& situation, std::ostream* out) {
  *out << situation.name;
}

std::vector<EchoSituation> echoSituations() {
  const auto refusal = [](const std::string& errmsg) {
    return test_support::FakeReply::json(R"({"rc":"ERR","errmsg":")" + errmsg + R"("})");
  };
  test_support::FakeReply hostileType =
      test_support::FakeReply::json("<html>bad gateway</html>", 502);
  hostileType.headers = {{"Content-Type", "text/html\x1b[2J\x07"}};
  return {
      {.name = "OneLetterPasswordLeavesTheDoctorsWordsAlone",
       .password = "p",
       .tokenReply = refusal("bad passwd=p"),
       .textShows = {"plinqo-doctor: service http://127.0.0.1:", "user ID set, password set",
                     "the service refused the token exchange: \"bad xxxxxasswd=xxxxx\"",
                     "check PLINQO_DEMO_UID and PLINQO_DEMO_PASS: the service does not accept "
                     "this account's user ID and password."},
       .neverShown = {"httxxxxx", "xxxxxassword"}},
      {.name = "PasswordThatIsPartOfAWord",
       .password = "pass",
       .tokenReply = refusal("wrong pass"),
       .textShows = {"user ID set, password set", "\"wrong xxxxx\""},
       .neverShown = {"xxxxxword", "wrong pass"}},
      {.name = "TerminalSequencesInTheMessage",
       .password = kPassword,
       .tokenReply = refusal(R"(\u001b]0;owned\u0007\u001b[2J\u009b done)"),
       .textShows = {R"("\u001b]0;owned\u0007\u001b[2J\u009b done")"},
       .neverShown = {"\x1b", "\x07", "\xc2\x9b"}},
      {.name = "TerminalSequencesInTheContentType",
       .password = kPassword,
       .tokenReply = hostileType,
       .textShows = {R"((HTTP 502, text/html\u001b[2J\u0007) is not the service's JSON)"},
       .neverShown = {"\x1b", "\x07"}},
      {.name = "ProxyPasswordAsSent",
       .password = kPassword,
       .tokenReply = refusal("proxy said proxy-user:pr0xy@Pass, pr0xy%40Pass"),
       .throughProxy = true,
       .textShows = {"through the proxy http://proxy-user:xxxxx@127.0.0.1:",
                     "\"proxy said xxxxx:xxxxx, xxxxx\""},
       .neverShown = {"pr0xy@Pass", "pr0xy%40Pass"}},
  };
}

class DoctorEcho : public ::testing::TestWithParam<EchoSituation> {};

TEST_P(DoctorEcho, MasksAndQuotesOnlyWhatTheServiceSays) {
  const EchoSituation& situation = GetParam();
  test_support::FakeService service;
  const test_support::RefusingPort unreached;
  DoctorInput input = inputFor(service.baseUrl(), kUid, situation.password);
  if (situation.throughProxy) {
    // Never reached: the proxy answers for it.
    input.host = "http://127.0.0.1:" + std::to_string(unreached.port());
    input.http.httpProxy =
        "http://proxy-user:pr0xy%40Pass@127.0.0.1:" + std::to_string(service.port());
  }
  const std::string tokenPath =
      (situation.throughProxy ? input.host : "") + "/api/get-access-token";
  service.reply(tokenPath, situation.tokenReply);
  SystemNetwork network;
  const Report report = diagnose(input, kLimits, clocksShiftedBy(std::chrono::seconds(0)), network);
  const std::string text = renderText(report);
  const std::string json = renderJson(report);
  SCOPED_TRACE("the report:\n" + text);
  ASSERT_FALSE(service.requests(tokenPath).empty());
  for (const std::string& phrase : situation.textShows) {
    EXPECT_THAT(text, HasSubstr(phrase));
  }
  for (const std::string& out : {text, json}) {
    for (const std::string& hidden : situation.neverShown) {
      EXPECT_THAT(out, Not(HasSubstr(hidden)));
    }
  }
  EXPECT_NO_THROW(boost::json::parse(json));
}

INSTANTIATE_TEST_SUITE_P(Table, DoctorEcho, ::testing::ValuesIn(echoSituations()),
                         test_support::ByRowName());

}  // namespace
}  // namespace doctor
