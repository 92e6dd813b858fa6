// The doctor's words for each way a request fails, whole: what it found and the fix, which
// carries no closing period of its own.
#include "doctor/explain.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "support/table_rows.hpp"

namespace doctor {
namespace {

using sdk::CertificateProblem;
using sdk::ProbeFailure;
using std::chrono::milliseconds;

constexpr const char* kError = "Get \"https://labels.example.com/\": the cause";

// 2024-03-01 00:00:00 UTC, and the same day a month later.
constexpr std::int64_t kMarchFirst = 1709251200;
const auto kAMonthLater = std::chrono::system_clock::time_point(std::chrono::seconds(kMarchFirst)) +
                          std::chrono::hours(24 * 30) + std::chrono::hours(5);

RequestScene publicService() {
  sdk::HttpLimits limits;
  limits.connect = std::chrono::seconds(5);
  limits.reply = std::chrono::seconds(10);
  return {.setting = "PLINQO_PUBLIC_HOST",
          .service = {"https", "labels.example.com", 443},
          .proxy = "",
          .limits = limits,
          .trustStore = "the system's trusted roots"};
}

RequestScene throughProxy() {
  RequestScene scene = publicService();
  scene.proxy = "http://proxy-user:xxxxx@10.0.0.8:3128";
  return scene;
}

RequestScene onPremises() {
  RequestScene scene = publicService();
  scene.setting = "-ip";
  scene.service = {"http", "192.168.1.20", 9011};
  return scene;
}

ShownCertificate seenCertificate() {
  return {.issuer = "CN=Example CA",
          .names = "DNS:other.example",
          .notAfter = kMarchFirst,
          .seen = kAMonthLater};
}

struct ExplainRow {
  const char* name = "";
  FailedRequest request;
  RequestScene scene = publicService();
  std::string found;
  std::string fix;
};

void PrintTo(const ExplainRow& row, std::ostream* out) {
  *out << row.name;
}

FailedRequest failed(ProbeFailure failure, int osErrno = 0) {
  return {.what = "the token exchange", .failure = failure, .osErrno = osErrno, .error = kError};
}

FailedRequest refusedCertificate(CertificateProblem problem, bool shown) {
  FailedRequest request = failed(ProbeFailure::certificate);
  request.certificateProblem = problem;
  if (shown) request.certificate = seenCertificate();
  return request;
}

std::vector<ExplainRow> rows() {
  const std::string error = kError;
  const std::string directProxyFix =
      "check the proxy variables (https_proxy, http_proxy) and the proxy itself, or add the "
      "service's host to NO_PROXY if it is to be reached directly";
  return {
      {.name = "BadUrl",
       .request = failed(ProbeFailure::badUrl),
       .found = "the token exchange could not be sent: " + error,
       .fix = "correct the base URL (PLINQO_PUBLIC_HOST)"},
      {.name = "NameDoesNotResolve",
       .request = failed(ProbeFailure::resolve),
       .found = "labels.example.com does not resolve: " + error,
       .fix = "check the host name in PLINQO_PUBLIC_HOST and this machine's DNS settings"},
      {.name = "ProxyFails",
       .request = failed(ProbeFailure::proxy),
       .scene = throughProxy(),
       .found = "the proxy http://proxy-user:xxxxx@10.0.0.8:3128 failed: " + error,
       .fix = "check the proxy variables (https_proxy, http_proxy, NO_PROXY) and the proxy "
              "itself"},
      {.name = "ProxyRefusesTheConnection",
       .request = failed(ProbeFailure::connect, ECONNREFUSED),
       .scene = throughProxy(),
       .found = "no connection to the proxy http://proxy-user:xxxxx@10.0.0.8:3128: " + error,
       .fix = directProxyFix},
      {.name = "ProxyTimesOut",
       .request = failed(ProbeFailure::connectTimeout),
       .scene = throughProxy(),
       .found = "no connection to the proxy http://proxy-user:xxxxx@10.0.0.8:3128: " + error,
       .fix = directProxyFix},
      {.name = "ConnectTimeoutInSeconds",
       .request = failed(ProbeFailure::connectTimeout),
       .found = "no TCP connection to labels.example.com port 443 within 5 s",
       .fix = "check that the service's machine is up and that no firewall silently drops the "
              "connection"},
      {.name = "ConnectTimeoutInMilliseconds",
       .request = failed(ProbeFailure::connectTimeout),
       .scene =
           [] {
             RequestScene scene = publicService();
             scene.limits.connect = milliseconds(1500);
             return scene;
           }(),
       .found = "no TCP connection to labels.example.com port 443 within 1500 ms",
       .fix = "check that the service's machine is up and that no firewall silently drops the "
              "connection"},
      {.name = "ConnectionRefusedOnPremises",
       .request = failed(ProbeFailure::connect, ECONNREFUSED),
       .scene = onPremises(),
       .found = "connection refused: nothing listens on 192.168.1.20 port 9011 (" + error + ")",
       .fix = "start PlinqoCenter so that it listens on port 9011 of that address (-ip takes no "
              "port: the site always uses 9011), or correct the address in -ip"},
      {.name = "ConnectionRefusedPublicService",
       .request = failed(ProbeFailure::connect, ECONNREFUSED),
       .found =
           "connection refused: nothing listens on labels.example.com port 443 (" + error + ")",
       .fix = "start the service, or correct the address and port in PLINQO_PUBLIC_HOST"},
      {.name = "HostUnreachable",
       .request = failed(ProbeFailure::connect, EHOSTUNREACH),
       .found = "no connection to labels.example.com port 443: " + error,
       .fix = "check that the service's machine is up and reachable from here (routes, "
              "firewalls), and the address in PLINQO_PUBLIC_HOST"},
      {.name = "TlsHandshakeFails",
       .request = failed(ProbeFailure::tlsHandshake),
       .found = "the TLS handshake with labels.example.com port 443 failed: " + error,
       .fix = "check that the service speaks HTTPS on this port; a plain-HTTP service needs an "
              "http:// base URL in PLINQO_PUBLIC_HOST"},
      {.name = "ReplyTimeout",
       .request = failed(ProbeFailure::replyTimeout),
       .found = "the token exchange got no complete reply within 10 s, although "
                "labels.example.com port 443 accepted the connection: the service does not "
                "answer",
       .fix = "check that the service runs normally (its log, its load) and that no proxy or "
              "firewall in between holds the request"},
      {.name = "NoReply",
       .request = failed(ProbeFailure::noReply),
       .found = "the token exchange: the service closed the connection without an answer (" +
                error + ")",
       .fix = "check the service's log; a server on this port that does not speak HTTP, or a "
              "proxy in between, can also do this"},
      {.name = "CutOff",
       .request = failed(ProbeFailure::cutOff),
       .found = "the token exchange: the reply was cut off before its end (" + error + ")",
       .fix = "check the service's log and anything in between (proxy, load balancer) that "
              "closes connections early"},
      {.name = "TooLarge",
       .request = failed(ProbeFailure::tooLarge),
       .found = "the token exchange: " + error +
                "; the site refuses a reply over 16 MiB (after gzip is undone) the same way, so "
                "its page would show this error",
       .fix = "check that PLINQO_PUBLIC_HOST points at the label service itself and that no "
              "proxy in between answers instead; if the reply really is the service's, the "
              "account holds more labels than one reply can carry: delete labels the demo does "
              "not need"},
      {.name = "OtherFailure",
       .request = failed(ProbeFailure::other),
       .found = "the token exchange failed: " + error,
       .fix = "check the service and the network between this machine and it"},
      {.name = "UntrustedCertificateNamesItsIssuer",
       .request = refusedCertificate(CertificateProblem::untrusted, true),
       .scene =
           [] {
             RequestScene scene = publicService();
             scene.trustStore = "SSL_CERT_FILE (/etc/ca.pem)";
             return scene;
           }(),
       .found = "the service's certificate (issued by CN=Example CA) is not trusted by "
                "SSL_CERT_FILE (/etc/ca.pem) (" +
                error + ")",
       .fix = "add the certificate of the authority that issued it to the trust store, or point "
              "SSL_CERT_FILE at a bundle that holds it"},
      {.name = "UntrustedCertificateUnseen",
       .request = refusedCertificate(CertificateProblem::untrusted, false),
       .found =
           "the service's certificate is not trusted by the system's trusted roots (" + error + ")",
       .fix = "add the certificate of the authority that issued it to the trust store, or point "
              "SSL_CERT_FILE at a bundle that holds it"},
      {.name = "ExpiredCertificateSaysWhen",
       .request = refusedCertificate(CertificateProblem::expired, true),
       .found = "the service's certificate expired on 2024-03-01 (30 days ago) (" + error + ")",
       .fix = "renew the service's certificate, and check that this machine's clock is right"},
      {.name = "ExpiredCertificateUnseen",
       .request = refusedCertificate(CertificateProblem::expired, false),
       .found = "the service's certificate expired (" + error + ")",
       .fix = "renew the service's certificate, and check that this machine's clock is right"},
      {.name = "CertificateNotYetValid",
       .request = refusedCertificate(CertificateProblem::notYetValid, true),
       .found = "the service's certificate is not valid yet (" + error + ")",
       .fix = "check this machine's clock, and the certificate's dates"},
      {.name = "CertificateForAnotherName",
       .request = refusedCertificate(CertificateProblem::wrongName, true),
       .found = "the service's certificate is for another name (DNS:other.example), not "
                "labels.example.com (" +
                error + ")",
       .fix = "use a host name that the certificate names in PLINQO_PUBLIC_HOST, or give the "
              "service a certificate for labels.example.com"},
      {.name = "CertificateForAnotherNameUnseen",
       .request = refusedCertificate(CertificateProblem::wrongName, false),
       .found =
           "the service's certificate is for another name, not labels.example.com (" + error + ")",
       .fix = "use a host name that the certificate names in PLINQO_PUBLIC_HOST, or give the "
              "service a certificate for labels.example.com"},
      {.name = "CertificateOtherwiseRefused",
       .request = refusedCertificate(CertificateProblem::other, true),
       .found = "the service's certificate was not accepted: " + error,
       .fix = "check SSL_CERT_FILE / SSL_CERT_DIR and the service's certificate"},
  };
}

class Explain : public ::testing::TestWithParam<ExplainRow> {};

TEST_P(Explain, SaysWhatFailedAndHowToFixIt) {
  const ExplainRow& row = GetParam();
  const Explanation explanation = explainFailure(row.request, row.scene);
  EXPECT_EQ(explanation.found, row.found);
  EXPECT_EQ(explanation.fix, row.fix);
}

INSTANTIATE_TEST_SUITE_P(Failures, Explain, ::testing::ValuesIn(rows()), test_support::ByRowName());

}  // namespace
}  // namespace doctor
