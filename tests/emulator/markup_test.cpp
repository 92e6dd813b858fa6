#include "emulator/markup.hpp"

#include "text/percent.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include "support/table_rows.hpp"

namespace emulator {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

void PrintTo(const EscapeCase& row, std::ostream* out) {
  test_support::printShort(row.input, out);
}

class EmulatorEscapeMarkupTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EmulatorEscapeMarkupTest, WritesMarkupCharactersAsReferences) {
  EXPECT_EQ(escapeMarkup(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorEscapeMarkupTest,
    testing::Values(EscapeCase{"plain 标签", "plain 标签"},
                    EscapeCase{"<img src=x onerror=\"alert('x')\">&amp;",
                               "&lt;img src=x onerror=&#34;alert(&#39;x&#39;)&#34;&gt;&amp;amp;"},
                    EscapeCase{"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
                    EscapeCase{std::string("nul\0bell\x07", 9),
                               "nul\xEF\xBF\xBD"
                               "bell\xEF\xBF\xBD"}),
    test_support::ByPrintedRow{});

// The emulator's links encode query components with upper-case hex, as the service does.
TEST(EmulatorQueryComponent, KeepsOnlyUnreservedBytes) {
  const auto encode = [](std::string_view value) {
    return text::percentEncoded(value, text::HexCase::upper);
  };
  EXPECT_EQ(encode("id 1&x=2/#%+"), "id%201%26x%3D2%2F%23%25%2B");
  EXPECT_EQ(encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode("标"), "%E6%A0%87");
}

TEST(EmulatorUtf8, AcceptsWellFormedTextOnly) {
  using text::isValidUtf8;
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("ascii 测试 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xFF"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xE6\xA0"));          // cut short
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace emulator
