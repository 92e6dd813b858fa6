/*
 * Checks how the client's URLs are put together and how they are made fit to show. One table
 * covers queryEscape, which encodes a single value, and one covers maskSecrets, which blanks
 * secret values in a finished URL. The last goes through GetEditUrl, where the cached token and
 * both parameters are encoded and joined in a fixed order. The three share no state, and nothing
 * here needs a running service.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/http_client.hpp"
#include "sdk/plinqo.hpp"
#include "support/table_rows.hpp"
#include "support/third_app_access.hpp"

namespace sdk {
namespace {

struct EscapeCase {
  std::string input;
  std::string escaped;
};

void PrintTo(const EscapeCase& row, std::ostream* out) {
  test_support::printShort(row.input, out);
}

class QueryEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(QueryEscapeTest, EncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(queryEscape(GetParam().input), GetParam().escaped);
}

// A space becomes %20 and not a plus, so a real plus has to become %2B. Text is encoded byte by
// byte: each Chinese character is three UTF-8 bytes and gives three groups. The row starting with
// a zero byte states its length, as the string would otherwise end before it began.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryEscapeTest,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"AZaz09-._~", "AZaz09-._~"},
                    EscapeCase{"测试标签", "%E6%B5%8B%E8%AF%95%E6%A0%87%E7%AD%BE"},
                    EscapeCase{"a&b=c#d e", "a%26b%3Dc%23d%20e"},
                    EscapeCase{"/?%+", "%2F%3F%25%2B"}, EscapeCase{"-1", "-1"},
                    EscapeCase{std::string("\0\x7f\xff", 3), "%00%7F%FF"},
                    EscapeCase{"!*'();:@$,[]", "%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"}),
    test_support::ByPrintedRow{});

struct MaskCase {
  std::string url;
  std::string masked;
};

void PrintTo(const MaskCase& row, std::ostream* out) {
  test_support::printShort(row.url, out);
}

class MaskSecretsTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretsTest, HidesPasswordAndTokenValuesOnly) {
  EXPECT_EQ(maskSecrets(GetParam().url), GetParam().masked);
}

// Parameter names count only as a whole, so mytoken and tokens keep their values, and so does a
// passwd without an equals sign. An empty password is still replaced, and an encoded token%3Dx
// inside another value is left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, MaskSecretsTest,
    testing::Values(MaskCase{"http://h/api/get-access-token?userid=u&passwd=p%26w",
                             "http://h/api/get-access-token?userid=u&passwd=xxxxx"},
                    MaskCase{"http://h/api/get-access-token?userid=&passwd=",
                             "http://h/api/get-access-token?userid=&passwd=xxxxx"},
                    MaskCase{"http://h/api/new-label?token=abc&refid=&name=token%3Dx",
                             "http://h/api/new-label?token=xxxxx&refid=&name=token%3Dx"},
                    MaskCase{"http://h/third-edit?subclass=s&tpid=1&token=abc",
                             "http://h/third-edit?subclass=s&tpid=1&token=xxxxx"},
                    MaskCase{"http://h/x?mytoken=a&tokens=b&passwd",
                             "http://h/x?mytoken=a&tokens=b&passwd"},
                    MaskCase{"http://h/path", "http://h/path"},
                    // A base URL with a query or fragment of its own must not shelter a secret.
                    MaskCase{"http://h?a=b/api?token=t1", "http://h?a=b/api?token=xxxxx"},
                    MaskCase{"http://h#f/api?passwd=p", "http://h#f/api?passwd=xxxxx"},
                    MaskCase{"http://h/api?a=1#x&token=t", "http://h/api?a=1#x&token=xxxxx"},
                    // A base URL's own credentials.
                    MaskCase{"http://u:pw@h/api?token=t", "http://u:xxxxx@h/api?token=xxxxx"},
                    MaskCase{"https://t0ken@h/x", "https://xxxxx@h/x"},
                    MaskCase{"http://h/x?a=u@b&token=t", "http://h/x?a=u@b&token=xxxxx"}),
    test_support::ByPrintedRow{});

// The editor URL is built without any request when a token is cached.
struct EditUrlCase {
  std::string subclass;
  std::string tpid;
  std::string url;
};

void PrintTo(const EditUrlCase& row, std::ostream* out) {
  test_support::printShort(row.subclass, out);
}

class EditUrlTest : public testing::TestWithParam<EditUrlCase> {};

TEST_P(EditUrlTest, PutsParametersInOrderEachEncoded) {
  // Names under .invalid never resolve, so if the app did try a request, it would fail and show up
  // as an error.
  auto app = NewThirdApp("https://service.invalid", "uid", "pass");
  // The expiry an hour ahead makes the token count as valid. Its space, slash and plus show that
  // the token is encoded too: "t o/k+en" becomes t%20o%2Fk%2Ben.
  ThirdAppTestAccess::setCache(*app, "t o/k+en", unixSecondsNow() + 3600);
  auto [url, err] = app->GetEditUrl(GetParam().subclass, GetParam().tpid);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(url, GetParam().url);
}

// In the last row the tpid contains "&tpid=b#c". Unencoded, it would add a second parameter and
// cut the token off behind a fragment.
INSTANTIATE_TEST_SUITE_P(
    Table, EditUrlTest,
    testing::Values(
        EditUrlCase{
            "user1", "42",
            "https://service.invalid/third-edit?subclass=user1&tpid=42&token=t%20o%2Fk%2Ben"},
        EditUrlCase{"", "",
                    "https://service.invalid/third-edit?subclass=&tpid=&token=t%20o%2Fk%2Ben"},
        EditUrlCase{
            "测试标签", "a&tpid=b#c",
            "https://service.invalid/third-edit?subclass=%E6%B5%8B%E8%AF%95%E6%A0%87%E7%AD%BE"
            "&tpid=a%26tpid%3Db%23c&token=t%20o%2Fk%2Ben"}),
    test_support::ByPrintedRow{});

}  // namespace
}  // namespace sdk
