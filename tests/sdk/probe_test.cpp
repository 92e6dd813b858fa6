// The diagnostic probe: what it reports of a transfer, and how it names each way of failing.
#include "sdk/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "sdk/curl_transfer.hpp"
#include "support/fake_service.hpp"
#include "support/test_authority.hpp"

namespace sdk {
namespace {

using test_support::FakeReply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Short limits, so that the failing cases end quickly.
HttpLimits shortLimits() {
  // Start from the defaults, so limits not named here keep their usual values.
  HttpLimits limits;
  limits.connect = std::chrono::milliseconds(2000);
  limits.tlsHandshake = std::chrono::milliseconds(500);
  // The text expected for the NoReply row quotes this figure as "within 500 ms", so the two have
  // to change together.
  limits.reply = std::chrono::milliseconds(500);
  return limits;
}

TEST(Probe, ReportsTheFinalAnswersHeadersVersionAndAddress) {
  test_support::FakeService service;
  // The redirect's target carries a token, which gives the check of the effective URL below
  // something to mask.
  service.reply("/start", FakeReply::redirect("/editor?token=s3cret"));
  FakeReply editor = FakeReply::json("<html></html>");
  // The assignment replaces the whole header list, so these three are the ones the test set for
  // the final answer.
  editor.headers = {{"Content-Type", "text/html"},
                    {"X-Frame-Options", "DENY"},
                    {"Content-Security-Policy", "frame-ancestors 'none'"}};
  service.reply("/editor", editor);

  // Request headers go in as complete "Name: value" lines; the service's record at the end shows
  // each under its name.
  const ProbeResult result =
      probeGet(service.baseUrl() + "/start", HttpSettings{}, shortLimits(),
               {.requestHeaders = {"Accept: text/html", "Sec-Fetch-Dest: iframe"}});
  // The message is evaluated only when the assertion fails, that is when there is an error, so the
  // dereference is never reached without one.
  ASSERT_FALSE(result.error) << result.error->text;
  EXPECT_EQ(result.failure, ProbeFailure::none);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.httpVersion, "HTTP/1.1");
  EXPECT_EQ(result.body, "<html></html>");
  EXPECT_EQ(result.primaryIp, "127.0.0.1");
  EXPECT_EQ(result.primaryPort, service.port());
  // Asked for in other letter case than it was sent, here and in the next two checks: header names
  // match regardless of case.
  EXPECT_EQ(result.header("content-type"), "text/html");
  EXPECT_THAT(result.headerValues("X-FRAME-OPTIONS"), ElementsAre("DENY"));
  EXPECT_THAT(result.headerValues("content-security-policy"),
              ElementsAre("frame-ancestors 'none'"));
  // Only the last answer's headers: not the redirect's Location.
  EXPECT_FALSE(result.header("Location"));
  // The address after the redirect, with the token's value replaced. Only the reported text is
  // masked, as the service did get the request for /editor.
  EXPECT_EQ(result.effectiveUrl, service.baseUrl() + "/editor?token=xxxxx");
  EXPECT_GT(result.totalTime.count(), 0);
  const auto requests = service.requests("/editor");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "text/html");
  EXPECT_EQ(requests[0].header("Sec-Fetch-Dest"), "iframe");
}

TEST(Probe, WithoutRedirectsReportsTheRedirectItself) {
  test_support::FakeService service;
  service.reply("/", FakeReply::redirect("/login"));
  const ProbeResult result =
      probeGet(service.baseUrl() + "/", HttpSettings{}, shortLimits(), {.followRedirects = false});
  // The redirect counts as the answer: its status and Location are reported, and the target is not
  // requested at all.
  EXPECT_EQ(result.status, 302);
  EXPECT_EQ(result.header("Location"), "/login");
  EXPECT_THAT(service.requests("/login"), testing::IsEmpty());
}

TEST(Probe, AsksForNoAcceptOfLibcurlsOwn) {
  test_support::FakeService service;
  service.reply("/", FakeReply::json("{}"));
  probeGet(service.baseUrl() + "/", HttpSettings{}, shortLimits());
  ASSERT_EQ(service.requests("/").size(), 1u);
  EXPECT_FALSE(service.requests("/")[0].header("Accept"));
}

TEST(Probe, VerifiedChainIsDescribed) {
  const test_support::TestAuthority authority;
  const test_support::IssuedCertificate certificate = authority.issue();
  // The issuing authority's own certificate becomes the trust file. The file has to exist until
  // the probe has read it, so it is kept in a variable.
  const test_support::TemporaryFile trust(authority.certificatePem());
  test_support::FakeService service(
      test_support::FakeService::Tls{certificate.certificatePem, certificate.privateKeyPem});
  service.reply("/", FakeReply::json("{}"));
  HttpSettings settings;
  settings.caFile = trust.path().string();
  const ProbeResult result =
      probeGet(service.baseUrl() + "/", settings, shortLimits(), {.certificateInfo = true});
  ASSERT_FALSE(result.error) << result.error->text;
  // Must stop the test, since front() on an empty chain is undefined. The service's own
  // certificate comes first in the chain.
  ASSERT_FALSE(result.certificates.empty());
  const CertificateInfo& leaf = result.certificates.front();
  EXPECT_THAT(leaf.subject, HasSubstr("plinqo test service"));
  EXPECT_THAT(leaf.alternativeNames, HasSubstr("127.0.0.1"));
  ASSERT_TRUE(leaf.notAfter);
  // notAfter is a count of seconds since 1970, so the present time is brought to the same unit
  // before comparing.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_GT(*leaf.notAfter, now);
  // 2 * 86400 is 172800 seconds: the test certificate runs out within two days.
  EXPECT_LT(*leaf.notAfter, now + 2 * 86400);
  EXPECT_GT(result.tlsTime.count(), 0);
}

TEST(Probe, AnUntrustedCertificateIsNamedAndCanStillBeInspected) {
  // The authority is a temporary, gone after this statement; the service needs just the issued
  // certificate and key.
  const test_support::IssuedCertificate certificate = test_support::TestAuthority().issue();
  const test_support::TestAuthority stranger;
  // Trusts a different authority from the one that signed, so the handshake works but the chain
  // cannot be verified.
  const test_support::TemporaryFile otherTrust(stranger.certificatePem());
  test_support::FakeService service(
      test_support::FakeService::Tls{certificate.certificatePem, certificate.privateKeyPem});
  HttpSettings settings;
  settings.caFile = otherTrust.path().string();

  const ProbeResult result = probeGet(service.baseUrl() + "/", settings, shortLimits());
  EXPECT_EQ(result.failure, ProbeFailure::certificate);
  EXPECT_EQ(result.certificateProblem, CertificateProblem::untrusted);
  // The inspection shakes hands only: the service sees no request.
  const auto chain = inspectCertificates(service.baseUrl(), settings, shortLimits());
  ASSERT_FALSE(chain.empty());
  EXPECT_THAT(chain.front().subject, HasSubstr("plinqo test service"));
  EXPECT_THAT(service.requests(), testing::IsEmpty());
}

// The name does double duty: it is the test's name and it selects the URL in the test body. A new
// row therefore needs a branch there as well.
struct FailureCase {
  const char* name;
  ProbeFailure failure;
  const char* cause;
};

void PrintTo(const FailureCase& row, std::ostream* out) {
  *out << row.name;
}

class ProbeFailureKind : public testing::TestWithParam<FailureCase> {};

TEST_P(ProbeFailureKind, IsNamedAndWordedAsTheClientWordsIt) {
  const FailureCase& row = GetParam();
  // All the endpoints are set up for each row, though a row uses at most one. Their ports are
  // known only at run time, which is why the table holds no URLs.
  test_support::RefusingPort refusing;
  test_support::SilentListener silent;
  test_support::FakeService service;
  FakeReply hanging = FakeReply::json("{}");
  // Ten times the 500 ms reply limit, so the limit always ends the request first.
  hanging.delay = std::chrono::seconds(5);
  service.reply("/hanging", hanging);
  service.reply("/dropped", FakeReply::dropped());

  std::string url;
  const std::string name = row.name;
  if (name == "Refused") url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  // This port speaks no TLS, so the handshake stays unanswered until its own 500 ms limit ends it.
  if (name == "NoTlsHandshake") url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // The token is there for the last assertion: an error text that quotes the URL must not show its
  // value.
  if (name == "NoReply") url = service.baseUrl() + "/hanging?token=s3cret";
  if (name == "Dropped") url = service.baseUrl() + "/dropped";
  // The bracket of the IPv6 address is never closed, so parsing fails before there is anything to
  // connect to.
  if (name == "Unparsable") url = "http://[::1";

  const ProbeResult result = probeGet(url, HttpSettings{}, shortLimits());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.failure, row.failure) << result.error->text;
  EXPECT_THAT(result.error->text, HasSubstr(row.cause));
  EXPECT_THAT(result.error->text, Not(HasSubstr("s3cret")));
}

// The generator at the end makes the row names part of the test names, so they have to be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProbeFailureKind,
    testing::Values(
        FailureCase{"Refused", ProbeFailure::connect, "Failed to connect"},
        FailureCase{"NoTlsHandshake", ProbeFailure::tlsHandshake, "TLS handshake timeout"},
        FailureCase{"NoReply", ProbeFailure::replyTimeout, "no complete reply within 500 ms"},
        FailureCase{"Dropped", ProbeFailure::noReply, "Empty reply from server"},
        FailureCase{"Unparsable", ProbeFailure::badUrl, "parse \"http://[::1\""}),
    [](const auto& info) { return std::string(info.param.name); });

// What keeps a refused option from leaving a request set up otherwise, the certificate
// inspection's CONNECT_ONLY above all. (libcurl 7.88 refuses a CONNECT_ONLY above 2.)
TEST(OptionSetter, KeepsTheFirstRefusalByName) {
  // Declared before the handle and so destroyed after it: libcurl's global state must outlive the
  // handles made from it.
  const curl::Global global;
  const curl::EasyHandle handle(curl_easy_init());
  ASSERT_TRUE(handle);
  curl::OptionSetter options(handle.get());
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  options.setUnchecked(CURLOPT_CONNECT_ONLY, 3L);  // refused, and that is allowed
  options.set(CURLOPT_CONNECT_ONLY, 3L);
  options.set(CURLOPT_MAXREDIRS, -2L);  // refused too, but the first one is named
  // failure() is called on an rvalue: asking for the result is the last thing done with a setter.
  EXPECT_EQ(std::move(options).failure(),
            "setting option CONNECT_ONLY: A libcurl function was given a bad argument");
}

TEST(OptionSetter, HasNoFailureWhenEveryOptionTakes) {
  const curl::Global global;
  const curl::EasyHandle handle(curl_easy_init());
  ASSERT_TRUE(handle);
  curl::OptionSetter options(handle.get());
  // The same option that is refused with 3 above is accepted with 1, so the refusal there is about
  // the value.
  options.set(CURLOPT_CONNECT_ONLY, 1L);
  options.set(CURLOPT_SSL_VERIFYPEER, 0L);
  EXPECT_EQ(std::move(options).failure(), std::nullopt);
}

TEST(ProxyFor, FollowsTheUrlsScheme) {
  HttpSettings settings;
  settings.httpProxy = "http://plain:3128";
  settings.httpsProxy = "http://secure:3128";
  EXPECT_EQ(proxyFor("https://a.example/", settings), "http://secure:3128");
  // Schemes are case-insensitive, so the upper-case form must pick the same proxy as the
  // lower-case one.
  EXPECT_EQ(proxyFor("HTTPS://a.example/", settings), "http://secure:3128");
  EXPECT_EQ(proxyFor("http://a.example/", settings), "http://plain:3128");
}

}  // namespace
}  // namespace sdk
