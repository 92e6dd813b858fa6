// The shared text helpers: quoting for log lines, JSON string content, ASCII letter case,
// percent-encoding and UTF-8 checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "support/table_rows.hpp"
#include "text/ascii.hpp"
#include "text/json_string.hpp"
#include "text/log_quote.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

using test_support::PrintTo;  // failure messages name the row

// One row of the table. `name` becomes part of the test's name, so it must be unique in the table
// and made of letters and digits. The views point at string literals, which live as long as the
// program.
struct QuotedCase {
  std::string_view name;
  std::string_view message;
  std::string_view quoted;
};

class AppendLogQuotedTest : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(AppendLogQuotedTest, QuotesMessage) {
  std::string out;
  appendLogQuoted(out, GetParam().message);
  EXPECT_EQ(out, GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendLogQuotedTest,
    ::testing::Values(
        QuotedCase{"Empty", "", R"("")"},
        QuotedCase{"PlainAscii", "[PANIC RECOVER] boom ~", R"("[PANIC RECOVER] boom ~")"},
        QuotedCase{"QuoteAndBackslash", R"(say "a\b")", R"("say \"a\\b\"")"},
        QuotedCase{"SingleQuoteUnchanged", "it's", R"("it's")"},
        QuotedCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuotedCase{"OtherControlsAsHexBytes", std::string_view("\0\x1b\x1f\x7f", 4),
                   R"("\x00\x1b\x1f\x7f")"},
        QuotedCase{"C1ControlAsU", "\u0085", R"("\u0085")"},
        QuotedCase{"InvalidByte",
                   "a\xff"
                   "b",
                   R"("a\xffb")"},
        QuotedCase{"TruncatedSequenceByteByByte", "\xe4\xb8z", R"("\xe4\xb8z")"},
        QuotedCase{"TruncatedAtEnd", "\xc3", R"("\xc3")"},
        QuotedCase{"Overlong", "\xc0\x80", R"("\xc0\x80")"},
        QuotedCase{"OverlongThreeBytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        QuotedCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuotedCase{"AboveUnicodeRange", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuotedCase{"StrayContinuation", "\x80", R"("\x80")"},
        QuotedCase{"PrintableNonAscii", "测试标签 é ✓ 😀 \uFFFD", R"("测试标签 é ✓ 😀 �")"},
        QuotedCase{"NoBreakSpace", "a\u00A0b", R"("a\u00a0b")"},
        QuotedCase{"SoftHyphen", "\u00AD", R"("\u00ad")"},
        QuotedCase{"ZeroWidthSpace", "\u200B", R"("\u200b")"},
        QuotedCase{"LineSeparator", "\u2028\u2029", R"("\u2028\u2029")"},
        QuotedCase{"IdeographicSpace", "\u3000", R"("\u3000")"},
        QuotedCase{"ByteOrderMark", "\uFEFF", R"("\ufeff")"},
        QuotedCase{"PrivateUse", "\uE000", R"("\ue000")"},
        QuotedCase{"Unassigned", "\u0378", R"("\u0378")"},
        QuotedCase{"Noncharacter", "\uFFFF", R"("\uffff")"},
        QuotedCase{"SupplementaryFormat", "\U000E0001", R"("\U000e0001")"},
        QuotedCase{"LastCodePoint", "\U0010FFFF", R"("\U0010ffff")"},
        QuotedCase{"SupplementaryPrintable", "\U00010000\U0002A6DF", "\"\U00010000\U0002A6DF\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared by the three suites below, whose helpers differ in what they escape: the same value may
// have another `escaped` in each table.
struct JsonCase {
  std::string_view name;
  std::string_view value;
  std::string_view escaped;
};

class AppendJsonEscapedTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(AppendJsonEscapedTest, EscapesStringContent) {
  std::string out;
  appendJsonEscaped(out, GetParam().value);
  EXPECT_EQ(out, GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendJsonEscapedTest,
    ::testing::Values(
        JsonCase{"Empty", "", ""},
        JsonCase{"NotFoundError", "code=404, message=Not Found", "code=404, message=Not Found"},
        JsonCase{"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
        JsonCase{"SlashAndSingleQuoteUnchanged", "a/b'c", "a/b'c"},
        JsonCase{"ShortControls", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
        JsonCase{"OtherControls", std::string_view("\0\x01\x0b\x1f", 4),
                 R"(\u0000\u0001\u000b\u001f)"},
        JsonCase{"DeleteUnchanged", "\x7f", "\x7f"},
        JsonCase{"HtmlCharacters", "<a href=x&y>", R"(\u003ca href=x\u0026y\u003e)"},
        JsonCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
        JsonCase{"NonAsciiUnchanged", "测试 \u00A0\u0085 😀 \uFFFD", "测试 \u00A0\u0085 😀 \uFFFD"},
        JsonCase{"EachInvalidByte",
                 "a\xff\xfe"
                 "b",
                 R"(a\ufffd\ufffdb)"},
        JsonCase{"TruncatedSequence", "\xe4\xb8z", R"(\ufffd\ufffdz)"},
        JsonCase{"Overlong", "\xc0\xaf", R"(\ufffd\ufffd)"},
        JsonCase{"EncodedSurrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"}),
    [](const auto& info) { return std::string(info.param.name); });

class AppendLogValueTest : public ::testing::TestWithParam<JsonCase> {};

// Request values in the access-log line: only what would break the JSON string, the line or its
// UTF-8 is changed.
TEST_P(AppendLogValueTest, KeepsTheLineValidJson) {
  std::string out;
  appendLogValue(out, GetParam().value);
  EXPECT_EQ(out, GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendLogValueTest,
    ::testing::Values(
        JsonCase{"Plain", "/list?x=1&y=<b>", "/list?x=1&y=<b>"},
        JsonCase{"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
        JsonCase{"Controls", std::string_view("\0\x1b\n\x7f", 4), "\\u0000\\u001b\\u000a\x7f"},
        JsonCase{"C1Controls", "a\u0080b\u0085c\u009f", R"(a\u0080b\u0085c\u009f)"},
        JsonCase{"ValidTextUnchanged", "测试 \u00A0 😀 \u2028", "测试 \u00A0 😀 \u2028"},
        JsonCase{"EachInvalidByte",
                 "a\xff\xfe"
                 "b",
                 R"(a\ufffd\ufffdb)"},
        JsonCase{"TruncatedSequence", "\xe4\xb8z", R"(\ufffd\ufffdz)"},
        JsonCase{"Overlong", "\xc0\xaf", R"(\ufffd\ufffd)"}),
    [](const auto& info) { return std::string(info.param.name); });

class AppendInertValueTest : public ::testing::TestWithParam<JsonCase> {};

// A value in a line for a terminal: no control sequence gets through; the rest, quotes
// included, as it came.
TEST_P(AppendInertValueTest, LetsNoControlThrough) {
  std::string out;
  appendInertValue(out, GetParam().value);
  EXPECT_EQ(out, GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendInertValueTest,
    ::testing::Values(JsonCase{"Plain", "text/html; charset=UTF-8", "text/html; charset=UTF-8"},
                      JsonCase{"QuoteAndBackslashKept", R"(a"b\c)", R"(a"b\c)"},
                      JsonCase{"TitleAndClearScreen", "\x1b]0;owned\x07\x1b[2J",
                               R"(\u001b]0;owned\u0007\u001b[2J)"},
                      JsonCase{"DeleteAndNul", std::string_view("\x7f\0", 2), R"(\u007f\u0000)"},
                      JsonCase{"C1ControlSequenceIntroducer", "a\u009b2J", R"(a\u009b2J)"},
                      JsonCase{"RawC1ByteIsNotUtf8",
                               "a\x9b"
                               "2J",
                               R"(a\ufffd2J)"},
                      JsonCase{"ValidTextUnchanged", "测试 \u00A0 😀", "测试 \u00A0 😀"}),
    [](const auto& info) { return std::string(info.param.name); });

// Header names, schemes and host names compare by ASCII letter case only: other bytes, such as
// the UTF-8 of the Kelvin sign or of "Ä", stay as they are.
TEST(LetterCase, FoldsAsciiLettersOnly) {
  EXPECT_EQ(lowerCase("Frame-Ancestors 'NONE' HTTPS://Example.COM"),
            "frame-ancestors 'none' https://example.com");
  // Unicode rules would turn the Kelvin sign into k and U+00C4 into U+00E4. The characters @ [ ` {
  // sit directly beside A, Z, a and z in ASCII, so a range that is one too wide fails here.
  EXPECT_EQ(lowerCase("\u212a \u00c4 @[`{"), "\u212a \u00c4 @[`{");
  EXPECT_EQ(upperCase("sameOrigin 'self' https://a.example"),
            "SAMEORIGIN 'SELF' HTTPS://A.EXAMPLE");
  EXPECT_EQ(upperCase("\u00e4 \u0131 @[`{"), "\u00e4 \u0131 @[`{");
  EXPECT_TRUE(equalsIgnoringCase("X-Frame-Options", "x-frame-OPTIONS"));
  EXPECT_FALSE(equalsIgnoringCase("k", "\u212a"));
  EXPECT_FALSE(equalsIgnoringCase("\u00e4", "\u00c4"));
  // No host name rule applies: the final dot is simply one more byte, and the lengths differ.
  EXPECT_FALSE(equalsIgnoringCase("localhost", "localhost."));
}

// As the emulator's links encode query components: upper-case hex, as the service does.
TEST(PercentEncoded, UpperCaseHexKeepsOnlyUnreservedBytes) {
  const auto encode = [](std::string_view value) {
    return text::percentEncoded(value, text::HexCase::upper);
  };
  // A space becomes %20, not the + of form encoding, and a literal + becomes %2B, so the two
  // cannot be confused when decoded.
  EXPECT_EQ(encode("id 1&x=2/#%+"), "id%201%26x%3D2%2F%23%25%2B");
  // The ends of each letter and digit range, with the four marks that need no encoding.
  EXPECT_EQ(encode("Az09-._~"), "Az09-._~");
  // Encoding goes byte by byte: this one character is three UTF-8 bytes and gives three escapes.
  EXPECT_EQ(encode("标"), "%E6%A0%87");
}

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  using text::isValidUtf8;
  EXPECT_TRUE(isValidUtf8(""));
  // Covers sequences of one, three and four bytes in one string.
  EXPECT_TRUE(isValidUtf8("ascii 测试 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xFF"));
  // Joining the payload bits alone would accept these: C0 AF gives U+002F, ED A0 80 gives U+D800
  // and F4 90 80 80 gives U+110000, one past the last code point. Checking only that continuation
  // bytes follow is therefore not enough.
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xE6\xA0"));          // cut short
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace text
