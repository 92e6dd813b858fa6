/*
 * Runs small templates through compilation and rendering and compares the outcome byte for byte.
 * PageTemplate::compile returns either a usable page or a text giving the reason and place of the
 * first problem, so every test settles which of the two it holds before going on. A compiled page
 * then appends to a string supplied by the caller and looks names up in either a plain text or a
 * list of labels. Two tables cover refused sources and rendered pages, and the closing tests cover
 * repeated use of one page and the size limit.
 */
#include "server/page_template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "support/table_rows.hpp"

namespace server {
namespace {

// `reason` is the complete message, compared as a whole. Its number is the zero-based offset of a
// tag in the source: "x{{/list}}" fails at 1. A section left open is reported where it began, so
// "<p>{{#list}}x" gives 3, not the end of the text.
struct RejectedCase {
  std::string_view source;
  std::string_view reason;
};

void PrintTo(const RejectedCase& c, std::ostream* os) {
  *os << c.source;
}

class RejectedSourceTest : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedSourceTest, DoesNotCompileAndSaysWhereAndWhy) {
  const auto compiled = PageTemplate::compile(std::string(GetParam().source));
  // Must be an assertion: std::get on the wrong alternative throws, which would hide the plain
  // message that the source compiled after all.
  ASSERT_TRUE(std::holds_alternative<std::string>(compiled));
  EXPECT_EQ(std::get<std::string>(compiled), GetParam().reason);
}

// Offsets show which tag is blamed. A context filter with the wrong content is reported at its
// opening tag, as in "{{#url}} {{{host}}}{{/url}}" at 0, where a single space is already too much.
// An unknown name inside a filter is reported at its own tag, so "{{#url}}{{{nope}}}{{/url}}"
// gives 8, the length of "{{#url}}".
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedSourceTest,
    testing::Values(
        RejectedCase{"<p>{{#list}}x", "Unclosed section \"list\" at 3"},
        RejectedCase{"{{#list}}{{#Id}}{{/Id}}", "Unclosed section \"list\" at 0"},
        RejectedCase{"x{{/list}}", "Unopened section \"list\" at 1"},
        RejectedCase{"{{#list}}{{/host}}", "Section \"list\" closed by \"host\" at 9"},
        RejectedCase{"a {{Id", "Unclosed tag at 2"}, RejectedCase{"{{{Id}}", "Unclosed tag at 0"},
        RejectedCase{"{{}}", "Empty tag at 0"}, RejectedCase{"{{# }}", "Empty tag at 0"},
        RejectedCase{"{{nope}}", "Unknown name \"nope\" at 0"},
        RejectedCase{"{{#name}}{{/name}}", "Unknown name \"name\" at 0"},
        // Nothing may insert a value unescaped, except a context filter.
        RejectedCase{"<a href=\"{{{host}}}\">",
                     "Raw insertion of \"host\" outside a context filter at 9"},
        RejectedCase{"{{& Id }}", "Raw insertion of \"Id\" outside a context filter at 0"},
        RejectedCase{"{{#list}}{{{Name}}}{{/list}}",
                     "Raw insertion of \"Name\" outside a context filter at 9"},
        RejectedCase{"{{#url}}{{host}}{{/url}}",
                     "Filter \"url\" must hold exactly one raw insertion at 0"},
        RejectedCase{"{{#url}} {{{host}}}{{/url}}",
                     "Filter \"url\" must hold exactly one raw insertion at 0"},
        RejectedCase{"{{#query}}{{{Id}}}&{{/query}}",
                     "Filter \"query\" must hold exactly one raw insertion at 0"},
        RejectedCase{"{{#query}}{{{Id}}}{{{Id}}}{{/query}}",
                     "Filter \"query\" must hold exactly one raw insertion at 0"},
        RejectedCase{"{{#url}}{{{Id}}}{{/query}}",
                     "Filter \"url\" must hold exactly one raw insertion at 0"},
        RejectedCase{"{{#url}}{{{Id}}}", "Filter \"url\" must hold exactly one raw insertion at 0"},
        RejectedCase{"{{#url}}{{{nope}}}{{/url}}", "Unknown name \"nope\" at 8"},
        RejectedCase{"{{/url}}", "Unopened section \"url\" at 0"},
        // Syntax this engine leaves out rather than half-supports.
        RejectedCase{"{{^list}}none{{/list}}", "Unsupported tag \"{{^list}}\" at 0"},
        RejectedCase{"{{> header}}", "Unsupported tag \"{{> header}}\" at 0"},
        RejectedCase{"{{=<% %>=}}", "Unsupported tag \"{{=<% %>=}}\" at 0"}),
    test_support::ByPrintedRow{});

// The variant's alternative decides the kind of data the page is rendered with: a plain text,
// reached by {{.}}, or the list data with its host and labels.
struct RenderCase {
  std::string_view source;
  std::variant<std::string, ListPageData> data;
  std::string_view page;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.source;
}

class RenderedPageTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderedPageTest, AppendsTheExpectedBytes) {
  auto compiled = PageTemplate::compile(std::string(GetParam().source));
  // The streamed std::get is evaluated only when the assertion fails, and then the variant does
  // hold the error text.
  ASSERT_TRUE(std::holds_alternative<PageTemplate>(compiled)) << std::get<std::string>(compiled);
  // The prefix shows that render() appends to the string and leaves what was already there.
  std::string out = "kept|";
  // visit() turns the held alternative into a pointer of its own type, which is how render()
  // learns what kind of data it has.
  std::visit([&](const auto& data) { std::get<PageTemplate>(compiled).render(out, &data); },
             GetParam().data);
  EXPECT_EQ(out, "kept|" + std::string(GetParam().page));
}

// A label's values are name, subclass and id, in that order. The second label has an empty
// subclass and id, so one list covers both a filled and an empty value. The hostile data has no
// labels, so a list section over it yields nothing.
const ListPageData kTwoLabels{"http://svc.test:9011", {{"a<b", "user 1", "1"}, {"c&d", "", ""}}};
const ListPageData kHostile{"javascript:alert(1)", {}};

// Inside a section over a value, {{.}} is that value. "{{#list}}{{#Id}}({{.}}){{/Id}}{{/list}}"
// gives "(1)": the first label's id is 1, and the second's is empty, so its inner section is
// skipped. An empty value inserted directly still leaves the text around it, as in "user%201;;".
INSTANTIATE_TEST_SUITE_P(
    Table, RenderedPageTest,
    testing::Values(
        // Literal text stays as it is, braces that open no tag included.
        RenderCase{"", std::string("x"), ""},
        RenderCase{"a & b }} {c} { {", std::string("x"), "a & b }} {c} { {"},
        RenderCase{"a{{! not {shown} }}b", std::string("x"), "ab"},
        // Values are HTML text unless a filter says otherwise.
        RenderCase{"<p>{{.}}</p>", std::string("<\"'&+>"), "<p>&lt;&#34;&#39;&amp;&#43;&gt;</p>"},
        RenderCase{"{{ . }}", std::string("spaces"), "spaces"},
        RenderCase{"{{.}}", std::string("a\0b", 3),
                   "a\xEF\xBF\xBD"
                   "b"},
        RenderCase{"{{#url}}{{{.}}}{{/url}}", std::string("http://h/a b?x=1&y=+"),
                   "http://h/a%20b?x=1&amp;y=&#43;"},
        RenderCase{"{{#url}}{{& . }}{{/url}}", std::string("JavaScript:x"), "#ZgotmplZ"},
        RenderCase{"{{#query}}{{{.}}}{{/query}}", std::string("a b&c=测"), "a%20b%26c%3d%e6%b5%8b"},
        // A list section repeats per label; names are looked up from the label outwards.
        RenderCase{"{{#list}}[{{Name}}|{{Subclass}}|{{Id}}|{{host}}]{{/list}}", kTwoLabels,
                   "[a&lt;b|user 1|1|http://svc.test:9011][c&amp;d|||http://svc.test:9011]"},
        RenderCase{"{{#list}}{{#query}}{{{Subclass}}}{{/query}};{{/list}}", kTwoLabels,
                   "user%201;;"},
        RenderCase{"{{#list}}{{#Id}}({{.}}){{/Id}}{{/list}}", kTwoLabels, "(1)"},
        RenderCase{"<img src='{{#url}}{{{host}}}{{/url}}/t' />{{#list}}x{{/list}}", kHostile,
                   "<img src='#ZgotmplZ/t' />"},
        // A name the data lacks shows nothing, and a section over it is skipped.
        RenderCase{"[{{Name}}{{host}}]{{#list}}x{{/list}}", std::string("text"), "[]"},
        RenderCase{"[{{.}}]", kTwoLabels, "[]"},
        RenderCase{"{{#.}}[{{.}}]{{/.}}", std::string(""), ""},
        RenderCase{"{{#.}}[{{.}}]{{/.}}", std::string("t"), "[t]"}),
    test_support::ByPrintedRow{});

TEST(PageTemplateTest, ACompiledPageRendersTheSameEachTime) {
  auto compiled = PageTemplate::compile("<td>{{#list}}{{Name}}{{/list}}</td>");
  ASSERT_TRUE(std::holds_alternative<PageTemplate>(compiled));
  // Being const, the page proves that rendering needs no change to it, and the two equal results
  // below show that nothing carries over from one call to the next.
  const PageTemplate page = std::get<PageTemplate>(std::move(compiled));
  std::string first, second;
  page.render(first, &kTwoLabels);
  page.render(second, &kTwoLabels);
  EXPECT_EQ(first, "<td>a&lt;bc&amp;d</td>");
  EXPECT_EQ(second, first);
}

// A page stops before the value that could take it past its limit, however many labels or
// however long their texts; within the limit it renders whole.
TEST(PageTemplateTest, StopsBeforeThePageCouldPassItsLimit) {
  auto compiled =
      PageTemplate::compile("<td>{{#list}}[{{#query}}{{{Id}}}{{/query}}]{{/list}}</td>");
  ASSERT_TRUE(std::holds_alternative<PageTemplate>(compiled));
  const PageTemplate page = std::get<PageTemplate>(std::move(compiled));
  // Each label renders as "[1]", so the whole page is 4 + 1000 * 3 + 5 = 3009 bytes. The second
  // call gets a limit of 3008, one byte too few.
  const ListPageData many{"", std::vector<sdk::TpInfo>(1000, sdk::TpInfo{"", "", "1"})};
  std::string whole;
  ASSERT_TRUE(page.render(whole, &many));
  std::string cut;
  EXPECT_FALSE(page.render(cut, &many, whole.size() - 1));
  // A refused render may leave a partial page in the string. What is promised is that this part
  // keeps within the limit.
  EXPECT_LE(cut.size(), whole.size() - 1);

  // One value whose every byte is escaped: refused before it is written.
  const ListPageData longText{"", {sdk::TpInfo{"", "", std::string(1 << 20, '&')}}};
  std::string big;
  // Each ampersand becomes %26, so the 1,048,576 bytes of the id grow to 3,145,728, more than the
  // limit of 2,097,152. The raw id alone would have fitted, so the limit has to be judged by
  // escaped size.
  EXPECT_FALSE(page.render(big, &longText, 2 << 20));
  // Just "<td>[" comes before the value, 5 bytes, so a result this short shows that no part of the
  // value was written.
  EXPECT_LE(big.size(), 16u);
  std::string fits;
  EXPECT_TRUE(page.render(fits, &longText, 6 << 20));
  // Three bytes per ampersand, plus 11 for "<td>", "[", "]" and "</td>".
  EXPECT_EQ(fits.size(), (3u << 20) + 11);
}

}  // namespace
}  // namespace server
