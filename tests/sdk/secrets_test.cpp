// The one secret mask, as a table; and the service client's error texts through it: what a
// refusal, a proxy or libcurl repeats of the password, the token or a proxy's credentials.
#include "sdk/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sdk/http_client.hpp"
#include "sdk/plinqo.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_service.hpp"
#include "support/table_rows.hpp"

namespace sdk {
namespace {

using test_support::FakeReply;
using testing::HasSubstr;
using testing::Not;

struct MaskCase {
  std::string name;
  std::vector<std::string> secrets;
  std::string text;
  std::string masked;
};

void PrintTo(const MaskCase& row, std::ostream* out) {
  *out << row.name;
}

class SecretsMask : public testing::TestWithParam<MaskCase> {};

TEST_P(SecretsMask, MasksEveryFormOfEverySecret) {
  const MaskCase& row = GetParam();
  Secrets secrets;
  for (const std::string& secret : row.secrets) secrets.add(secret);
  EXPECT_EQ(secrets.masked(row.text), row.masked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretsMask,
    testing::Values(
        MaskCase{"RefusalThatRepeatsThePasswordAsWrittenAndEncoded",
                 {"S3cr3t-Pass-9Q@x"},
                 "refused userid=u passwd=S3cr3t-Pass-9Q@x (userid=u&passwd=S3cr3t-Pass-9Q%40x)",
                 "refused userid=u passwd=xxxxx (userid=u&passwd=xxxxx)"},
        MaskCase{"EncodedWithLowerCaseHex", {"pa:ss/1"}, "got pa%3ass%2f1", "got xxxxx"},
        MaskCase{"EncodedWithUpperCaseHex", {"pa:ss/1"}, "got pa%3Ass%2F1", "got xxxxx"},
        MaskCase{"FormEncodedSpace", {"pa ss"}, "got pa+ss and pa%20ss", "got xxxxx and xxxxx"},
        MaskCase{"ProxyPasswordAsWrittenAndAsSent",
                 {"pr0xy%40Pass"},
                 "auth pr0xy@Pass for pr0xy%40Pass",
                 "auth xxxxx for xxxxx"},
        MaskCase{"EmptySecretMasksNothing", {""}, "every text stays", "every text stays"},
        MaskCase{"NoSecretsMaskNothing", {}, "every text stays", "every text stays"},
        MaskCase{"OneLetterSecretMasksEachOccurrenceInTheValue", {"p"}, "pop", "xxxxxoxxxxx"},
        MaskCase{"LongestFormFirstWhereFormsBeginTogether",
                 {"ab", "abcd"},
                 "[abcd] [ab]",
                 "[xxxxx] [xxxxx]"},
        MaskCase{"TheMaskItselfIsNotMaskedAgain", {"x"}, "a x b", "a xxxxx b"},
        MaskCase{"OverlappingRepeatsReadFromTheLeft", {"ss"}, "sss", "xxxxxs"},
        MaskCase{"NonAsciiSecretAsWrittenAndEncoded",
                 {"pässwörd"},
                 "pässwörd p%C3%A4ssw%C3%B6rd p%c3%a4ssw%c3%b6rd",
                 "xxxxx xxxxx xxxxx"},
        MaskCase{"SecretAtTheEdges", {"edge"}, "edge middle edge", "xxxxx middle xxxxx"},
        // Forms a service may echo that no single spelling of the secret holds.
        MaskCase{
            "EncodedWithMixedCaseHex", {"p@ss:w0rd/9"}, "got p%40ss%3aw0rd%2F9.", "got xxxxx."},
        MaskCase{"EveryByteEncoded",
                 {"pass"},
                 "got %70%61%73%73 and %70%41%73%73",
                 "got xxxxx and %70%41%73%73"},
        MaskCase{"EncodedTwice", {"p@ss w"}, "got p%2540ss%2520w!", "got xxxxx!"},
        MaskCase{"FormEncodedThenEncodedAgain", {"pa ss"}, "got pa%2Bss", "got xxxxx"},
        MaskCase{"HtmlEscaped",
                 {"a&b'c<d"},
                 "got a&amp;b&#x27;c&lt;d and a&amp;b&#39;c&lt;d",
                 "got xxxxx and xxxxx"},
        MaskCase{"HtmlEscapedThenPercentEncoded", {"a&b"}, "got a%26amp%3Bb", "got xxxxx"},
        MaskCase{"NumericReferenceToANonAsciiLetter", {"pässe"}, "got p&#xE4;sse", "got xxxxx"},
        MaskCase{"SpanOfTheTextNotOfTheDecodedCopy",
                 {"ss"},
                 "a%73%73b s%73 %2573s",
                 "axxxxxb xxxxx xxxxx"},
        MaskCase{"EscapesThatDecodeToNothingSecretStay",
                 {"secret"},
                 "100% &amp; %zz &#xZZ; &unknown;",
                 "100% &amp; %zz &#xZZ; &unknown;"}),
    test_support::ByRowName{});

HttpSettings withProxies(std::string httpProxy, std::string httpsProxy = {}) {
  HttpSettings settings;
  settings.httpProxy = std::move(httpProxy);
  settings.httpsProxy = std::move(httpsProxy);
  return settings;
}

struct ProxyCase {
  std::string name;
  HttpSettings settings;
  std::string text;
  std::string masked;
};

void PrintTo(const ProxyCase& row, std::ostream* out) {
  *out << row.name;
}

class ProxyCredentials : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyCredentials, AreTheUserAndPasswordOfEachProxyUrl) {
  const ProxyCase& row = GetParam();
  EXPECT_EQ(row.settings.proxyCredentials().masked(row.text), row.masked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyCredentials,
    testing::Values(ProxyCase{"UserAndPasswordEncodedAndDecoded",
                              withProxies("http://us3r:pr0xy%40Pass@proxy.example:3128"),
                              "us3r pr0xy@Pass pr0xy%40Pass proxy.example",
                              "xxxxx xxxxx xxxxx proxy.example"},
                    ProxyCase{"HttpsProxyWithoutScheme",
                              withProxies({}, "us3r:pw-9@proxy.example:3128"), "us3r:pw-9",
                              "xxxxx:xxxxx"},
                    ProxyCase{"UserAlone", withProxies("http://t0ken-like@proxy.example"),
                              "t0ken-like", "xxxxx"},
                    ProxyCase{"NoUserInformation", withProxies("http://proxy.example:3128/a@b"),
                              "proxy.example a@b", "proxy.example a@b"},
                    ProxyCase{"NoProxy", withProxies({}), "nothing to mask", "nothing to mask"}),
    test_support::ByRowName{});

constexpr const char* kProxyUser = "pr0xy-us3r";
constexpr const char* kProxyPassword = "pr0xy%40Pass";  // as written in the URL; sent decoded
constexpr const char* kPassword = "S3cr3t-Pass-9Q@x";

void expectNoCredentials(const std::string& text) {
  for (const char* leaked :
       {kProxyUser, kProxyPassword, "pr0xy@Pass", kPassword, "S3cr3t-Pass-9Q%40x"}) {
    EXPECT_THAT(text, Not(HasSubstr(leaked)));
  }
}

// libcurl quotes a proxy URL it cannot use, credentials and all.
TEST(RequestErrors, LibcurlsCauseShowsNoProxyCredentials) {
  const test_support::RefusingPort refusing;
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
  CurlHttpClient client(
      withProxies(std::string("bogus://") + kProxyUser + ":" + kProxyPassword + "@" + address));
  const auto [reply, err] = client.get("http://" + address + "/api/x?token=t");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text, HasSubstr("proxy"));
  EXPECT_THAT(err->text, HasSubstr("xxxxx:xxxxx@" + address));
  expectNoCredentials(err->text);
}

const std::string kProxyWithCredentials =
    std::string("http://") + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:";

// The service behind a proxy whose refusals repeat what reached them.
struct EchoCase {
  std::string name;
  std::string errmsg;
  std::string shown;
};

void PrintTo(const EchoCase& row, std::ostream* out) {
  *out << row.name;
}

class RefusalEcho : public testing::TestWithParam<EchoCase> {
 protected:
  test_support::FakeHttpClient client{withProxies(kProxyWithCredentials + "3128")};
};

TEST_P(RefusalEcho, ShowsNoSecret) {
  const EchoCase& row = GetParam();
  client.reply("/api/get-access-token", test_support::ScriptedReply::json(
                                            R"({"rc":"ERR","errmsg":")" + row.errmsg + R"("})"));
  ThirdApp app(std::string(test_support::FakeHttpClient::kBaseUrl), "u", kPassword, client,
               [] { return std::int64_t{0}; });
  const auto [labels, err] = app.GetList("user1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, row.shown);
  EXPECT_EQ(client.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalEcho,
    testing::Values(
        EchoCase{"PasswordAsWrittenAndEncoded",
                 "refused userid=u passwd=S3cr3t-Pass-9Q@x (userid=u&passwd=S3cr3t-Pass-9Q%40x)",
                 "refused userid=u passwd=xxxxx (userid=u&passwd=xxxxx)"},
        EchoCase{"ProxyUserAndPasswordAsSent", "proxy user pr0xy-us3r:pr0xy@Pass",
                 "proxy user xxxxx:xxxxx"},
        EchoCase{"ProxyPasswordAsWritten", "proxy password pr0xy%40Pass", "proxy password xxxxx"},
        EchoCase{"PasswordEncodedTwiceByteByByteOrHtmlEscaped",
                 "bad S3cr3t-Pass-9Q%2540x, %53%33cr3t-Pass-9Q%40x or S3cr3t-Pass-9Q&#64;x",
                 "bad xxxxx, xxxxx or xxxxx"},
        EchoCase{"NothingSecret", "account locked", "account locked"}),
    test_support::ByRowName{});

// What the proxy's refusal above echoes is what reached it: the credentials, decoded.
TEST(RefusalEchoOverLoopback, TheProxyGetsTheCredentialsAndItsEchoIsMasked) {
  test_support::FakeService proxy;
  CurlHttpClient client{withProxies(kProxyWithCredentials + std::to_string(proxy.port()))};
  const test_support::RefusingPort unreached;  // the proxy answers for it
  const std::string host = "http://127.0.0.1:" + std::to_string(unreached.port());
  proxy.reply(host + "/api/get-access-token",
              FakeReply::json(R"({"rc":"ERR","errmsg":"proxy user pr0xy-us3r:pr0xy@Pass"})"));
  ThirdApp app(host, "u", kPassword, client, [] { return std::int64_t{0}; });
  const auto [labels, err] = app.GetList("user1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "proxy user xxxxx:xxxxx");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().front().header("Proxy-Authorization"));
}

}  // namespace
}  // namespace sdk
