// Each check's findings, one row each, over scripted answers of the network and clocks that
// move only when a row moves them: the mark, the whole sentence of what was found and of the
// fix, and the reason the checks after a failed one give. What the doctor asks of the network
// (which requests, under which limits) is checked over the same script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "doctor/checks.hpp"
#include "doctor/clock.hpp"
#include "doctor/run_expectations.hpp"
#include "doctor/scripted_network.hpp"
#include "sdk/service_urls.hpp"
#include "support/table_rows.hpp"

namespace doctor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using Answer = ScriptedNetwork::Answer;

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01 00:00:00 UTC, this machine's clock
constexpr std::int64_t kDay = 86400;
constexpr const char* kPassword = "pa ss&w0rd-7Q";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kRefused = "Get \"http://127.0.0.1:7000/\": Couldn't connect to server";

const StepLimits kLimits{.resolve = seconds(2),
                         .connect = seconds(3),
                         .tlsHandshake = seconds(4),
                         .reply = seconds(6),
                         .run = seconds(40)};

std::string httpDate(std::int64_t unixSeconds) {
  const auto when = static_cast<std::time_t>(unixSeconds);
  std::tm fields{};
  gmtime_r(&when, &fields);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  return date;
}

// Everything a run is given. The clocks stand still unless a row or an answer moves them.
struct Scene {
  DoctorInput input{.host = "http://127.0.0.1:7000",
                    .uid = "demo-user",
                    .pass = kPassword,
                    .onPremises = false,
                    .ip = "",
                    .http = {},
                    .siteOrigin = {"http", "localhost", 8000}};
  StepLimits limits = kLimits;
  ScriptedNetwork network;
  std::chrono::system_clock::time_point wall{seconds(kNow)};
  std::chrono::steady_clock::time_point steady{seconds(1000)};

  DoctorClocks clocks() {
    return {.wall = [this] { return wall; }, .steady = [this] { return steady; }};
  }
  // An answer during which the steady clock moves on by `by`.
  std::function<void()> takes(seconds by) {
    return [this, by] { steady += by; };
  }
};

sdk::ProbeResult json(std::string body, long status = 200) {
  return ScriptedNetwork::reply(status, std::move(body), {{"Content-Type", "application/json"}});
}

std::string labels(const std::vector<std::string>& ids) {
  std::string body = R"({"rc":"OK","data":[)";
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (index > 0) body += ',';
    body += R"({"name":"n","subclass":"user1","id":")" + ids[index] + "\"}";
  }
  return body + "]}";
}

// The list of subclass user1, then the list of all labels.
void listReplies(Scene& scene, const std::vector<std::string>& inSubclass,
                 const std::vector<std::string>& all) {
  scene.network.forget("/api/get-label-list");
  scene.network.enqueue("/api/get-label-list", json(labels(inSubclass)));
  scene.network.enqueue("/api/get-label-list", json(labels(all)));
}

// A service that answers everything as it should, its clock in step with this machine's.
void healthyService(Scene& scene) {
  scene.network.answer(
      "/", ScriptedNetwork::reply(200, "<html></html>",
                                  {{"Date", httpDate(kNow)}, {"Content-Type", "text/html"}}));
  scene.network.answer("/api/get-access-token", json(std::string(R"({"rc":"OK","token":")") +
                                                     kToken + R"(","expirt":7200})"));
  listReplies(scene, {"L1"}, {"L1", "L2", "L3"});
  scene.network.answer(
      "/third-edit",
      ScriptedNetwork::reply(200, "<html></html>", {{"Content-Type", "text/html; charset=utf-8"}}));
  scene.network.answer("/utils/thumb",
                       ScriptedNetwork::reply(200, "\x89PNG", {{"Content-Type", "image/png"}}));
}

sdk::ProbeResult withHeader(sdk::ProbeResult result, std::string name, std::string value) {
  result.headers.emplace_back(std::move(name), std::move(value));
  return result;
}

// The root answer with a Date `offset` seconds off this machine's clock.
void serviceClockOff(Scene& scene, std::int64_t offset) {
  scene.network.answer("/", ScriptedNetwork::reply(200, "", {{"Date", httpDate(kNow + offset)}}));
}

// The root answer over https with a certificate that ends `daysLeft` days and an hour from now.
void certificateEndsIn(Scene& scene, std::int64_t daysLeft) {
  scene.input.host = "https://127.0.0.1:7443";
  sdk::ProbeResult root = ScriptedNetwork::reply(200, "", {{"Date", httpDate(kNow)}});
  root.httpVersion = "HTTP/2";
  root.certificates = {{.subject = "CN=127.0.0.1",
                        .issuer = "CN=Test Authority",
                        .alternativeNames = "IP Address:127.0.0.1",
                        .notBefore = kNow - 30 * kDay,
                        .notAfter = kNow + daysLeft * kDay + 3600}};
  scene.network.answer("/", root);
}

sdk::ProbeResult certificateRefused(sdk::CertificateProblem problem, std::string cause) {
  sdk::ProbeResult result = ScriptedNetwork::failed(
      sdk::ProbeFailure::certificate, "Get \"https://127.0.0.1:7443/\": " + std::move(cause));
  result.certificateProblem = problem;
  return result;
}

void tokenReply(Scene& scene, Answer answer) {
  scene.network.answer("/api/get-access-token", std::move(answer));
}
void tokenReply(Scene& scene, sdk::ProbeResult result) {
  tokenReply(scene, Answer{.result = std::move(result)});
}

Resolution resolvesTo(std::vector<std::string> addresses) {
  return {.addresses = std::move(addresses), .error = "", .timedOut = false};
}
Resolution resolverSays(std::string error) {
  return {.addresses = {}, .error = std::move(error), .timedOut = false};
}
Resolution resolverSilent() {
  return {.addresses = {}, .error = "", .timedOut = true};
}

sdk::CertificateInfo certificate(std::string subject, std::string issuer,
                                 std::string alternativeNames) {
  return {.subject = std::move(subject),
          .issuer = std::move(issuer),
          .alternativeNames = std::move(alternativeNames),
          .notBefore = std::nullopt,
          .notAfter = std::nullopt};
}

const std::string kEditorUrl = "http://127.0.0.1:7000/third-edit?subclass=user1&tpid=&token=xxxxx";
const std::string kClockWarning =
    " Tokens are not affected (their lifetime counts from their issue), but the times in the "
    "site's and the service's logs disagree by as much, and a certificate within that distance "
    "of its start or end date looks not yet valid or expired to one side";
const std::string kClockFix =
    "set the clock right on the machine that is off and keep it synchronised (NTP, e.g. "
    "timedatectl set-ntp true).";
const std::string kListRefusedFix =
    "if the service's message is about the token, the token exchange and the list reached "
    "different service instances that do not share tokens (several behind one address), or the "
    "service ends tokens sooner than the lifetime it announces: point the base URL at one "
    "instance or have the instances share tokens, and see the service's log. Otherwise the "
    "account may not list labels: check its rights on the service.";
const std::string kLoopbackFromPublic =
    "the service's address is loopback while the site origin http://site.example is public: "
    "browsers load the editor and the thumbnails from the service directly, and visitors' "
    "browsers cannot reach a loopback address";
const std::string kReachableFix =
    "give the site a service address that the visitors' browsers reach (PLINQO_PUBLIC_HOST).";
const std::string kThumbnailFix =
    "check the service's thumbnails (/utils/thumb): the list page shows broken images.";

struct FindingRow {
  const char* name = "";
  std::function<void(Scene&)> arrange;
  std::string check;
  Mark mark = Mark::pass;
  std::string found;     // the whole sentence
  std::string fix = {};  // the whole sentence, with its period; empty for none
};

void PrintTo(const FindingRow& row, std::ostream* out) {
  *out << row.name;
}

std::vector<FindingRow> settingsRows() {
  return {
      {.name = "SettingsOfThePublicService",
       .arrange = [](Scene&) {},
       .check = "settings",
       .found = "base URL http://127.0.0.1:7000 (public service from PLINQO_PUBLIC_HOST; user ID "
                "set, password set)"},
      {.name = "SettingsWithEmptyCredentials",
       .arrange =
           [](Scene& scene) {
             scene.input.uid.clear();
             scene.input.pass.clear();
           },
       .check = "settings",
       .found = "base URL http://127.0.0.1:7000 (public service from PLINQO_PUBLIC_HOST; user ID "
                "empty, password empty)"},
      {.name = "SettingsOnPremises",
       .arrange = [](Scene& scene) { scene.input.onPremises = true; },
       .check = "settings",
       .found = "base URL http://127.0.0.1:7000 (on-premises PlinqoCenter from -ip, which takes "
                "no user ID or password)"},
      {.name = "SettingsWithoutABaseUrl",
       .arrange = [](Scene& scene) { scene.input.host.clear(); },
       .check = "settings",
       .mark = Mark::fail,
       .found = "PLINQO_PUBLIC_HOST is not set, and no -ip was given",
       .fix = "set PLINQO_PUBLIC_HOST to the public service's base URL (https://host, no "
              "trailing slash), or give the on-premises server's address with -ip."},
      {.name = "ResolveSkippedWithoutABaseUrl",
       .arrange = [](Scene& scene) { scene.input.host.clear(); },
       .check = "resolve",
       .mark = Mark::skip,
       .found = "not checked: there is no base URL"},
      {.name = "SettingsWithATrailingSlash",
       .arrange = [](Scene& scene) { scene.input.host += '/'; },
       .check = "settings",
       .mark = Mark::fail,
       .found = "base URL http://127.0.0.1:7000/ (public service from PLINQO_PUBLIC_HOST; user ID "
                "set, password set): it ends with \"/\", so the site would request "
                "http://127.0.0.1:7000//api/get-access-token",
       .fix = "set PLINQO_PUBLIC_HOST to the service's base URL, https://host or "
              "https://host:port, with no path and no trailing slash."},
      {.name = "SettingsOnPremisesWithAPath",
       .arrange =
           [](Scene& scene) {
             scene.input.onPremises = true;
             scene.input.host += "/labels";
           },
       .check = "settings",
       .mark = Mark::fail,
       .found = "base URL http://127.0.0.1:7000/labels (on-premises PlinqoCenter from -ip, which "
                "takes no user ID or password): it has the path \"/labels\", but the site adds "
                "the service's paths (/api/...) to the scheme, host and port only",
       .fix = "give -ip the server's address alone (an IPv6 address in square brackets)."},
      {.name = "ConnectSkippedAfterTheSettingsFailed",
       .arrange = [](Scene& scene) { scene.input.host += '/'; },
       .check = "connect",
       .mark = Mark::skip,
       .found = "not checked: the settings check failed"},
      {.name = "SettingsWithThePasswordOverHttpToAnotherHost",
       .arrange = [](Scene& scene) { scene.input.host = "http://10.0.0.5:7000"; },
       .check = "settings",
       .mark = Mark::warn,
       .found = "base URL http://10.0.0.5:7000 (public service from PLINQO_PUBLIC_HOST; user ID "
                "set, password set): the password travels unencrypted over http to a host "
                "outside this machine",
       .fix = "use the service's https:// address."},
  };
}

std::vector<FindingRow> resolveRows() {
  const auto named = [](Scene& scene) { scene.input.host = "http://service.example:7000"; };
  return {
      {.name = "ResolveAnAddress",
       .arrange = [](Scene&) {},
       .check = "resolve",
       .found = "127.0.0.1 is an address (loopback); no proxy"},
      {.name = "ResolveAName",
       .arrange =
           [named](Scene& scene) {
             named(scene);
             scene.network.resolves("service.example", resolvesTo({"10.0.0.5", "2001:db8::5"}));
           },
       .check = "resolve",
       .found = "service.example resolves to 10.0.0.5 (private), 2001:db8::5 (public); no proxy"},
      {.name = "ResolveANameThatDoesNotResolve",
       .arrange =
           [named](Scene& scene) {
             named(scene);
             scene.network.resolves("service.example", resolverSays("Name or service not known"));
           },
       .check = "resolve",
       .mark = Mark::fail,
       .found = "service.example does not resolve: Name or service not known",
       .fix = "check the host name in PLINQO_PUBLIC_HOST and this machine's DNS settings "
              "(/etc/resolv.conf, /etc/hosts)."},
      {.name = "ConnectSkippedAfterTheNameDidNotResolve",
       .arrange =
           [named](Scene& scene) {
             named(scene);
             scene.network.resolves("service.example", resolverSays("Name or service not known"));
           },
       .check = "connect",
       .mark = Mark::skip,
       .found = "not checked: the service's name does not resolve"},
      {.name = "ResolveWithTheResolverSilent",
       .arrange =
           [named](Scene& scene) {
             named(scene);
             scene.network.resolves("service.example", resolverSilent());
           },
       .check = "resolve",
       .mark = Mark::fail,
       .found = "service.example does not resolve: the resolver gave no answer within 2 s",
       .fix = "check the host name in PLINQO_PUBLIC_HOST and this machine's DNS settings "
              "(/etc/resolv.conf, /etc/hosts)."},
      {.name = "ResolveANameOnlyTheProxyKnows",
       .arrange =
           [named](Scene& scene) {
             named(scene);
             scene.input.http.httpProxy = "http://proxy-user:pr0xy@proxy.example:3128";
             scene.network.resolves("service.example", resolverSays("Name or service not known"));
           },
       .check = "resolve",
       .mark = Mark::warn,
       .found = "service.example does not resolve here (Name or service not known), through the "
                "proxy http://proxy-user:xxxxx@proxy.example:3128",
       .fix = "nothing to do if the proxy resolves it; otherwise check the host name."},
      {.name = "ResolveAHostThatNoProxyCovers",
       .arrange =
           [](Scene& scene) {
             scene.input.http.httpProxy = "http://proxy.example:3128";
             scene.input.http.noProxy = "127.0.0.1";
           },
       .check = "resolve",
       .found = "127.0.0.1 is an address (loopback); no proxy (NO_PROXY covers this host)"},
  };
}

std::vector<FindingRow> connectRows() {
  const auto refused = [](Scene& scene) {
    scene.network.answer(
        "/", ScriptedNetwork::failed(sdk::ProbeFailure::connect, kRefused, ECONNREFUSED));
  };
  return {
      {.name = "ConnectOverHttp",
       .arrange = [](Scene&) {},
       .check = "connect",
       .found = "TCP connection to 127.0.0.1 port 7000 in 1.5 ms; HTTP/1.1"},
      {.name = "ConnectThroughAProxy",
       .arrange = [](Scene& scene) { scene.input.http.httpProxy = "http://proxy.example:3128"; },
       .check = "connect",
       .found = "TCP connection to the proxy at 127.0.0.1 port 7000 in 1.5 ms; HTTP/1.1"},
      {.name = "ConnectWithoutAnHttpVersion",
       .arrange =
           [](Scene& scene) {
             sdk::ProbeResult root = ScriptedNetwork::reply(200, "");
             root.httpVersion.clear();
             scene.network.answer("/", root);
           },
       .check = "connect",
       .found = "TCP connection to 127.0.0.1 port 7000 in 1.5 ms; no HTTP version"},
      {.name = "ConnectRefused",
       .arrange = refused,
       .check = "connect",
       .mark = Mark::fail,
       .found = std::string("connection refused: nothing listens on 127.0.0.1 port 7000 (") +
                kRefused + ")",
       .fix = "start the service, or correct the address and port in PLINQO_PUBLIC_HOST."},
      {.name = "TokenSkippedAfterTheConnectionFailed",
       .arrange = refused,
       .check = "token",
       .mark = Mark::skip,
       .found = "not checked: the service cannot be reached"},
      {.name = "ThumbnailsSkippedAfterTheConnectionFailed",
       .arrange = refused,
       .check = "thumbnails",
       .mark = Mark::skip,
       .found = "not checked: the service cannot be reached"},
      {.name = "ConnectWithoutAReply",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/", ScriptedNetwork::failed(sdk::ProbeFailure::replyTimeout,
                                                               "Operation timed out"));
           },
       .check = "connect",
       .mark = Mark::fail,
       .found = "a request to the service got no complete reply within 6 s, although 127.0.0.1 "
                "port 7000 accepted the connection: the service does not answer",
       .fix = "check that the service runs normally (its log, its load) and that no proxy or "
              "firewall in between holds the request."},
      {.name = "ConnectWithTheRunsLimitSpent",
       .arrange = [](Scene& scene) { scene.limits.run = milliseconds(0); },
       .check = "connect",
       .mark = Mark::skip,
       .found = "not checked: the run's limit of 0 s is over"},
      {.name = "ConnectOverHttpsWithACertificateOf13DaysLeft",
       .arrange = [](Scene& scene) { certificateEndsIn(scene, 13); },
       .check = "connect",
       .mark = Mark::warn,
       .found = "TCP connection to 127.0.0.1 port 7000 in 1.5 ms; certificate chain verified "
                "against the system's trusted roots, and it names 127.0.0.1; it expires in 13 "
                "days (2026-01-14); HTTP/2",
       .fix = "renew the service's certificate before 2026-01-14."},
      {.name = "ConnectOverHttpsWithACertificateOf14DaysLeft",
       .arrange =
           [](Scene& scene) {
             certificateEndsIn(scene, 14);
             scene.input.http.caFile = "/etc/plinqo/ca.pem";
           },
       .check = "connect",
       .found = "TCP connection to 127.0.0.1 port 7000 in 1.5 ms; certificate chain verified "
                "against SSL_CERT_FILE (/etc/plinqo/ca.pem), and it names 127.0.0.1; it expires "
                "in 14 days (2026-01-15); HTTP/2"},
      {.name = "ConnectOverHttpsToAnUntrustedCertificate",
       .arrange =
           [](Scene& scene) {
             scene.input.host = "https://127.0.0.1:7443";
             scene.input.http.caDir = "/etc/ssl/certs";
             scene.network.answer("/", certificateRefused(sdk::CertificateProblem::untrusted,
                                                          "self-signed certificate"));
             scene.network.presents({certificate("CN=127.0.0.1", "CN=Own Authority", "")});
           },
       .check = "connect",
       .mark = Mark::fail,
       .found = "the service's certificate (issued by CN=Own Authority) is not trusted by "
                "SSL_CERT_DIR (/etc/ssl/certs) (Get \"https://127.0.0.1:7443/\": self-signed "
                "certificate)",
       .fix = "add the certificate of the authority that issued it to the trust store, or point "
              "SSL_CERT_FILE at a bundle that holds it."},
      {.name = "ConnectOverHttpsToACertificateForAnotherName",
       .arrange =
           [](Scene& scene) {
             scene.input.host = "https://127.0.0.1:7443";
             scene.network.answer("/", certificateRefused(sdk::CertificateProblem::wrongName,
                                                          "no alternative name matches"));
             scene.network.presents(
                 {certificate("CN=other", "CN=Own Authority", "DNS:other.example")});
           },
       .check = "connect",
       .mark = Mark::fail,
       .found = "the service's certificate is for another name (DNS:other.example), not "
                "127.0.0.1 (Get \"https://127.0.0.1:7443/\": no alternative name matches)",
       .fix = "use a host name that the certificate names in PLINQO_PUBLIC_HOST, or give the "
              "service a certificate for 127.0.0.1."},
  };
}

std::vector<FindingRow> clockRows() {
  return {
      {.name = "ClockInStep",
       .arrange = [](Scene&) {},
       .check = "clock",
       .found = "this machine's clock agrees with the service's (within 30 s)"},
      {.name = "ClockAtTheEdgeOfInStep",
       .arrange = [](Scene& scene) { serviceClockOff(scene, -30); },
       .check = "clock",
       .found = "this machine's clock is 30 s ahead of the service's (within 30 s)"},
      {.name = "ClockJustPastInStep",
       .arrange = [](Scene& scene) { serviceClockOff(scene, -31); },
       .check = "clock",
       .mark = Mark::warn,
       .found =
           "this machine's clock is 31 s ahead of the service's (more than 30 s)." + kClockWarning,
       .fix = kClockFix},
      {.name = "ClockBehind",
       .arrange = [](Scene& scene) { serviceClockOff(scene, 3600); },
       .check = "clock",
       .mark = Mark::warn,
       .found =
           "this machine's clock is 3600 s behind the service's (more than 30 s)." + kClockWarning,
       .fix = kClockFix},
      {.name = "ClockFromTheFirstAnswerWithADate",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/", ScriptedNetwork::reply(200, ""));
             tokenReply(scene, withHeader(json(std::string(R"({"rc":"OK","token":")") + kToken +
                                               R"(","expirt":7200})"),
                                          "Date", httpDate(kNow + 120)));
           },
       .check = "clock",
       .mark = Mark::warn,
       .found =
           "this machine's clock is 120 s behind the service's (more than 30 s)." + kClockWarning,
       .fix = kClockFix},
      {.name = "ClockWithoutADate",
       .arrange = [](Scene& scene) { scene.network.answer("/", ScriptedNetwork::reply(200, "")); },
       .check = "clock",
       .mark = Mark::skip,
       .found = "not checked: none of the service's answers carried a Date header"},
      {.name = "ClockWithAnUnreadableDate",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/", ScriptedNetwork::reply(200, "", {{"Date", "yesterday"}}));
           },
       .check = "clock",
       .mark = Mark::skip,
       .found = "not checked: the service's Date header \"yesterday\" cannot be read"},
  };
}

std::vector<FindingRow> tokenRows() {
  const std::string accountFix =
      "check PLINQO_DEMO_UID and PLINQO_DEMO_PASS: the service does not accept this account's "
      "user ID and password.";
  const auto lifetime = [](int seconds) {
    return [seconds](Scene& scene) {
      tokenReply(scene, json(std::string(R"({"rc":"OK","token":")") + kToken + R"(","expirt":)" +
                             std::to_string(seconds) + "}"));
    };
  };
  const auto refusedWithoutMessage = [](Scene& scene) {
    tokenReply(scene, json(R"({"rc":"ERR"})", 401));
  };
  return {
      {.name = "TokenIssued",
       .arrange = [](Scene&) {},
       .check = "token",
       .found = "the service issued a token (xxxxx) valid for 7200 s"},
      {.name = "TokenForAMinute",
       .arrange = lifetime(60),
       .check = "token",
       .found = "the service issued a token (xxxxx) valid for 60 s"},
      {.name = "TokenForUnderAMinute",
       .arrange = lifetime(59),
       .check = "token",
       .mark = Mark::warn,
       .found = "the service issued a token (xxxxx) valid for 59 s, under a minute",
       .fix = "raise the token lifetime in the service's settings: with under a minute, the site "
              "has to exchange the credentials again for nearly every page."},
      {.name = "TokenRefusedWithAMessage",
       .arrange =
           [](Scene& scene) {
             tokenReply(scene, json(R"({"rc":"ERR","errmsg":"wrong user ID or password"})"));
           },
       .check = "token",
       .mark = Mark::fail,
       .found = "the service refused the token exchange: \"wrong user ID or password\"",
       .fix = accountFix},
      {.name = "TokenRefusedWithoutAMessage",
       .arrange = refusedWithoutMessage,
       .check = "token",
       .mark = Mark::fail,
       .found = "the service refused the token exchange without a message (rc \"ERR\", HTTP "
                "401), so the site's error page would show \"access token reply: \"errmsg\" is "
                "missing\"",
       .fix = "look in the service's log for why it refuses; " + accountFix},
      {.name = "TokenRefusedOnPremises",
       .arrange =
           [refusedWithoutMessage](Scene& scene) {
             scene.input.onPremises = true;
             refusedWithoutMessage(scene);
           },
       .check = "token",
       .mark = Mark::fail,
       .found = "the service refused the token exchange without a message (rc \"ERR\", HTTP "
                "401), so the site's error page would show \"access token reply: \"errmsg\" is "
                "missing\"",
       .fix = "look in the service's log for why it refuses; check that the on-premises server "
              "accepts third-party access without a user ID and password."},
      {.name = "ListSkippedAfterTheTokenWasRefused",
       .arrange = refusedWithoutMessage,
       .check = "list",
       .mark = Mark::skip,
       .found = "not checked: there is no token"},
      {.name = "EditorSkippedAfterTheTokenWasRefused",
       .arrange = refusedWithoutMessage,
       .check = "editor",
       .mark = Mark::skip,
       .found = "not checked: there is no token"},
      {.name = "ThumbnailsSkippedAfterTheTokenWasRefused",
       .arrange = refusedWithoutMessage,
       .check = "thumbnails",
       .mark = Mark::skip,
       .found = "no thumbnail fetched (there is no token)"},
      {.name = "TokenReplyIsAnErrorPage",
       .arrange =
           [](Scene& scene) {
             tokenReply(scene, ScriptedNetwork::reply(502, "<html>Bad Gateway</html>",
                                                      {{"Content-Type", "text/html"}}));
           },
       .check = "token",
       .mark = Mark::fail,
       .found = "the token exchange's reply (HTTP 502, text/html) is not the service's JSON: "
                "invalid character '<' looking for beginning of value",
       .fix = "check that PLINQO_PUBLIC_HOST points at the label service itself, not at another "
              "server or an error page in between."},
      {.name = "TokenExchangeWithoutAnAnswer",
       .arrange =
           [](Scene& scene) {
             tokenReply(scene, ScriptedNetwork::failed(sdk::ProbeFailure::noReply,
                                                       "Empty reply from server"));
           },
       .check = "token",
       .mark = Mark::fail,
       .found = "the token exchange: the service closed the connection without an answer (Empty "
                "reply from server)",
       .fix = "check the service's log; a server on this port that does not speak HTTP, or a "
              "proxy in between, can also do this."},
      {.name = "TokenWithTheRunsLimitSpentOnTheConnection",
       .arrange =
           [](Scene& scene) {
             scene.network.answer(
                 "/", Answer{.result = ScriptedNetwork::reply(200, "", {{"Date", httpDate(kNow)}}),
                             .whileSent = scene.takes(seconds(40))});
           },
       .check = "token",
       .mark = Mark::skip,
       .found = "not checked: the run's limit of 40 s is over"},
      {.name = "ThumbnailsWithTheRunsLimitSpentOnTheConnection",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/", Answer{.result = ScriptedNetwork::reply(200, ""),
                                              .whileSent = scene.takes(seconds(40))});
           },
       .check = "thumbnails",
       .mark = Mark::skip,
       .found = "no thumbnail fetched (the run's limit of 40 s is over)"},
  };
}

std::vector<FindingRow> listRows() {
  return {
      {.name = "ListOfSeveralLabels",
       .arrange = [](Scene&) {},
       .check = "list",
       .found = "the list decodes: 3 labels in all, 1 in subclass \"user1\", which the list page "
                "shows"},
      {.name = "ListOfOneLabel",
       .arrange = [](Scene& scene) { listReplies(scene, {}, {"L1"}); },
       .check = "list",
       .found = "the list decodes: 1 label in all, 0 in subclass \"user1\", which the list page "
                "shows"},
      {.name = "ListRefusedSecondsAfterTheTokenWasIssued",
       .arrange =
           [](Scene& scene) {
             scene.network.forget("/api/get-label-list");
             scene.network.answer("/api/get-label-list",
                                  Answer{.result = json(R"({"rc":"ERR","errmsg":"token expired"})"),
                                         .whileSent = scene.takes(seconds(12))});
           },
       .check = "list",
       .mark = Mark::fail,
       .found = "the service refused the label list: \"token expired\" (12 s after it issued the "
                "token)",
       .fix = kListRefusedFix},
      {.name = "ListOfAllLabelsRefusedWithoutAMessage",
       .arrange =
           [](Scene& scene) {
             scene.network.forget("/api/get-label-list");
             scene.network.enqueue("/api/get-label-list", json(labels({"L1"})));
             scene.network.enqueue("/api/get-label-list", json(R"({"rc":"ERR"})", 403));
           },
       .check = "list",
       .mark = Mark::fail,
       .found = "the service refused the label list without a message (rc \"ERR\", HTTP 403), so "
                "the site's error page would show no reason (0 s after it issued the token)",
       .fix = kListRefusedFix},
      {.name = "ListThatDoesNotDecode",
       .arrange =
           [](Scene& scene) {
             scene.network.forget("/api/get-label-list");
             scene.network.answer("/api/get-label-list", json(R"({"rc":"OK","data":[)"));
           },
       .check = "list",
       .mark = Mark::fail,
       .found = "the label list's reply (HTTP 200, application/json) does not decode: unexpected "
                "EOF",
       .fix = "check the service's log: its list reply is not a complete JSON object."},
      {.name = "ListCutOff",
       .arrange =
           [](Scene& scene) {
             scene.network.forget("/api/get-label-list");
             scene.network.answer(
                 "/api/get-label-list",
                 ScriptedNetwork::failed(sdk::ProbeFailure::cutOff, "transfer closed early"));
           },
       .check = "list",
       .mark = Mark::fail,
       .found = "the label list: the reply was cut off before its end (transfer closed early)",
       .fix = "check the service's log and anything in between (proxy, load balancer) that "
              "closes connections early."},
      {.name = "ThumbnailsAfterTheListFailed",
       .arrange =
           [](Scene& scene) {
             scene.network.forget("/api/get-label-list");
             scene.network.answer(
                 "/api/get-label-list",
                 ScriptedNetwork::failed(sdk::ProbeFailure::cutOff, "transfer closed early"));
           },
       .check = "thumbnails",
       .mark = Mark::skip,
       .found = "no thumbnail fetched: the label list failed"},
      {.name = "ListWithTheRunsLimitSpentOnTheToken",
       .arrange =
           [](Scene& scene) {
             tokenReply(scene, Answer{.result = json(std::string(R"({"rc":"OK","token":")") +
                                                     kToken + R"(","expirt":7200})"),
                                      .whileSent = scene.takes(seconds(40))});
           },
       .check = "list",
       .mark = Mark::skip,
       .found = "not checked: the run's limit of 40 s is over"},
  };
}

std::vector<FindingRow> editorRows() {
  const auto httpsSite = [](Scene& scene) {
    scene.input.siteOrigin = {"https", "localhost", 8443};
  };
  const std::string mixedFix =
      "serve the service over https (with a certificate for its host) and use its https:// "
      "address, so that the site's https pages can load it.";
  return {
      {.name = "EditorFramed",
       .arrange = [](Scene&) {},
       .check = "editor",
       .found = "the editor (" + kEditorUrl +
                ") answered HTTP 200, text/html; charset=utf-8; no X-Frame-Options or CSP "
                "frame-ancestors restricts framing"},
      {.name = "EditorThatDeniesFraming",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/third-edit",
                                  ScriptedNetwork::reply(200, "", {{"X-Frame-Options", "DENY"}}));
           },
       .check = "editor",
       .mark = Mark::fail,
       .found = "the editor (" + kEditorUrl +
                ") answered HTTP 200, but browsers will not show it in a frame of "
                "http://localhost:8000: its X-Frame-Options: DENY forbids framing by any page",
       .fix = "have the service allow framing by http://localhost:8000 (its X-Frame-Options / "
              "Content-Security-Policy frame-ancestors), or use the site's jump buttons, which "
              "open the editor as a page of its own."},
      {.name = "EditorRefused",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/third-edit", ScriptedNetwork::reply(403, "forbidden"));
           },
       .check = "editor",
       .mark = Mark::fail,
       .found = "the editor (" + kEditorUrl + ") answered HTTP 403",
       .fix = "check the service: its editor page does not open for this account's token."},
      {.name = "EditorWithoutAReply",
       .arrange =
           [](Scene& scene) {
             scene.network.answer(
                 "/third-edit",
                 ScriptedNetwork::failed(sdk::ProbeFailure::replyTimeout, "Operation timed out"));
           },
       .check = "editor",
       .mark = Mark::fail,
       .found = "the editor (" + kEditorUrl +
                ") got no complete reply within 6 s, although 127.0.0.1 port 7000 accepted the "
                "connection: the service does not answer",
       .fix = "check that the service runs normally (its log, its load) and that no proxy or "
              "firewall in between holds the request."},
      {.name = "EditorOverHttpForAnHttpsSite",
       .arrange = httpsSite,
       .check = "editor",
       .mark = Mark::fail,
       .found = "the editor (" + kEditorUrl +
                ") answered HTTP 200, text/html; charset=utf-8, but the site's https pages "
                "would load the editor over http, which browsers block as mixed content",
       .fix = mixedFix},
      {.name = "EditorOverHttpForAnHttpsSiteWithoutAToken",
       .arrange =
           [httpsSite](Scene& scene) {
             httpsSite(scene);
             tokenReply(scene, json(R"({"rc":"ERR","errmsg":"no"})"));
           },
       .check = "editor",
       .mark = Mark::fail,
       .found = "the site's https pages would load the editor over http, which browsers block as "
                "mixed content",
       .fix = mixedFix},
      {.name = "EditorRedirectedToHttpForAnHttpsSite",
       .arrange =
           [httpsSite](Scene& scene) {
             httpsSite(scene);
             certificateEndsIn(scene, 90);
             sdk::ProbeResult editor = ScriptedNetwork::reply(200, "");
             editor.effectiveUrl = "http://127.0.0.1:7000/third-edit?token=xxxxx";
             scene.network.answer("/third-edit", editor);
           },
       .check = "editor",
       .mark = Mark::fail,
       .found = "the editor (https://127.0.0.1:7443/third-edit?subclass=user1&tpid=&token=xxxxx) "
                "answered HTTP 200, but the site's https pages would load the editor over http, "
                "which browsers block as mixed content",
       .fix = mixedFix},
  };
}

std::vector<FindingRow> thumbnailRows() {
  const auto publicSite = [](std::vector<std::string> addresses) {
    return [addresses](Scene& scene) {
      scene.input.siteOrigin = {"http", "site.example", 80};
      scene.network.resolves("site.example", resolvesTo(addresses));
    };
  };
  return {
      {.name = "ThumbnailAnImage",
       .arrange = [](Scene&) {},
       .check = "thumbnails",
       .found = "the thumbnail of label \"L1\" is an image (image/png, 4 bytes)"},
      {.name = "ThumbnailOfTheFirstOfAllWhenTheSubclassHasNone",
       .arrange =
           [](Scene& scene) {
             listReplies(scene, {}, {"L7", "L8"});
           },
       .check = "thumbnails",
       .found = "the thumbnail of label \"L7\" is an image (image/png, 4 bytes)"},
      {.name = "ThumbnailsOfAnAccountWithoutLabels",
       .arrange = [](Scene& scene) { listReplies(scene, {}, {}); },
       .check = "thumbnails",
       .mark = Mark::skip,
       .found = "no thumbnail fetched: the account has no labels"},
      {.name = "ThumbnailNotAnImage",
       .arrange =
           [](Scene& scene) {
             scene.network.answer(
                 "/utils/thumb",
                 ScriptedNetwork::reply(200, "<html>", {{"Content-Type", "text/html"}}));
           },
       .check = "thumbnails",
       .mark = Mark::fail,
       .found = "the thumbnail of label \"L1\" is not an image but text/html",
       .fix = kThumbnailFix},
      {.name = "ThumbnailWithoutAContentType",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/utils/thumb", ScriptedNetwork::reply(200, "\x89PNG"));
           },
       .check = "thumbnails",
       .mark = Mark::fail,
       .found = "the thumbnail of label \"L1\" is not an image but no content type",
       .fix = kThumbnailFix},
      {.name = "ThumbnailMissing",
       .arrange =
           [](Scene& scene) {
             scene.network.answer("/utils/thumb",
                                  ScriptedNetwork::reply(404, "", {{"Content-Type", "image/png"}}));
           },
       .check = "thumbnails",
       .mark = Mark::fail,
       .found = "the thumbnail of label \"L1\" answered HTTP 404",
       .fix = kThumbnailFix},
      {.name = "ThumbnailRefused",
       .arrange =
           [](Scene& scene) {
             scene.network.answer(
                 "/utils/thumb",
                 ScriptedNetwork::failed(sdk::ProbeFailure::connect, kRefused, ECONNREFUSED));
           },
       .check = "thumbnails",
       .mark = Mark::fail,
       .found = std::string("connection refused: nothing listens on 127.0.0.1 port 7000 (") +
                kRefused + ")",
       .fix = "start the service, or correct the address and port in PLINQO_PUBLIC_HOST."},
      {.name = "ThumbnailsOverHttpForAnHttpsSite",
       .arrange =
           [](Scene& scene) {
             scene.input.siteOrigin = {"https", "localhost", 8443};
           },
       .check = "thumbnails",
       .mark = Mark::fail,
       .found = "the thumbnail of label \"L1\" is an image (image/png, 4 bytes); the site's https "
                "pages would load the thumbnails over http, which browsers block as mixed "
                "content",
       .fix = "serve the service over https and use its https:// address."},
      {.name = "ThumbnailsOfALoopbackServiceForAPublicSite",
       .arrange = publicSite({"203.0.113.10"}),
       .check = "thumbnails",
       .mark = Mark::warn,
       .found =
           "the thumbnail of label \"L1\" is an image (image/png, 4 bytes); " + kLoopbackFromPublic,
       .fix = kReachableFix},
      {.name = "ThumbnailsOfALoopbackServiceForASiteWhoseNameDoesNotResolve",
       .arrange = publicSite({}),
       .check = "thumbnails",
       .mark = Mark::warn,
       .found =
           "the thumbnail of label \"L1\" is an image (image/png, 4 bytes); " + kLoopbackFromPublic,
       .fix = kReachableFix},
      {.name = "ThumbnailsOfALoopbackServiceForAPrivateSite",
       .arrange = publicSite({"192.168.1.10"}),
       .check = "thumbnails",
       .found = "the thumbnail of label \"L1\" is an image (image/png, 4 bytes)"},
      {.name = "ThumbnailsOfAServiceWithOnePublicAddressForAPublicSite",
       .arrange =
           [publicSite](Scene& scene) {
             publicSite({"203.0.113.10"})(scene);
             scene.input.host = "https://service.example";
             scene.network.resolves("service.example", resolvesTo({"10.0.0.5", "198.51.100.7"}));
           },
       .check = "thumbnails",
       .found = "the thumbnail of label \"L1\" is an image (image/png, 4 bytes)"},
  };
}

std::vector<FindingRow> allRows() {
  std::vector<FindingRow> rows;
  for (auto part : {settingsRows(), resolveRows(), connectRows(), clockRows(), tokenRows(),
                    listRows(), editorRows(), thumbnailRows()}) {
    for (FindingRow& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

const Finding& findingOf(const Report& report, std::string_view check) {
  for (const Finding& finding : report.findings) {
    if (finding.check == check) return finding;
  }
  throw std::runtime_error("no finding for " + std::string(check));
}

class DoctorFindings : public ::testing::TestWithParam<FindingRow> {};

TEST_P(DoctorFindings, AreWordedFromWhatTheNetworkAnswered) {
  const FindingRow& row = GetParam();
  Scene scene;
  healthyService(scene);
  row.arrange(scene);
  const Report report = diagnose(scene.input, scene.limits, scene.clocks(), scene.network);
  const std::string text = renderText(report);
  SCOPED_TRACE("the report:\n" + text);

  ASSERT_EQ(report.findings.size(), kChecks.size());
  for (std::size_t index = 0; index < report.findings.size(); ++index) {
    EXPECT_EQ(report.findings[index].check, kChecks[index]);
  }
  const Finding& finding = findingOf(report, row.check);
  EXPECT_EQ(finding.mark, row.mark);
  EXPECT_EQ(finding.found, row.found);
  EXPECT_EQ(finding.fix, row.fix);
  for (const std::string& out : {text, renderJson(report)}) {
    EXPECT_THAT(out, Not(HasSubstr(kPassword)));
    EXPECT_FALSE(holdsTokenLikeRun(out));
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, DoctorFindings, ::testing::ValuesIn(allRows()),
                         test_support::ByRowName());

// The requests a run makes, in order, each as the site would make it and each under the step
// limits cut to the time the run has left.
TEST(DoctorRequests, FollowTheChecksUnderTheRunsTimeLeft) {
  Scene scene;
  healthyService(scene);
  scene.input.host = "https://127.0.0.1:7443";
  // The connection check takes 37 of the run's 40 s: 3 s are left for each later request.
  scene.network.answer("/", Answer{.result = ScriptedNetwork::reply(200, ""),
                                   .whileSent = scene.takes(seconds(37))});
  const Report report = diagnose(scene.input, scene.limits, scene.clocks(), scene.network);
  SCOPED_TRACE(renderText(report));

  const std::vector<ScriptedNetwork::Probe>& probes = scene.network.probes();
  std::vector<std::string> paths;
  for (const auto& probe : probes) paths.push_back(ScriptedNetwork::pathOf(probe.url));
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/", "/api/get-access-token", "/api/get-label-list",
                                      "/api/get-label-list", "/third-edit", "/utils/thumb"}));
  ASSERT_EQ(probes.size(), 6u);
  EXPECT_EQ(probes[0].url, "https://127.0.0.1:7443/");
  EXPECT_FALSE(probes[0].followRedirects);
  EXPECT_TRUE(probes[0].certificateInfo);
  EXPECT_EQ(probes[0].limits.connect, seconds(3));
  EXPECT_EQ(probes[0].limits.tlsHandshake, seconds(4));
  EXPECT_EQ(probes[0].limits.reply, seconds(6));
  EXPECT_EQ(probes[1].url, sdk::tokenExchangeUrl(scene.input.host, "demo-user", kPassword));
  EXPECT_EQ(probes[2].url, sdk::labelListUrl(scene.input.host, kToken, "user1"));
  EXPECT_EQ(probes[3].url, sdk::labelListUrl(scene.input.host, kToken, ""));
  EXPECT_EQ(probes[4].url, sdk::editorUrl(scene.input.host, "user1", "", kToken));
  EXPECT_THAT(probes[4].requestHeaders,
              ::testing::IsSupersetOf({"Sec-Fetch-Dest: iframe", "Sec-Fetch-Mode: navigate",
                                       "Referer: http://localhost:8000/"}));
  EXPECT_EQ(probes[5].url, sdk::thumbnailUrl(scene.input.host, "L1"));
  for (std::size_t index = 1; index < probes.size(); ++index) {
    SCOPED_TRACE(probes[index].url);
    EXPECT_TRUE(probes[index].followRedirects);
    EXPECT_FALSE(probes[index].certificateInfo);
    EXPECT_EQ(probes[index].limits.connect, seconds(3));
    EXPECT_EQ(probes[index].limits.tlsHandshake, seconds(3));
    EXPECT_EQ(probes[index].limits.reply, seconds(3));
  }
  for (const auto& probe : probes) EXPECT_TRUE(probe.secretsGiven) << probe.url;
  EXPECT_EQ(scene.network.inspections(), 0u);    // only a refused certificate is inspected
  EXPECT_TRUE(scene.network.lookups().empty());  // the host is an address, the site loopback
}

// A run that stops early asks nothing more of the network.
TEST(DoctorRequests, StopAtTheFirstCheckThatStopsTheRun) {
  struct Stop {
    const char* name;
    std::function<void(Scene&)> arrange;
    std::vector<std::string> paths;
  };
  const std::vector<Stop> stops = {
      {"no base URL", [](Scene& scene) { scene.input.host.clear(); }, {}},
      {"a wrong base URL", [](Scene& scene) { scene.input.host += "/"; }, {}},
      {"a refused connection",
       [](Scene& scene) {
         scene.network.answer(
             "/", ScriptedNetwork::failed(sdk::ProbeFailure::connect, kRefused, ECONNREFUSED));
       },
       {"/"}},
      {"a refused token",
       [](Scene& scene) { tokenReply(scene, json(R"({"rc":"ERR","errmsg":"no"})")); },
       {"/", "/api/get-access-token"}},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    Scene scene;
    healthyService(scene);
    stop.arrange(scene);
    diagnose(scene.input, scene.limits, scene.clocks(), scene.network);
    std::vector<std::string> paths;
    for (const auto& probe : scene.network.probes()) {
      paths.push_back(ScriptedNetwork::pathOf(probe.url));
    }
    EXPECT_EQ(paths, stop.paths);
  }
}

}  // namespace
}  // namespace doctor
