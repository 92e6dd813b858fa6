// The embedded files, the page set and what the pages make of their data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "server/static_files.hpp"
#include "server/template_renderer.hpp"
#include "server/test_context.hpp"
#include "text/ascii.hpp"

namespace server {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Reads a file from the source tree, to compare with what was built into the program. Binary mode
// keeps line ends as they are. A file that cannot be opened gives an empty string and not an
// error, so a wrong path shows up as a mismatch in the caller.
std::string sourceFile(std::string_view relativePath) {
  std::ifstream in(std::string(PLINQO_SOURCE_DIR) + "/" + std::string(relativePath),
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces just the first occurrence and does not scan the inserted text again. That matters for
// the error page, where the replacement itself can contain "{{.}}". If `from` is absent, the test
// is marked as failed and the text comes back unchanged, because replace() at npos would throw.
std::string replaceOnce(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(StaticFilesTest, EmbedsEveryFileOfStaticsByteForByte) {
  const StaticFiles files(embeddedStatics());
  for (std::string_view path :
       {"statics/list.html", "statics/edit.html", "statics/err.html", "statics/style.css"}) {
    const auto [bytes, error] = files.read(path);
    EXPECT_FALSE(error) << path;
    // Compares with the file on disk, so a build that embedded stale or altered bytes fails here.
    EXPECT_EQ(bytes, sourceFile(path)) << path;
  }
  // The loop cannot notice an additional file. The count does, and it has to be raised together
  // with the list above when a file is added.
  EXPECT_EQ(embeddedStatics().size(), 4u);
}

TEST(StaticFilesTest, ReadsOnlyExactPaths) {
  const StaticFiles files(embeddedStatics());
  // The near misses lack the directory, start with a slash, differ in case, end in a slash, or
  // name a directory or nothing. Each is refused with the path repeated exactly as it was asked
  // for.
  for (std::string_view path : {"style.css", "/statics/style.css", "statics/STYLE.css",
                                "statics/style.css/", "statics/", ""}) {
    const auto [bytes, error] = files.read(path);
    // The error is dereferenced on the next line, so the test must stop here if there is none.
    ASSERT_TRUE(error) << path;
    EXPECT_EQ(error->text(), "open " + std::string(path) + ": file does not exist");
  }
}

TEST(StaticFilesTest, PageSelectionMatchesThePagesOnly) {
  std::vector<std::string_view> paths;
  for (const EmbeddedFile& file : StaticFiles(embeddedStatics()).glob(kPagePattern)) {
    paths.push_back(file.path);
  }
  // The style sheet lies in the same directory and is left out by its ending, so it is never
  // compiled as a template.
  EXPECT_THAT(paths,
              testing::ElementsAre("statics/edit.html", "statics/err.html", "statics/list.html"));
}

TEST(StaticFilesTest, StarDoesNotCrossADirectory) {
  const EmbeddedFile table[] = {{"statics/a.html", "a"},
                                {"statics/sub/b.html", "b"},
                                {"statics/c.htm", "c"},
                                {"other/d.html", "d"},
                                {"statics/.html", "e"}};
  std::vector<std::string_view> paths;
  for (const EmbeddedFile& file : StaticFiles(table).glob(kPagePattern)) {
    paths.push_back(file.path);
  }
  // The star may stand for nothing, so "statics/.html" matches, but it does not stand for a slash,
  // so "statics/sub/b.html" does not. The matches keep the order of the table: sorted, ".html"
  // would have come before "a.html".
  EXPECT_THAT(paths, testing::ElementsAre("statics/a.html", "statics/.html"));
}

TEST(LoadPagesTest, LoadsTheThreeStoredPages) {
  LoadedPages loaded = loadPages(StaticFiles(embeddedStatics()));
  ASSERT_FALSE(loaded.error) << loaded.error->text();
  std::vector<std::string> names;
  for (const auto& [name, page] : loaded.pages) names.push_back(name);
  // Pages are stored under their file name without the directory. These are the names that
  // Render() is called with.
  EXPECT_THAT(names, testing::ElementsAre("edit.html", "err.html", "list.html"));
}

TEST(LoadPagesTest, FailsWhenNothingMatches) {
  // A table holding just a style sheet is an error, not an empty set of pages, so a build without
  // its pages fails on loading instead of on the first request.
  const EmbeddedFile table[] = {{"statics/style.css", "body {}"}};
  const LoadedPages loaded = loadPages(StaticFiles(table));
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->text(), "template: pattern matches no files: \"statics/*.html\"");
}

TEST(LoadPagesTest, FailsOnAPageThatDoesNotParse) {
  // The first page is sound and the second leaves its section open. One bad page fails the whole
  // load, and the message names that page ahead of the compiler's own reason.
  const EmbeddedFile table[] = {{"statics/good.html", "<p>{{.}}</p>"},
                                {"statics/list.html", "<p>{{#list}}{{Name}}</p>"}};
  const LoadedPages loaded = loadPages(StaticFiles(table));
  ASSERT_TRUE(loaded.error);
  EXPECT_THAT(loaded.error->text(), testing::StartsWith("template: list.html: "));
  EXPECT_THAT(loaded.error->text(), HasSubstr("Unclosed section \"list\""));
}

// Accepts letters and dots, the characters of names such as Name or the lone dot. Everything that
// gives a tag another meaning (&, #, /, ^, >, = or a further brace) makes it return false, as do a
// space and an empty name.
bool isValueName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
  });
}

// The source with every well-formed context filter, {{#f}}{{{name}}}{{/f}}, taken out.
std::string withoutFilters(std::string source) {
  for (const std::string filter : {"url", "query"}) {
    // The pieces include the triple braces, so a filter with even a space before its insertion
    // does not match and stays in the text for the test below to find.
    const std::string open = "{{#" + filter + "}}{{{";
    const std::string close = "}}}{{/" + filter + "}}";
    std::size_t from = 0;
    while ((from = source.find(open, from)) != std::string::npos) {
      const std::size_t nameAt = from + open.size();
      const std::size_t closeAt = source.find(close, nameAt);
      // Without a closing piece no later opening of this filter can be complete either, so the
      // search ends and the remainder is kept.
      if (closeAt == std::string::npos) break;
      // What lies between the pieces must be one plain name. If it is not, the text stays in place
      // to be reported, and the search resumes behind this opening piece; leaving `from` unchanged
      // would find the same place forever.
      if (!isValueName(std::string_view(source).substr(nameAt, closeAt - nameAt))) {
        from = nameAt;
        continue;
      }
      // Takes out the filter from its opening to its closing tag:
      // "src='{{#url}}{{{host}}}{{/url}}/utils" becomes "src='/utils". `from` stays put, because
      // the text behind the filter has now moved up to it.
      source.erase(from, closeAt + close.size() - from);
    }
  }
  return source;
}

// Every way a template can insert a value: {{x}} (escaped as HTML text), {{{x}}} and {{&x}}
// (raw), sections. Raw insertion is allowed only as the whole content of a context filter.
TEST(PageSafetyTest, RawInsertionStandsOnlyInsideAContextFilter) {
  for (const EmbeddedFile& page : StaticFiles(embeddedStatics()).glob(kPagePattern)) {
    SCOPED_TRACE(page.path);
    const std::string unfiltered = withoutFilters(std::string(page.bytes));
    // Once the proper filters are gone, a remaining triple brace in either direction means a raw
    // insertion outside them.
    EXPECT_THAT(unfiltered, Not(HasSubstr("{{{")));
    EXPECT_THAT(unfiltered, Not(HasSubstr("}}}")));
    std::size_t from = 0;
    while ((from = unfiltered.find("{{", from)) != std::string::npos) {
      const std::size_t end = unfiltered.find("}}", from);
      ASSERT_NE(end, std::string::npos);
      // The text between the braces. For "{{Name}}" at offset 0 the closing braces are found at 6,
      // so the part starts at 2 and is 4 long.
      const std::string_view name = std::string_view(unfiltered).substr(from + 2, end - from - 2);
      // No raw {{&x}}, partials, delimiter changes, inverted sections or stray filters.
      EXPECT_TRUE(isValueName(name) || name == "#list" || name == "/list") << name;
      // Continues behind the closing braces, so each tag is judged once and the loop moves
      // forward.
      from = end + 2;
    }
  }
}

// Data that a hostile or careless service could send: markup, quotes, spaces, ampersands,
// plus signs, template syntax, non-ASCII, NUL and line breaks.
const sdk::TpInfo kHostile{"<img src=x onerror=alert(1)> & \"q\" 'a' +1 {{host}} 测试",
                           "user 1&x=<y>", std::string("id 1&x/测\"'+\0\r\n{{Id}}", 22)};
// The first label needs no escaping in any position, so it must appear unchanged. The second
// checks that a label with nothing in it still gets its row, with empty cells and empty query
// values.
const sdk::TpInfo kPlain{"标签", "user1", "42"};
const sdk::TpInfo kBlank{"", "", ""};

// Builds the expected markup of one table row. The arguments are already escaped and go in as they
// are. The subclass comes twice because it appears in two places with different rules: as HTML
// text in its cell and as a query value in the links.
std::string row(std::string_view name, std::string_view subclass, std::string_view host,
                std::string_view subclassQuery, std::string_view idQuery) {
  std::string text;
  // The row starts with a line break and ends without one, so rows can be joined and put straight
  // behind "<tbody>", where the page's own line break follows.
  text += "\n      <tr>\n";
  text += "        <td>" + std::string(name) + "</td>\n";
  text += "        <td>" + std::string(subclass) + "</td>\n";
  text += "        <td><img class=\"thumb\" src='" + std::string(host) +
          "/utils/thumb?id=" + std::string(idQuery) + "' /></td>\n";
  text += "        <td>\n";
  text += "          <a href=\"edit?subclass=" + std::string(subclassQuery) +
          "&tpid=" + std::string(idQuery) + "\"><button>编辑(嵌入)</button></a>\n";
  text += "          <a href=\"edit?subclass=" + std::string(subclassQuery) +
          "&tpid=" + std::string(idQuery) + "&target=new\"><button>编辑(跳转)</button></a>\n";
  text += "          <a href=\"del?tpid=" + std::string(idQuery) + "\"><button>删除</button></a>\n";
  text += "        </td>\n";
  text += "      </tr>";
  return text;
}

// Renders the real embedded pages, so these tests cover the stored markup together with the
// escaping. GoogleTest builds a new fixture for each test, so no test sees a renderer that another
// has used.
class RenderTest : public testing::Test {
 protected:
  std::string render(std::string_view page, const std::any& data) {
    std::string out;
    // An error is recorded as a failure but does not end the test, so the caller still receives
    // whatever was written.
    const web::Result error = renderer_.Render(out, page, data, context_);
    EXPECT_FALSE(error) << error->text();
    return out;
  }

  TemplateRenderer renderer_{loadPages(StaticFiles(embeddedStatics())).pages};
  NullContext context_;
};

TEST_F(RenderTest, EmptyListShowsTheHeadRowAndNoBodyRows) {
  const std::string page = render("list.html", ListPageData{"http://svc.test:9011", {}});
  // The stored page with the row template removed.
  std::string expected = sourceFile("statics/list.html");
  // Cuts from the start of the opening tag to just past the closing one, since the length of
  // "{{/list}}" is added to its position. What remains must equal the rendered page, which also
  // shows that no other tag on the page needs data.
  const std::size_t begin = expected.find("{{#list}}");
  const std::size_t end = expected.find("{{/list}}") + std::string_view("{{/list}}").size();
  expected.erase(begin, end - begin);
  EXPECT_EQ(page, expected);
  EXPECT_THAT(page, HasSubstr("<thead>\n      <tr><th>标签名</th><th>子分类</th><th>缩略图</th>"
                              "<th></th></tr>\n    </thead>\n    <tbody>\n    </tbody>"));
}

TEST_F(RenderTest, ListRowsEscapeEachValueForItsPlace) {
  // The page without labels serves as the frame, so the comparison below covers the rows and also
  // that nothing around them changed.
  const std::string empty = render("list.html", ListPageData{"http://svc.test:9011", {}});
  const std::string page = render(
      "list.html", ListPageData{"http://svc.test:9011/base path&x", {kHostile, kPlain, kBlank}});

  // The host stands in a URL inside an attribute and goes through both steps: the space becomes
  // %20, and the ampersand, which a URL may keep, becomes &amp; for HTML.
  const std::string host = "http://svc.test:9011/base%20path&amp;x";
  // The name keeps "{{host}}" as plain text, because inserted values are not read as template
  // source. The id has its braces, NUL and line breaks written as percent escapes, so it cannot
  // end the attribute or start another parameter.
  const std::string rows =
      row("&lt;img src=x onerror=alert(1)&gt; &amp; &#34;q&#34; &#39;a&#39; &#43;1 {{host}} 测试",
          "user 1&amp;x=&lt;y&gt;", host, "user%201%26x%3d%3cy%3e",
          "id%201%26x%2f%e6%b5%8b%22%27%2b%00%0d%0a%7b%7bId%7d%7d") +
      row("标签", "user1", host, "user1", "42") + row("", "", host, "", "");
  EXPECT_EQ(page, replaceOnce(empty, "    <tbody>", "    <tbody>" + rows));
}

TEST_F(RenderTest, ListThumbnailWithAHostileSchemeIsNeutralised) {
  const std::string page = render("list.html", ListPageData{"javascript:alert(1)//", {kPlain}});
  // The filter replaces the whole host value, while the path that follows in the template stays.
  // The address thus begins with a harmless fragment mark and not with a scheme.
  EXPECT_THAT(page, HasSubstr("src='#ZgotmplZ/utils/thumb?id=42'"));
  EXPECT_THAT(page, Not(HasSubstr("javascript")));
}

TEST_F(RenderTest, EditorPageFramesTheUrl) {
  struct Case {
    std::string url;
    std::string src;
  };
  // Each pair gives the URL and the expected src value. An ampersand between parameters becomes
  // &amp;, a space or quote a percent escape, and a plus sign &#43;, which the browser reads back
  // as a plus. A refused scheme leaves nothing of the original URL.
  const Case cases[] = {
      {"https://svc.test/editor?token=t&tpid=a b&subclass=<u>\"'",
       "https://svc.test/editor?token=t&amp;tpid=a%20b&amp;subclass=%3cu%3e%22%27"},
      {"http://10.0.0.5:9011/editor?tpid=测&x=1+2",
       "http://10.0.0.5:9011/editor?tpid=%e6%b5%8b&amp;x=1&#43;2"},
      {"JAVASCRIPT:alert(document.cookie)", "#ZgotmplZ"},
      {"data:text/html;base64,PHNjcmlwdD4=", "#ZgotmplZ"},
      {"", ""},
  };
  const std::string source = sourceFile("statics/edit.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The expected page is the stored source with its filter replaced by hand, so a change
    // elsewhere in edit.html needs no change here.
    EXPECT_EQ(render("edit.html", c.url), replaceOnce(source, "{{#url}}{{{.}}}{{/url}}", c.src));
  }
}

TEST_F(RenderTest, ErrorPageShowsTheTextAsText) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The error text can hold anything the service sent. "{{.}}" inside it must survive as text. The
  // length 17 is needed for the embedded NUL: five characters of three bytes each, the NUL and the
  // exclamation mark. The NUL is shown as the replacement character.
  const Case cases[] = {
      {"<script>alert('x')</script> & \"y\" + {{.}}",
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;y&#34; &#43; {{.}}"},
      {"Failed to connect to 127.0.0.1 port 9011 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 9011 after 0 ms: Couldn&#39;t connect to server"},
      {std::string("标签不存在\0!", 17), "标签不存在\xEF\xBF\xBD!"},
      {"", ""},
      {"   ", "   "},
  };
  const std::string source = sourceFile("statics/err.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render("err.html", c.text), replaceOnce(source, "{{.}}", c.shown));
  }
}

TEST_F(RenderTest, UnknownPageAndUnusableDataAreErrors) {
  std::string out;
  web::Result error = renderer_.Render(out, "missing.html", std::string("x"), context_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "template: no page \"missing.html\"");

  // An int is a type that the renderer has no use for. The page exists this time, so the message
  // names it and blames the data, unlike the missing page above.
  error = renderer_.Render(out, "err.html", 42, context_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "template: err.html: unsupported page data");
}

// The frame that all three pages share, and what none of them may contain.
TEST(PageFrameTest, EveryPageIsAnXhtmlDocumentWithTheSharedHead) {
  for (const EmbeddedFile& page : StaticFiles(embeddedStatics()).glob(kPagePattern)) {
    SCOPED_TRACE(page.path);
    EXPECT_THAT(page.bytes,
                testing::StartsWith(
                    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
                    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
                    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
                    "<title>A Test Client for Plinqo</title>\n"
                    "<link rel=\"stylesheet\" href=\"style.css\" />\n</head>\n"));
    // Searching a lower-case copy finds the forbidden pieces in any mix of upper and lower case.
    const std::string lower = text::lowerCase(page.bytes);
    for (std::string_view forbidden : {"<script", "<form", "javascript:", "onclick", "<input"}) {
      EXPECT_THAT(lower, Not(HasSubstr(forbidden)));
    }
  }
}

// The blocks of the list page in their order: each needle must follow the previous one.
TEST(PageFrameTest, ListPageHasItsBlocksInOrder) {
  const std::string page(StaticFiles(embeddedStatics()).read("statics/list.html").first);
  const std::vector<std::string_view> inOrder = {
      "<div class=\"container\">",
      "<div class=\"section\">第三方网站嵌入普林克</div>",
      "<div class=\"section-detail\">",
      "get-label-list",
      "subclass",
      "target",
      "<table class=\"table\">",
      "<th>标签名</th><th>子分类</th><th>缩略图</th><th></th>",
      "<tbody>",
      "<img class=\"thumb\"",
      "<a href=\"edit?subclass=",
      "<button>编辑(嵌入)</button></a>",
      "&target=new\"><button>编辑(跳转)</button></a>",
      "<a href=\"del?tpid=",
      "<button>删除</button></a>",
      "</tbody>",
      "<div class=\"section\">新建标签</div>",
      "<div class=\"section-detail\">",
      "subclass",
      "target",
      "<div class=\"section-detail\">",
      "<a href=\"edit?subclass=user1\"><button>新增标签(嵌入)</button></a>",
      "<a href=\"edit?subclass=user1&target=new\"><button>新增标签(跳转)</button></a>",
      "<a href=\"new?subclass=user1\"><button>先创建后修改(嵌入)</button></a>",
      "<a href=\"new?subclass=user1&target=new\"><button>先创建后修改(跳转)</button></a>",
      "</div>\n</div>\n</body>",
  };
  // Some needles, such as "subclass" and "target", stand in the list twice. Starting each search
  // behind the previous match makes the second one find a later place instead of the same one.
  std::size_t from = 0;
  for (std::string_view needle : inOrder) {
    const std::size_t at = page.find(needle, from);
    // Must stop the test: adding a length to npos would wrap round to a small offset, and the
    // remaining searches would start from the wrong place.
    ASSERT_NE(at, std::string::npos) << needle << " after offset " << from;
    from = at + needle.size();
  }
}

TEST(PageFrameTest, EditorAndErrorPagesHoldTheirBlocksOnly) {
  const StaticFiles files(embeddedStatics());
  // The needle runs from the opening to the closing body tag, so an additional element in the body
  // would break the match.
  EXPECT_THAT(std::string(files.read("statics/edit.html").first),
              HasSubstr("<body>\n<div>嵌入普林克到IFRAME中</div>\n<div class=\"iframe\"><iframe "
                        "src=\"{{#url}}{{{.}}}{{/url}}\"></iframe></div>\n</body>"));
  EXPECT_THAT(std::string(files.read("statics/err.html").first),
              HasSubstr("<body>\n{{.}}\n</body>"));
}

// Selector and declarations, whitespace removed, as the style sheet must hold them.
TEST(StyleSheetTest, HoldsEverySelectorWithItsSettings) {
  std::string css(StaticFiles(embeddedStatics()).read("statics/style.css").first);
  // Spaces go everywhere, even inside values, so "20px auto" is sought as "20pxauto" and font
  // names lose their spaces too. Indentation and line breaks in the style sheet can therefore
  // change freely.
  std::erase_if(css, [](char c) { return c == ' ' || c == '\n'; });
  for (std::string_view rule : {
           "body,html{height:100%;width:100%;overflow:hidden;}",
           ".container{height:100%;overflow:auto;}",
           ".section{text-align:center;margin:20pxauto;width:75%;font-size:1.6em;font-family:"
           "\"MicrosoftYahei\",\"微软雅黑\",\"Arial\";line-height:2em;font-weight:900;font-style:"
           "normal;display:block;}",
           ".section-detail{text-align:center;margin:20pxauto;width:75%;}",
           ".thumb{border:1pxsolid#ccc;max-height:100px;max-width:100px;}",
           ".table{width:50%;margin:0auto;border:1pxsolid#888;}",
           ".table>thead>tr>th{background-color:#ccc;}",
           ".table>tbody>tr{height:120px;border-bottom:1pxsolid#ccc;}",
           "iframe{border:none;height:100%;width:100%;}",
           "div.iframe{position:absolute;top:40px;bottom:0;left:0;right:0;}",
       }) {
    // Each rule is sought on its own, closing brace included. An added, missing or reordered
    // declaration inside a rule fails, while the order of the rules is left open.
    EXPECT_THAT(css, HasSubstr(rule));
  }
}

}  // namespace
}  // namespace server
