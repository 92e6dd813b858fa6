// The shared HTTP client's behaviour, against loopback peers.
#include "sdk/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "support/fake_service.hpp"
#include "support/table_rows.hpp"
#include "support/test_authority.hpp"

namespace sdk {
namespace {

using test_support::FakeReply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Clears the variables the client reads and puts them back afterwards.
class CleanEnvironment {
 public:
  // A name is saved only when it was set, so a missing entry in saved_ records that it was unset.
  // One set to an empty string is saved too and comes back empty, not unset.
  CleanEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  // Goes through kNames, not saved_, so that a variable the test added is taken away again: if
  // HTTP_PROXY was unset and the test set it, it has no entry in saved_ and gets unset. Going
  // through saved_ alone would leave it for the next test in the process.
  ~CleanEnvironment() {
    for (const char* name : kNames) {
      if (auto found = saved_.find(name); found != saved_.end()) {
        ::setenv(name, found->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Use it only with names from kNames; the destructor restores no others, so another name would
  // keep its value after the test.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // Clearing and restoring both depend on this list. A variable that
  // HttpSettings::fromEnvironment() comes to read belongs here too, or the machine's own value
  // would reach the tests. REQUEST_METHOD is in it because its presence changes how HTTP_PROXY is
  // treated.
  static constexpr const char* kNames[] = {"http_proxy",     "HTTP_PROXY",    "https_proxy",
                                           "HTTPS_PROXY",    "no_proxy",      "NO_PROXY",
                                           "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::map<std::string, std::string> saved_;
};

// No proxy and the system's trust store, whatever the machine's environment says.
CurlHttpClient plainClient(HttpLimits limits = {}) {
  return CurlHttpClient(HttpSettings{}, limits);
}

// ---- Environment -------------------------------------------------------------------------

struct SettingsCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  std::string name;
  std::map<std::string, std::string> environment;
  HttpSettings expected;
};

void PrintTo(const SettingsCase& row, std::ostream* out) {
  *out << row.name;
}

class HttpSettingsTest : public testing::TestWithParam<SettingsCase> {};

// The guard is declared first and lives to the end of the test, so the row's variables are in
// place while fromEnvironment() reads them and are gone afterwards, even if a check fails.
TEST_P(HttpSettingsTest, ReadsProxiesAndTrustStoreFromTheEnvironment) {
  CleanEnvironment environment;
  for (const auto& [name, value] : GetParam().environment) environment.set(name.c_str(), value);
  const HttpSettings settings = HttpSettings::fromEnvironment();
  const HttpSettings& expected = GetParam().expected;
  EXPECT_EQ(settings.httpProxy, expected.httpProxy);
  EXPECT_EQ(settings.httpsProxy, expected.httpsProxy);
  EXPECT_EQ(settings.noProxy, expected.noProxy);
  EXPECT_EQ(settings.caFile, expected.caFile);
  EXPECT_EQ(settings.caDir, expected.caDir);
}

// An empty lower-case variable counts as unset, so http_proxy="" with HTTP_PROXY="U" gives "U";
// when both hold text the lower-case one wins. With REQUEST_METHOD set, HTTP_PROXY is dropped even
// though no lower-case value takes its place, and the expected proxy is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpSettingsTest,
    testing::Values(SettingsCase{"Nothing", {}, {}},
                    SettingsCase{"UpperCase",
                                 {{"HTTP_PROXY", "http://p:1"},
                                  {"HTTPS_PROXY", "http://p:2"},
                                  {"NO_PROXY", "a,b"}},
                                 {"http://p:1", "http://p:2", "a,b", "", ""}},
                    SettingsCase{"LowerCaseFirst",
                                 {{"HTTP_PROXY", "U"},
                                  {"http_proxy", "l"},
                                  {"HTTPS_PROXY", "U"},
                                  {"https_proxy", "l"},
                                  {"NO_PROXY", "U"},
                                  {"no_proxy", "l"}},
                                 {"l", "l", "l", "", ""}},
                    SettingsCase{"EmptyLowerCaseFallsBack",
                                 {{"http_proxy", ""}, {"HTTP_PROXY", "U"}},
                                 {"U", "", "", "", ""}},
                    // In a CGI program HTTP_PROXY may come from a request's "Proxy:" header.
                    SettingsCase{"CgiIgnoresUpperCaseHttpProxy",
                                 {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}},
                                 {"", "", "", "", ""}},
                    SettingsCase{"CgiKeepsLowerCase",
                                 {{"REQUEST_METHOD", "GET"}, {"http_proxy", "l"}},
                                 {"l", "", "", "", ""}},
                    SettingsCase{"TrustStore",
                                 {{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", "/x/certs"}},
                                 {"", "", "", "/x/ca.pem", "/x/certs"}}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// ---- Requests and replies ----------------------------------------------------------------

TEST(HttpClientTest, SendsOnlyHostUserAgentAndAcceptEncoding) {
  test_support::FakeService service;
  service.reply("/x", FakeReply::json("hello"));
  // The reply is registered for /x alone and still answers /x?a=1, because the fake looks replies
  // up without the query; the recorded target keeps it.
  auto [reply, err] = plainClient().get(service.baseUrl() + "/x?a=1");
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/x?a=1");
  // ElementsAre wants exactly these names in this order, so a header that libcurl adds by itself,
  // such as its default Accept, would fail here.
  EXPECT_THAT(request.headerNames(), ElementsAre("host", "user-agent", "accept-encoding"));
  EXPECT_EQ(request.header("User-Agent"), "plinqo-demo/1.0");
  EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
}

TEST(HttpClientTest, ReturnsStatusAndBodyOfErrorReplies) {
  test_support::FakeService service;
  service.reply("/x", FakeReply::json("down", 503));
  auto [reply, err] = plainClient().get(service.baseUrl() + "/x");
  // A 503 is a finished exchange and so no err; whoever calls get() has to look at reply.status to
  // see it.
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "down");
}

TEST(HttpClientTest, UndoesGzip) {
  test_support::FakeService service;
  const std::string body(5000, 'a');
  service.reply("/x", FakeReply::gzipped(body));
  auto [reply, err] = plainClient().get(service.baseUrl() + "/x");
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(reply.body, body);
}

TEST(HttpClientTest, NineRedirectsAreFollowedTheTenthIsNot) {
  // A new service for each count starts the list of requests afresh. With 9 redirects the client
  // asks for /hop/1 to /hop/10 and the last answers; with 10 it asks for the same ten, and the
  // reply of /hop/10 points to /hop/11. Both runs therefore see 10 requests, and only the outcome
  // tells them apart.
  for (const int redirects : {9, 10}) {
    test_support::FakeService service;
    for (int hop = 1; hop <= redirects; ++hop) {
      // Odd hops answer 302 and even ones 301, so both kinds have to be followed within one chain.
      service.reply("/hop/" + std::to_string(hop),
                    FakeReply::redirect("/hop/" + std::to_string(hop + 1), hop % 2 ? 302 : 301));
    }
    service.reply("/hop/" + std::to_string(redirects + 1), FakeReply::json("arrived"));
    const std::string url = service.baseUrl() + "/hop/1?token=SECRET";

    auto [reply, err] = plainClient().get(url);

    if (redirects == 9) {
      ASSERT_FALSE(err) << err->text;
      EXPECT_EQ(reply.body, "arrived");
      EXPECT_EQ(service.requests().size(), 10u);
    } else {
      // The error names the URL that was first asked for, not the hop where the client gave up,
      // and its token is masked.
      EXPECT_EQ(err, Error{"Get \"" + service.baseUrl() +
                           "/hop/1?token=xxxxx\": stopped after 10 redirects"});
      EXPECT_EQ(service.requests().size(), 10u);  // the tenth redirect's target is never asked
    }
  }
}

TEST(HttpClientTest, RefusedConnectionNamesTheRequest) {
  test_support::RefusingPort refusing;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/x?passwd=SECRET&b=2";
  auto [reply, err] = plainClient().get(url);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text, StartsWith("Get \"http://127.0.0.1:" + std::to_string(refusing.port()) +
                                    "/api/x?passwd=xxxxx&b=2\": "));
  EXPECT_THAT(err->text, HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(err->text, testing::Not(HasSubstr("SECRET")));
}

TEST(HttpClientTest, UnknownHostNamesTheRequest) {
  auto [reply, err] = plainClient().get("http://no-such-host.invalid/api/x?token=SECRET");
  EXPECT_EQ(err, Error{"Get \"http://no-such-host.invalid/api/x?token=xxxxx\": "
                       "Could not resolve host: no-such-host.invalid"});
}

struct UrlErrorCase {
  std::string url;
  // The message up to the colon and space before the cause. The cause itself is left open, and the
  // test only checks that some text follows.
  std::string prefix;
};

void PrintTo(const UrlErrorCase& row, std::ostream* out) {
  test_support::printShort(row.url, out);
}

class UrlErrorTest : public testing::TestWithParam<UrlErrorCase> {};

TEST_P(UrlErrorTest, NamesTheUrlWithSecretsMasked) {
  auto [reply, err] = plainClient().get(GetParam().url);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text, StartsWith(GetParam().prefix));
  EXPECT_GT(err->text.size(), GetParam().prefix.size());  // a cause follows
  EXPECT_THAT(err->text, testing::Not(HasSubstr("SECRET")));
}

// Messages begin with parse when the URL can't be taken apart (an unclosed bracket, a port above
// 65535, no scheme and host, a space in the host) and with Get when it can but the request fails.
// Masking has to work in the first group too, where there is no parsed query to rely on.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlErrorTest,
    testing::Values(
        UrlErrorCase{"http://[::1/x?passwd=SECRET", R"(parse "http://[::1/x?passwd=xxxxx": )"},
        UrlErrorCase{"http://h:99999/x?token=SECRET", R"(parse "http://h:99999/x?token=xxxxx": )"},
        UrlErrorCase{"/api/x?token=SECRET", R"(parse "/api/x?token=xxxxx": )"},
        UrlErrorCase{"http://bad host/x?token=SECRET",
                     R"(parse "http://bad host/x?token=xxxxx": )"},
        // Parsed, but only HTTP and HTTPS are spoken.
        UrlErrorCase{"file:///etc/passwd?token=SECRET",
                     R"(Get "file:///etc/passwd?token=xxxxx": )"},
        UrlErrorCase{"ftp://127.0.0.1/x?token=SECRET", R"(Get "ftp://127.0.0.1/x?token=xxxxx": )"}),
    test_support::ByPrintedRow{});

TEST(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
  test_support::FakeService service;
  // The limit to HTTP and HTTPS holds for a redirect's target as well as for the first URL. The
  // error still names the first URL.
  service.reply("/x", FakeReply::redirect("file:///etc/passwd"));
  auto [reply, err] = plainClient().get(service.baseUrl() + "/x");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text, StartsWith("Get \"" + service.baseUrl() + "/x\": "));
}

TEST(HttpClientTest, DroppedConnectionIsAClientError) {
  test_support::FakeService service;
  service.reply("/x", FakeReply::dropped());
  auto [reply, err] = plainClient().get(service.baseUrl() + "/x");
  EXPECT_EQ(err, Error{"Get \"" + service.baseUrl() + "/x\": Empty reply from server"});
}

// ---- Limits ------------------------------------------------------------------------------

TEST(HttpClientLimitTest, ReplyBodyIsCapped) {
  HttpLimits limits;
  // The cap is inclusive: 1000 bytes pass and 1001 fail.
  limits.maxBodyBytes = 1000;
  test_support::FakeService service;
  service.reply("/exact", FakeReply::json(std::string(1000, 'x')));
  service.reply("/over", FakeReply::json(std::string(1001, 'x')));
  // A small gzip body that unpacks beyond the cap counts by its unpacked size.
  service.reply("/bomb", FakeReply::gzipped(std::string(100000, '0')));
  // One client makes the three requests in turn, so this also shows that a reply cut off at the
  // cap leaves the client usable: /bomb gets its own error after /over has failed.
  CurlHttpClient client = plainClient(limits);

  EXPECT_EQ(client.get(service.baseUrl() + "/exact").first.body.size(), 1000u);
  EXPECT_EQ(client.get(service.baseUrl() + "/over").second,
            Error{"Get \"" + service.baseUrl() + "/over\": reply body larger than 1000 bytes"});
  EXPECT_EQ(client.get(service.baseUrl() + "/bomb").second,
            Error{"Get \"" + service.baseUrl() + "/bomb\": reply body larger than 1000 bytes"});
}

TEST(HttpClientLimitTest, WaitForTheReplyIsLimited) {
  HttpLimits limits;
  limits.reply = std::chrono::milliseconds(300);
  test_support::SilentListener silent;  // takes the request and never answers
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x?token=SECRET";
  auto [reply, err] = plainClient(limits).get(url);
  EXPECT_EQ(err, Error{"Get \"http://127.0.0.1:" + std::to_string(silent.port()) +
                       "/x?token=xxxxx\": no complete reply within 300 ms"});
}

TEST(HttpClientLimitTest, SlowReplyWithinTheLimitArrives) {
  HttpLimits limits;
  // Far above the 1.5 s delay, so a busy machine doesn't fail the test. The other limits keep
  // their defaults, and one that cut off a silent wait of 1.5 s would show here.
  limits.reply = std::chrono::seconds(20);
  test_support::FakeService service;
  FakeReply slow = FakeReply::json("late");
  slow.delay = std::chrono::milliseconds(1500);
  service.reply("/x", slow);
  EXPECT_EQ(plainClient(limits).get(service.baseUrl() + "/x").first.body, "late");
}

TEST(HttpClientLimitTest, TlsHandshakeIsLimited) {
  HttpLimits limits;
  // Only this limit is lowered, and the message says which limit ended the request. The TCP
  // connection succeeds, so the wait falls in the handshake and not in connecting.
  limits.tlsHandshake = std::chrono::milliseconds(300);
  test_support::SilentListener silent;  // accepts TCP, never answers the hello
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  auto [reply, err] = plainClient(limits).get(url);
  EXPECT_EQ(err, Error{"Get \"" + url + "\": TLS handshake timeout"});
}

// ---- TLS ---------------------------------------------------------------------------------

class HttpsTest : public testing::Test {
 protected:
  // The order of these members matters, as C++ initialises them in the order declared: the
  // authority issues the certificate and supplies the trust store, and the service starts with the
  // issued certificate and key.
  test_support::TestAuthority authority;
  test_support::IssuedCertificate certificate = authority.issue();
  test_support::TemporaryFile trustStore{authority.certificatePem()};
  test_support::FakeService service{
      test_support::FakeService::Tls{certificate.certificatePem, certificate.privateKeyPem}};
};

TEST_F(HttpsTest, TrustsTheCertificateAuthorityNamedBySslCertFile) {
  HttpSettings settings;
  {
    // The guard ends with this block, so the variables are already restored when the client is
    // built. What the client uses has to come from settings.
    CleanEnvironment environment;
    environment.set("SSL_CERT_FILE", trustStore.path().string());
    settings = HttpSettings::fromEnvironment();
  }
  service.reply("/x", FakeReply::json("secure"));
  CurlHttpClient client(settings);
  for (int i = 0; i < 3; ++i) {
    auto [reply, err] = client.get(service.baseUrl() + "/x");
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(reply.body, "secure");
  }
  EXPECT_EQ(service.connectionsAccepted(), 1u);  // one TLS connection, reused
}

TEST_F(HttpsTest, RejectsACertificateOutsideTheTrustStore) {
  service.reply("/x", FakeReply::json("secure"));
  auto [reply, err] = plainClient().get(service.baseUrl() + "/x?token=SECRET");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text, StartsWith("Get \"" + service.baseUrl() + "/x?token=xxxxx\": "));
  EXPECT_THAT(err->text, HasSubstr("certificate"));
  // The handshake fails before any request is sent, so the token in the URL never reaches the
  // rejected server.
  EXPECT_TRUE(service.requests().empty());
}

// ---- Proxies -----------------------------------------------------------------------------

TEST(HttpProxyTest, UpperCaseHttpProxyIsUsed) {
  test_support::FakeService proxy;
  // A plain HTTP proxy is sent the whole URL as the request's target, so the reply is registered
  // under that and not under a path. The host can't be resolved, so an answer can only have come
  // through the proxy.
  proxy.reply("http://service.invalid/api/x", FakeReply::json("via proxy"));
  HttpSettings settings;
  {
    CleanEnvironment environment;
    environment.set("HTTP_PROXY", proxy.baseUrl());
    settings = HttpSettings::fromEnvironment();
  }
  auto [reply, err] = CurlHttpClient(settings).get("http://service.invalid/api/x?token=t");
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(reply.body, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://service.invalid/api/x?token=t");
}

TEST(HttpProxyTest, HttpsGoesThroughHttpsProxyTunnel) {
  test_support::FakeService proxy;
  const test_support::RefusingPort unused;  // the http proxy, which an https URL does not take
  HttpSettings settings;
  {
    CleanEnvironment environment;
    environment.set("HTTPS_PROXY", proxy.baseUrl());
    environment.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(unused.port()));
    settings = HttpSettings::fromEnvironment();
  }
  auto [reply, err] = CurlHttpClient(settings).get("https://service.invalid/api/x?token=SECRET");
  ASSERT_TRUE(err);  // the fake refuses to open the tunnel
  EXPECT_THAT(err->text, StartsWith("Get \"https://service.invalid/api/x?token=xxxxx\": "));
  const auto request = proxy.requests().at(0);
  EXPECT_EQ(request.method, "CONNECT");
  // CONNECT carries just the host and port, with 443 filled in from the scheme. The path and the
  // token would travel inside the tunnel, so the proxy doesn't see them.
  EXPECT_EQ(request.target, "service.invalid:443");
}

TEST(HttpProxyTest, NoProxyNamesHostsReachedDirectly) {
  test_support::FakeService proxy;
  test_support::FakeService service;
  service.reply("/x", FakeReply::json("direct"));
  HttpSettings settings;
  {
    CleanEnvironment environment;
    environment.set("HTTP_PROXY", proxy.baseUrl());
    // An entry without a port covers the host on any port, so it matches the service wherever it
    // listens.
    environment.set("NO_PROXY", "127.0.0.1");
    settings = HttpSettings::fromEnvironment();
  }
  auto [reply, err] = CurlHttpClient(settings).get(service.baseUrl() + "/x");
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(reply.body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace sdk
