#include "server/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include "support/table_rows.hpp"

namespace server {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class HtmlTextTest : public testing::TestWithParam<Case> {};

TEST_P(HtmlTextTest, EscapesExactlyTheSevenCharacters) {
  EXPECT_EQ(escapeHtmlText(GetParam().input), GetParam().expected);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, HtmlTextTest,
    testing::Values(Case{"", ""}, Case{"plain text 1", "plain text 1"},
                    Case{"\0"sv, "\xEF\xBF\xBD"},
                    Case{"a\0b"sv,
                         "a\xEF\xBF\xBD"
                         "b"},
                    Case{"\"", "&#34;"}, Case{"&", "&amp;"}, Case{"'", "&#39;"}, Case{"+", "&#43;"},
                    Case{"<", "&lt;"}, Case{">", "&gt;"},
                    // a label name with markup is shown as literal text
                    Case{"<b>A&B</b>", "&lt;b&gt;A&amp;B&lt;/b&gt;"},
                    Case{"<script>alert('x')</script>",
                         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
                    // already escaped text is escaped again: it is text, not markup
                    Case{"&amp;", "&amp;amp;"},
                    // everything else is kept, non-ASCII and stray bytes included
                    Case{"测试 标签", "测试 标签"}, Case{"\xff\xfe", "\xff\xfe"},
                    Case{"=`/\\%#;", "=`/\\%#;"}, Case{"\t\r\n", "\t\r\n"}),
    test_support::ByPrintedRow{});

class UrlTest : public testing::TestWithParam<Case> {};

TEST_P(UrlTest, ChecksSchemeNormalisesAndEscapesForHtml) {
  EXPECT_EQ(escapeUrl(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlTest,
    testing::Values(
        Case{"", ""},
        // several query parameters: the ampersands become &amp;, which the browser reads back
        Case{"https://edit.example.com/editor?token=t1&tpid=7&subclass=user1",
             "https://edit.example.com/editor?token=t1&amp;tpid=7&amp;subclass=user1"},
        Case{"http://127.0.0.1:9011", "http://127.0.0.1:9011"},
        // schemes other than http, https and mailto, in any case
        Case{"javascript:alert(1)", "#ZgotmplZ"}, Case{"JavaScript:alert(1)", "#ZgotmplZ"},
        Case{" javascript:alert(1)", "#ZgotmplZ"}, Case{"data:text/html,x", "#ZgotmplZ"},
        Case{"vbscript:x", "#ZgotmplZ"}, Case{"ftp://host/file", "#ZgotmplZ"},
        Case{":nothing-before", "#ZgotmplZ"}, Case{"HTTP://HOST/", "HTTP://HOST/"},
        Case{"HttpS://h/", "HttpS://h/"}, Case{"MAILTO:a@b.test", "MAILTO:a@b.test"},
        // a slash before the first colon: no scheme, a relative URL
        Case{"a/b:c", "a/b:c"}, Case{"/x:javascript", "/x:javascript"},
        Case{"relative?x=1", "relative?x=1"},
        // kept: letters, digits, unreserved and reserved marks (then & and + for HTML)
        Case{"/AZaz09-._~", "/AZaz09-._~"}, Case{"/!#$&*+,/:;=?@[]", "/!#$&amp;*&#43;,/:;=?@[]"},
        // everything else as %hh with lower-case hex
        Case{"http://h/a b", "http://h/a%20b"},
        Case{"http://h/\"'<>()", "http://h/%22%27%3c%3e%28%29"},
        Case{"http://h/\\{}|^`", "http://h/%5c%7b%7d%7c%5e%60"},
        Case{"http://h/\0\t\r\n"sv, "http://h/%00%09%0d%0a"},
        Case{"http://h/测试", "http://h/%e6%b5%8b%e8%af%95"}, Case{"/\x7f\xff", "/%7f%ff"},
        // existing escapes are kept, a stray percent sign is escaped
        Case{"/%41%aF%2b", "/%41%aF%2b"}, Case{"/%zz", "/%25zz"}, Case{"/%4", "/%254"},
        Case{"/%", "/%25"}, Case{"/%%41", "/%25%41"}),
    test_support::ByPrintedRow{});

class QueryComponentTest : public testing::TestWithParam<Case> {};

TEST_P(QueryComponentTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(escapeQueryComponent(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, QueryComponentTest,
                         testing::Values(Case{"", ""}, Case{"AZaz09-._~", "AZaz09-._~"},
                                         // a label id with a space and an ampersand
                                         Case{"id 1&x", "id%201%26x"}, Case{"a/b", "a%2fb"},
                                         Case{"+%=?#;", "%2b%25%3d%3f%23%3b"},
                                         Case{"<'\">", "%3c%27%22%3e"},
                                         Case{"\0\r\n"sv, "%00%0d%0a"}, Case{"测", "%e6%b5%8b"},
                                         Case{"javascript:x", "javascript%3ax"},
                                         Case{"\xff", "%ff"}),
                         test_support::ByPrintedRow{});

}  // namespace
}  // namespace server
