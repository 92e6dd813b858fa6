/*
 * Runs escapeMarkup over a table of inputs: plain text and line whitespace pass unchanged, markup
 * characters become references, and other control characters become U+FFFD.
 */
#include "emulator/markup.hpp"

#include <gtest/gtest.h>

#include <string>
#include "support/table_rows.hpp"

namespace emulator {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

// Keeps failure output short and readable.
void PrintTo(const EscapeCase& row, std::ostream* out) {
  test_support::printShort(row.input, out);
}

class EmulatorEscapeMarkupTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EmulatorEscapeMarkupTest, WritesMarkupCharactersAsReferences) {
  EXPECT_EQ(escapeMarkup(GetParam().input), GetParam().expected);
}

// The last input gives its length, 9, because a plain C string would end at the NUL.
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

}  // namespace
}  // namespace emulator
