// The built plinqo-doctor against the built emulator, for what only the program shows: its
// exit status, its output with the secrets of its environment masked (neither the password,
// the proxy's password nor a token in any output, text or JSON), and the situations that need
// the emulator's HTTPS mode with the test authority's certificates. The other situations run
// diagnose() in-process (checks_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "doctor/run_expectations.hpp"
#include "sdk/plinqo.hpp"
#include "support/child_process.hpp"
#include "support/emulator_process.hpp"
#include "support/fake_service.hpp"
#include "support/test_authority.hpp"
#include "text/ascii.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUid = "demo-user";
constexpr const char* kPassword = "pa ss&w0rd-7Q";      // appears in no output
constexpr const char* kProxyPassword = "pr0xy-Secret";  // nor does this

std::string buildDir() {
  const char* dir = std::getenv("PLINQO_BUILD_DIR");
  return dir != nullptr ? dir : "build";
}

// One authority for the run: its certificate is the trust store of the rows that trust it.
const test_support::TestAuthority& authority() {
  static const test_support::TestAuthority ca;
  return ca;
}

enum class Tls { none, valid, otherName, expired };

test_support::IssuedCertificate certificateFor(Tls tls) {
  using std::chrono::hours;
  const auto now = std::chrono::system_clock::now();
  switch (tls) {
    case Tls::valid:
      return authority().issue("IP:127.0.0.1", now - hours(1), now + hours(24 * 60));
    case Tls::otherName:
      return authority().issue("DNS:other.example", now - hours(1), now + hours(24 * 60));
    case Tls::expired:
      return authority().issue("IP:127.0.0.1", now - hours(24 * 60), now - hours(24 * 30));
    case Tls::none:
      break;
  }
  return {};
}

// The built emulator's arguments for a situation.
std::vector<std::string> emulatorArgs(const std::vector<std::string>& faults, Tls tls,
                                      bool emptyAccount) {
  std::vector<std::string> args;
  if (!emptyAccount) args.insert(args.end(), {"--uid", kUid, "--pass", kPassword});
  for (const std::string& fault : faults) {
    args.push_back("--fault");
    args.push_back(fault);
  }
  if (tls != Tls::none) {
    const test_support::IssuedCertificate certificate = certificateFor(tls);
    args.insert(args.end(),
                {"--tls-cert", certificate.certificateFile, "--tls-key", certificate.keyFile});
  }
  return args;
}

struct DoctorRun {
  test_support::Finished text;
  test_support::Finished json;
  std::chrono::steady_clock::duration textElapsed{};
};

// The doctor with the site's settings in a clean environment: no proxy, and the given trust
// store (none: the system's).
DoctorRun runDoctor(const std::string& host, const std::string& password,
                    const std::vector<std::string>& args, const std::string& caFile,
                    const std::vector<std::string>& variables = {}, const std::string& uid = kUid) {
  std::vector<std::string> extra = variables;
  extra.insert(extra.end(), {"PLINQO_PUBLIC_HOST=" + host, "PLINQO_DEMO_UID=" + uid,
                             "PLINQO_DEMO_PASS=" + password});
  if (!caFile.empty()) extra.push_back("SSL_CERT_FILE=" + caFile);
  const auto environment = test_support::environmentWithout(
      {"PLINQO_PUBLIC_HOST", "PLINQO_DEMO_UID", "PLINQO_DEMO_PASS", "SSL_CERT_FILE", "SSL_CERT_DIR",
       "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"},
      extra);
  const std::string doctor = buildDir() + "/plinqo-doctor";
  // Both at once: a run against a service that never answers takes its full limits.
  const auto started = std::chrono::steady_clock::now();
  test_support::ChildProcess text(doctor, args, environment);
  std::vector<std::string> jsonArgs = args;
  jsonArgs.push_back("--json");
  test_support::ChildProcess json(doctor, jsonArgs, environment);
  DoctorRun run;
  run.text = text.waitForExit();
  run.textElapsed = std::chrono::steady_clock::now() - started;
  run.json = json.waitForExit();
  return run;
}

// The line of each check in the text output ("[MARK] check: ..."), by check name.
std::map<std::string, std::string> linesByCheck(const std::string& out) {
  std::map<std::string, std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = std::min(out.find('\n', start), out.size());
    const std::string text = out.substr(start, end - start);
    const size_t colon = text.find(": ");
    if (text.size() > 7 && text[0] == '[' && text[5] == ']' && text[6] == ' ' &&
        colon != std::string::npos) {
      lines[text.substr(7, colon - 7)] = text;
    }
    start = end + 1;
  }
  return lines;
}

// What a situation is expected to show: the mark of each check (checks not named: PASS), and
// phrases of the named checks' lines.
struct Situation {
  const char* name = "";
  Tls tls = Tls::none;
  bool trustTheAuthority = true;
  std::string password = kPassword;
  bool throughDeadProxy = false;  // http_proxy, with a password, at a port that refuses
  std::map<std::string, std::string> marks{};    // check → "WARN", "FAIL" or "SKIP"
  std::map<std::string, std::string> phrases{};  // check → a phrase of its line
};

void PrintTo(const Situation& row, std::ostream* out) {
  *out << row.name;
}

const std::map<std::string, std::string> kSkippedAfterConnect = {
    {"connect", "FAIL"}, {"clock", "SKIP"},  {"token", "SKIP"},
    {"list", "SKIP"},    {"editor", "SKIP"}, {"thumbnails", "SKIP"}};

const std::map<std::string, std::string> kSkippedAfterToken = {
    {"token", "FAIL"}, {"list", "SKIP"}, {"editor", "SKIP"}, {"thumbnails", "SKIP"}};

std::vector<Situation> situations() {
  return {
      {.name = "AllGood",
       .tls = Tls::valid,
       .phrases = {{"connect", "certificate chain verified against SSL_CERT_FILE"},
                   {"token", "valid for 7200 s"},
                   {"list", "in subclass \"user1\""},
                   {"editor", "no X-Frame-Options or CSP frame-ancestors restricts framing"},
                   {"thumbnails", "is an image"}}},
      {.name = "WrongPassword",
       .password = "not-the-password",
       .marks = kSkippedAfterToken,
       .phrases = {{"token", "the service refused the token exchange: \""}}},
      {.name = "ProxyRefusesConnections",
       .throughDeadProxy = true,
       .marks = kSkippedAfterConnect,
       .phrases = {{"resolve", "through the proxy http://proxy-user:xxxxx@127.0.0.1:"},
                   {"connect", "no connection to the proxy http://proxy-user:xxxxx@127.0.0.1:"}}},
      {.name = "UntrustedCertificate",
       .tls = Tls::valid,
       .trustTheAuthority = false,
       .marks = kSkippedAfterConnect,
       .phrases = {{"connect", "is not trusted by the system's trusted roots"}}},
      {.name = "CertificateForAnotherName",
       .tls = Tls::otherName,
       .marks = kSkippedAfterConnect,
       .phrases = {{"connect",
                    "certificate is for another name (DNS:other.example), not "
                    "127.0.0.1"}}},
      {.name = "ExpiredCertificate",
       .tls = Tls::expired,
       .marks = kSkippedAfterConnect,
       .phrases = {{"connect", "the service's certificate expired on"}}},
  };
}

const std::set<std::string> kFindingMembers = {"check", "mark", "found", "fix", "details"};

std::set<std::string> memberNames(const boost::json::object& object) {
  std::set<std::string> names;
  for (const auto& member : object) names.emplace(member.key());
  return names;
}

class DoctorSituation : public ::testing::TestWithParam<Situation> {};

TEST_P(DoctorSituation, ShowsTheExpectedMarksAndExplanations) {
  const Situation& situation = GetParam();
  const test_support::EmulatorProcess emulator(emulatorArgs({}, situation.tls, false));
  const std::string caFile = situation.tls != Tls::none && situation.trustTheAuthority
                                 ? authority().certificateFile()
                                 : "";

  std::optional<test_support::RefusingPort> deadProxy;
  std::vector<std::string> variables;
  if (situation.throughDeadProxy) {
    deadProxy.emplace();
    variables.push_back(std::string("http_proxy=http://proxy-user:") + kProxyPassword +
                        "@127.0.0.1:" + std::to_string(deadProxy->port()));
  }
  const DoctorRun run = runDoctor(emulator.baseUrl(), situation.password, {}, caFile, variables);
  SCOPED_TRACE("doctor's output:\n" + run.text.out + run.text.err);

  const auto lines = linesByCheck(run.text.out);
  const auto document = boost::json::parse(run.json.out).as_object();
  const auto& findings = document.at("findings").as_array();
  ASSERT_EQ(findings.size(), doctor::kChecks.size());
  // The members the README names for scripts, and no others.
  EXPECT_EQ(memberNames(document), (std::set<std::string>{"service", "siteOrigin", "ok", "failed",
                                                          "warnings", "findings"}));
  for (const auto& finding : findings) {
    const auto names = memberNames(finding.as_object());
    EXPECT_TRUE(
        std::includes(kFindingMembers.begin(), kFindingMembers.end(), names.begin(), names.end()))
        << boost::json::serialize(finding);
    EXPECT_TRUE(names.contains("check") && names.contains("mark") && names.contains("found"));
  }
  bool anyFailed = false;
  for (size_t index = 0; index < doctor::kChecks.size(); ++index) {
    const std::string& check = doctor::kChecks[index];
    const auto expected = situation.marks.find(check);
    const std::string mark = expected == situation.marks.end() ? "PASS" : expected->second;
    anyFailed = anyFailed || mark == "FAIL";
    ASSERT_TRUE(lines.contains(check)) << check;
    EXPECT_THAT(lines.at(check), ::testing::StartsWith("[" + mark + "] " + check + ": "));
    // The JSON document holds the same findings in the same order.
    EXPECT_EQ(findings[index].at("check").as_string(), check);
    const std::string lowerMark = text::lowerCase(mark);
    EXPECT_EQ(findings[index].at("mark").as_string(), lowerMark) << check;
    if ((mark == "WARN" || mark == "FAIL")) {
      EXPECT_THAT(lines.at(check), HasSubstr(". Fix: ")) << check;
      EXPECT_TRUE(findings[index].as_object().contains("fix")) << check;
    }
  }
  for (const auto& [check, phrase] : situation.phrases) {
    EXPECT_THAT(lines.at(check), HasSubstr(phrase)) << check;
  }
  EXPECT_EQ(run.text.exitStatus, anyFailed ? 1 : 0);
  EXPECT_EQ(run.json.exitStatus, run.text.exitStatus);
  EXPECT_EQ(document.at("ok").as_bool(), !anyFailed);
  // Every network step has its own limit, and the run has one of about a minute.
  EXPECT_LT(run.textElapsed, std::chrono::seconds(60));

  // The secrets: the password as given and as a URL carries it, and any emulator token (32
  // hexadecimal digits), in neither output.
  for (const std::string& out : {run.text.out, run.text.err, run.json.out, run.json.err}) {
    EXPECT_THAT(out, Not(HasSubstr(situation.password)));
    EXPECT_THAT(out, Not(HasSubstr(kProxyPassword)));
    EXPECT_THAT(out, Not(HasSubstr(sdk::queryEscape(situation.password))));
    EXPECT_FALSE(doctor::holdsTokenLikeRun(out)) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DoctorSituation, ::testing::ValuesIn(situations()),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that echoes the secrets back in its messages: the doctor masks them all the same.
TEST(DoctorSecrets, EchoedPasswordAndTokenAreMasked) {
  const std::string token = "tok-Kq93-pinned";
  test_support::FakeService service;
  service.reply(
      "/api/get-access-token",
      test_support::FakeReply::json(R"({"rc":"OK","token":")" + token + R"(","expirt":7200})"));
  service.reply("/api/get-label-list",
                test_support::FakeReply::json(R"({"rc":"ERR","errmsg":"token )" + token +
                                              R"( of the account with password )" + kPassword +
                                              R"( is not allowed to list"})"));
  const DoctorRun run = runDoctor(service.baseUrl(), kPassword, {}, "");
  SCOPED_TRACE(run.text.out);
  EXPECT_THAT(run.text.out, HasSubstr("is not allowed to list"));
  for (const std::string& out : {run.text.out, run.json.out}) {
    EXPECT_THAT(out, Not(HasSubstr(token)));
    EXPECT_THAT(out, Not(HasSubstr(kPassword)));
    EXPECT_THAT(out, HasSubstr("token xxxxx of the account with password xxxxx"));
  }
  EXPECT_EQ(run.text.exitStatus, 1);
}

TEST(DoctorUsage, ABadSiteOriginIsAUsageError) {
  const auto finished =
      test_support::ChildProcess(buildDir() + "/plinqo-doctor", {"--site-origin", "labels"},
                                 test_support::environmentWithout({}))
          .waitForExit();
  EXPECT_EQ(finished.exitStatus, 2);
  EXPECT_THAT(finished.err, HasSubstr("invalid value \"labels\" for flag -site-origin"));
  EXPECT_EQ(finished.out, "");
}

}  // namespace
