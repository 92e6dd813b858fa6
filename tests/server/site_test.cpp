// The whole site over real loopback sockets, against a scripted label service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/plinqo.hpp"
#include "sdk/replies.hpp"
#include "server/site.hpp"
#include "server/start.hpp"
#include "server/static_files.hpp"
#include "server/template_renderer.hpp"
#include "server/test_context.hpp"
#include "support/fake_service.hpp"
#include "support/http_exchange.hpp"
#include "support/stalled_reader.hpp"
#include "web/app.hpp"

namespace server {
namespace {

using test_support::FakeReply;
using testing::HasSubstr;
using testing::Not;

// With this lifetime one exchange serves several requests; EditFramesTheEditorOrRedirectsToIt
// counts on it.
constexpr std::string_view kTokenOk = R"({"rc":"OK","token":"tok1","expirt":7200})";
constexpr std::string_view kHtml = "text/html; charset=UTF-8";

// The bytes a page must have: the stored page rendered with that data.
std::string expectedPage(std::string_view name, const std::any& data) {
  // Built once, at the first call. The initialisation of a local static is thread-safe, which
  // matters because ConcurrentRequestsEachGetTheirOwnAnswer calls this from several threads.
  static const TemplateRenderer renderer(loadPages(StaticFiles(embeddedStatics())).pages);
  NullContext context;
  std::string out;
  const web::Result error = renderer.Render(out, name, data, context);
  EXPECT_FALSE(error);
  return out;
}

// The data travels in a std::any, which remembers the exact type, so the text is turned into a
// std::string rather than passed on as a view.
std::string errorPage(std::string_view text) {
  return expectedPage("err.html", std::string(text));
}
std::string editorPage(std::string_view url) {
  return expectedPage("edit.html", std::string(url));
}

// The site in-process on a loopback port, with thirdApp pointing at the fake service.
class SiteTest : public testing::Test {
 protected:
  // The token exchange succeeds by default; a test that needs it to fail sets another reply for
  // the same path.
  SiteTest() { service_.reply("/api/get-access-token", FakeReply::json(std::string(kTokenOk))); }

  void SetUp() override { startSite(StaticFiles(embeddedStatics())); }

  // Callers choose the files and the limits; name, banner and out are overwritten here. The order
  // matters: thirdApp is set and the port is bound before the serving thread starts, so a test can
  // connect as soon as this returns.
  void startSite(const StaticFiles& files, web::AppOptions options = {}) {
    thirdApp = sdk::NewThirdApp(service_.baseUrl(), "uid", "secret");
    options.name = "site-test";
    options.banner = false;
    // The lock lets lines arrive from more than one thread.
    options.out = [this](std::string_view line) {
      const std::lock_guard lock(linesMutex_);
      lines_.emplace_back(line);
    };
    app_ = std::make_unique<web::App>(std::move(options));
    // The error is kept rather than asserted, since PagesThatFailToLoadLeaveNoRoute expects one;
    // the site listens in either case.
    siteError_ = buildSite(*app_, files);
    // Port 0 lets the system pick a free port, which app_->port() then tells.
    ASSERT_FALSE(app_->listen("127.0.0.1", 0));
    server_ = std::jthread([this] { app_->serve(); });
  }

  // Also called in the middle of a test to replace the running site. shutdown must come before
  // join, which waits for serve() to return.
  void TearDown() override {
    if (app_) app_->shutdown();
    if (server_.joinable()) server_.join();
    // Destroying the app waits for its connection threads, so none still reads thirdApp.
    app_.reset();
    thirdApp.reset();
  }

  test_support::Answer get(std::string_view target) {
    test_support::Answer answer = test_support::get(app_->port(), target);
    EXPECT_EQ(answer.error, "") << target;
    return answer;
  }

  // The editor URL that the service client builds for these already encoded values.
  std::string editorUrl(std::string_view subclass, std::string_view tpid) {
    // The values go in as they are, so callers pass "a%20b", not "a b". The token is the one from
    // kTokenOk.
    return service_.baseUrl() + "/third-edit?subclass=" + std::string(subclass) +
           "&tpid=" + std::string(tpid) + "&token=tok1";
  }

  // Serves for error pages too, because the site sends those with status 200 as well.
  void expectPage(const test_support::Answer& answer, std::string_view body) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), kHtml);
    EXPECT_EQ(answer.body, body);
  }

  void expectRedirect(const test_support::Answer& answer, int status, std::string_view location) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.header("Location"), location);
    EXPECT_EQ(answer.body, "");
  }

  std::size_t newLabelRequests() { return service_.requests("/api/new-label").size(); }

  // Declared first and so destroyed last: the service outlives the app that sends requests to it.
  test_support::FakeService service_;
  std::unique_ptr<web::App> app_;
  web::Result siteError_;
  std::jthread server_;
  // The mutex and the lines are declared after app_ and would be destroyed before it. The app's
  // output function uses both, so TearDown has to destroy the app first.
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

// --- list -------------------------------------------------------------------------------------

TEST_F(SiteTest, RootAndListShowTheLabelsOfUser1) {
  service_.reply("/api/get-label-list", FakeReply::json(R"({"rc":"OK","data":[
      {"name":"<b>A&B</b> 测试","subclass":"user1","id":"id 1&x"},
      {"name":"second","subclass":"user1","id":"42"}]})"));
  const std::string expected = expectedPage(
      "list.html",
      ListPageData{service_.baseUrl(),
                   {{"<b>A&B</b> 测试", "user1", "id 1&x"}, {"second", "user1", "42"}}});

  const test_support::Answer root = get("/");
  const test_support::Answer list = get("/list");
  expectPage(root, expected);
  expectPage(list, expected);
  EXPECT_EQ(root.body, list.body);
  // Checked by hand as well, because the expected page comes from the same renderer and would
  // share an escaping mistake.
  EXPECT_THAT(root.body, HasSubstr("<td>&lt;b&gt;A&amp;B&lt;/b&gt; 测试</td>"));
  // In the thumbnail address the id is percent-encoded: the blank becomes %20 and the ampersand
  // %26.
  EXPECT_THAT(root.body, HasSubstr("src='" + service_.baseUrl() + "/utils/thumb?id=id%201%26x'"));

  const auto requests = service_.requests("/api/get-label-list");
  ASSERT_EQ(requests.size(), 2u);  // nothing is cached between requests
  for (const auto& request : requests) {
    EXPECT_EQ(request.queryParameter("subclass"), "user1");
    EXPECT_EQ(request.queryParameter("token"), "tok1");
  }
}

TEST_F(SiteTest, ListThatFindsNoRoomAmongWaitingAnswersShowsTheErrorPage) {
  // Ends the site that SetUp started with the default limits, so that one with a tiny budget can
  // take its place.
  TearDown();
  startSite(
      StaticFiles(embeddedStatics()),
      web::AppOptions{.answerBudgetBytes = 1, .answerBudgetWait = std::chrono::milliseconds(100)});
  std::string labels;
  // A page far larger than the socket buffers, so the first one stays stuck in its send.
  for (int i = 0; i < 20000; ++i) {
    labels += std::string(i == 0 ? "" : ",") + R"({"name":"n","subclass":"user1","id":")" +
              std::to_string(i) + "\"}";
  }
  service_.reply("/api/get-label-list", FakeReply::json(R"({"rc":"OK","data":[)" + labels + "]}"));
  // A reader that never reads holds its page, and with it the whole budget.
  std::string requests;
  // Eight requests go down one connection whose answers are not read, so the pages pile up on the
  // server's side.
  for (int i = 0; i < 8; ++i) requests += "GET /list HTTP/1.1\r\nHost: h\r\n\r\n";
  const test_support::StalledReader stalled(app_->port(), requests);
  ASSERT_TRUE(stalled.sent());
  // The page is rendered on the server's threads, so the test polls until the budget shows it as
  // held, for up to 100 times 20 ms, about 2 s. Asking earlier could find the budget still free.
  for (int tries = 0; tries < 100 && app_->answerBudget().held() == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(app_->answerBudget().held(), 0u);

  const test_support::Answer answer = get("/list");
  expectPage(answer, errorPage("the server is busy: too many large answers are waiting to be "
                               "sent; try again later"));
}

// A reply within the body cap that lists more labels than one page shows (here 100,001 empty
// ones; 5.6 million fit in the cap) costs no more than the limit: the error page names it.
TEST_F(SiteTest, ListLongerThanTheLimitShowsTheErrorPageNamingIt) {
  // The opening text already holds one label and the loop adds as many as the limit, which makes
  // limit + 1. With a limit of 3 the list would be {},{},{},{}.
  std::string body = R"({"rc":"OK","data":[{})";
  for (std::size_t i = 1; i <= sdk::kMaxListedLabels; ++i) body += ",{}";
  service_.reply("/api/get-label-list", FakeReply::json(body + "]}"));
  expectPage(get("/list"), errorPage(sdk::tooManyLabelsText(sdk::kMaxListedLabels)));
}

// Texts that must be escaped byte by byte can make a page many times the reply's size: beyond
// the page limit the error page names it.
TEST_F(SiteTest, PageLargerThanTheLimitShowsTheErrorPageNamingIt) {
  // An eighth of the page limit, 8 MiB of ampersands for a limit of 64 MiB, keeps the reply below
  // the 16 MiB cap on reply bodies. Written as "&amp;" one copy takes five times that, 40 MiB, so
  // it takes more than one copy of the id to pass the limit.
  const std::string id(kMaxPageBytes / 8, '&');
  service_.reply("/api/get-label-list",
                 FakeReply::json(R"({"rc":"OK","data":[{"name":"n","id":")" + id + "\"}]}"));
  expectPage(get("/list"), errorPage(pageTooLarge().text()));
}

// A service that sends the site's client back to the site itself: the connection is refused
// before any request goes out, whichever of the machine's addresses names the site.
TEST_F(SiteTest, TheSiteNeverSendsARequestToItself) {
  for (const std::string host : {"127.0.0.1", "127.0.0.2", "localhost"}) {
    const std::string own = host + ":" + std::to_string(app_->port());
    service_.reply("/api/get-label-list", FakeReply::redirect("http://" + own + "/list"));
    const auto asked = std::chrono::steady_clock::now();
    const test_support::Answer answer = get("/list");
    // The bound tells an immediate refusal from a request that runs into the client's 30 s reply
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(answer.body, HasSubstr("that is this site&#39;s own address")) << host;
  }
}

TEST_F(SiteTest, EmptyListShowsTheHeadRowOnly) {
  service_.reply("/api/get-label-list", FakeReply::json(R"({"rc":"OK","data":[]})"));
  const test_support::Answer answer = get("/list");
  expectPage(answer, expectedPage("list.html", ListPageData{service_.baseUrl(), {}}));
  EXPECT_THAT(answer.body, HasSubstr("<tbody>\n    </tbody>"));
}

TEST_F(SiteTest, UnreachableServiceShowsTheErrorPageWithStatus200) {
  const test_support::RefusingPort refusing;
  // No request has been made yet, so no connection thread is reading thirdApp while it is
  // replaced.
  thirdApp =
      sdk::NewThirdApp("http://127.0.0.1:" + std::to_string(refusing.port()), "uid", "secret");
  const test_support::Answer answer = get("/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), kHtml);
  // The exact error text depends on the system, so the page is rendered around a one-character
  // marker and cut there. The answer must begin with the part before the marker and end with the
  // part after it.
  const std::string frame = errorPage("\x01");
  const std::size_t at = frame.find('\x01');
  EXPECT_THAT(answer.body, testing::StartsWith(frame.substr(0, at)));
  EXPECT_THAT(answer.body, testing::EndsWith(frame.substr(at + 1)));
  // The text in between has to name the port that refused and must not give away the password the
  // client was created with.
  EXPECT_THAT(answer.body, HasSubstr(std::to_string(refusing.port())));
  EXPECT_THAT(answer.body, Not(HasSubstr("secret")));
}

// --- edit -------------------------------------------------------------------------------------

TEST_F(SiteTest, EditFramesTheEditorOrRedirectsToIt) {
  expectPage(get("/edit?subclass=user1&tpid=7"), editorPage(editorUrl("user1", "7")));
  expectRedirect(get("/edit?subclass=user1&tpid=7&target=new"), 302, editorUrl("user1", "7"));
  // Without parameters: an empty subclass and tpid, and the framed editor.
  expectPage(get("/edit"), editorPage(editorUrl("", "")));
  // The three requests above shared one token.
  EXPECT_EQ(service_.requests("/api/get-access-token").size(), 1u);
}

// Only exactly "new", as the first "target", asks for the jump.
TEST_F(SiteTest, TargetIsNewOnlyWhenItIsExactlyNew) {
  service_.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"9"})"));
  // Near misses of different kinds: other letter case, a trailing blank written as %20 or +, an
  // extra letter, an empty or absent value, a first target other than "new", a NUL after the
  // decoded word, and a piece dropped for its semicolon. /edit then frames the editor, and /new
  // goes to the site's own edit page.
  for (std::string_view target :
       {"&target=New", "&target=NEW", "&target=new%20", "&target=new+", "&target=newx",
        "&target=", "&target", "&target=x&target=new", "&target=%6eew%00", "&target=new;"}) {
    SCOPED_TRACE(target);
    expectPage(get("/edit?subclass=s&tpid=1" + std::string(target)),
               editorPage(editorUrl("s", "1")));
    expectRedirect(get("/new?subclass=s" + std::string(target)), 307, "edit?tpid=9");
  }
  // The comparison follows decoding, so %6eew counts as "new"; a later target does not change the
  // first.
  for (std::string_view target : {"&target=new", "&target=%6eew", "&target=new&target=x"}) {
    SCOPED_TRACE(target);
    expectRedirect(get("/edit?subclass=s&tpid=1" + std::string(target)), 302, editorUrl("s", "1"));
    expectRedirect(get("/new?subclass=s" + std::string(target)), 302, editorUrl("s", "9"));
  }
}

TEST_F(SiteTest, PlusIsABlankAndEncodedPlusIsAPlus) {
  // The query is decoded and then encoded again for the service: a+b becomes "a b" and goes out as
  // a%20b, while %2B becomes a plus and goes out as %2B.
  expectPage(get("/edit?subclass=a+b&tpid=1%2B2"), editorPage(editorUrl("a%20b", "1%2B2")));
  // Inside the page the editor's address is HTML text, so its ampersands appear as &amp;.
  EXPECT_THAT(get("/edit?subclass=a+b&tpid=1%2B2").body,
              HasSubstr("third-edit?subclass=a%20b&amp;tpid=1%2B2&amp;token=tok1\""));
}

TEST_F(SiteTest, PieceWithASemicolonIsIgnored) {
  // The whole piece "tpid=1;2" is dropped, so the id is empty rather than "1".
  expectPage(get("/edit?subclass=s&tpid=1;2"), editorPage(editorUrl("s", "")));
  service_.reply("/api/del-label", FakeReply::json(R"({"rc":"OK"})"));
  // The same rule leaves /del without an id, and the request still goes out, with an empty one.
  expectRedirect(get("/del?tpid=a;b"), 307, "list");
  const auto requests = service_.requests("/api/del-label");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].queryParameter("id"), "");
}

// --- new --------------------------------------------------------------------------------------

TEST_F(SiteTest, NewCreatesTheFixedLabelThenOpensItsEditor) {
  service_.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"n7"})"));
  expectRedirect(get("/new?subclass=user1"), 307, "edit?tpid=n7");

  const auto requests = service_.requests("/api/new-label");
  ASSERT_EQ(requests.size(), 1u);
  // Compared as one string, which fixes the order of the parameters and their encoding as well as
  // the values. Only the subclass comes from the browser's request.
  EXPECT_EQ(requests[0].query(),
            "token=tok1&refid=&name=%E6%B5%8B%E8%AF%95%E6%A0%87%E7%AD%BE&width=500&height=800"
            "&dpi=203&subclass=user1");

  // The browser follows to the editor, asked for with an empty subclass.
  expectPage(get("/edit?tpid=n7"), editorPage(editorUrl("", "n7")));
}

TEST_F(SiteTest, NewWithTargetNewJumpsToTheEditorOfTheNewLabel) {
  service_.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"n 1&x"})"));
  // The jump leads to the service's editor, whose address is built with the id percent-encoded;
  // the redirect to the site's own edit page, tested next, takes the id unencoded.
  expectRedirect(get("/new?subclass=user1&target=new"), 302, editorUrl("user1", "n%201%26x"));
  EXPECT_EQ(newLabelRequests(), 1u);
}

TEST_F(SiteTest, NewRedirectsWithTheIdAsTheServiceSentIt) {
  // A reply without an id is still a success and leaves the tpid empty.
  service_.reply("/api/new-label", FakeReply::json(R"({"rc":"OK"})"));
  expectRedirect(get("/new?subclass=user1"), 307, "edit?tpid=");
  service_.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"a b&c=d"})"));
  expectRedirect(get("/new?subclass=user1"), 307, "edit?tpid=a b&c=d");
}

TEST_F(SiteTest, EditorFailureAfterCreationShowsTheErrorPageAndKeepsTheLabel) {
  // A token that lasts for one use: the editor URL needs a new exchange, which is refused.
  service_.enqueue("/api/get-access-token",
                   FakeReply::json(R"({"rc":"OK","token":"once","expirt":0})"));
  service_.enqueue("/api/get-access-token",
                   FakeReply::json(R"({"rc":"LOCKED","errmsg":"account locked"})"));
  service_.reply("/api/new-label", FakeReply::json(R"({"rc":"OK","id":"n8"})"));
  // By now the label exists; the refused exchange comes afterwards, while the editor's address is
  // being built. Hence one creation and no deletion below.
  expectPage(get("/new?subclass=user1&target=new"), errorPage("account locked"));
  EXPECT_EQ(newLabelRequests(), 1u);
  EXPECT_TRUE(service_.requests("/api/del-label").empty());
}

// The framework turns CR and LF into blanks, so an id cannot add header lines.
TEST_F(SiteTest, LineBreaksInANewIdDoNotSplitTheLocationHeader) {
  service_.reply("/api/new-label",
                 FakeReply::json(R"({"rc":"OK","id":"x\r\nSet-Cookie: evil=1\r\n\r\n<b>"})"));
  const test_support::Answer answer = get("/new?subclass=user1");
  // Each CR and each LF becomes one blank: two after the x, four before <b>.
  expectRedirect(answer, 307, "edit?tpid=x  Set-Cookie: evil=1    <b>");
  EXPECT_FALSE(answer.header("Set-Cookie"));
  // Cutting the body's length off the raw answer leaves the head, so the search covers header
  // lines alone.
  EXPECT_THAT(answer.raw.substr(0, answer.raw.size() - answer.body.size()),
              Not(HasSubstr("\r\nSet-Cookie")));
}

// --- del --------------------------------------------------------------------------------------

TEST_F(SiteTest, DelDeletesThenGoesBackToTheList) {
  service_.reply("/api/del-label", FakeReply::json(R"({"rc":"OK"})"));
  expectRedirect(get("/del?tpid=id%201%26x"), 307, "list");
  const auto requests = service_.requests("/api/del-label");
  ASSERT_EQ(requests.size(), 1u);
  // The id arrives encoded, is decoded by the site and encoded again for the service, so both
  // queries carry the same text.
  EXPECT_EQ(requests[0].query(), "token=tok1&id=id%201%26x");
}

// Without a tpid the service is asked to delete the empty id.
TEST_F(SiteTest, DelWithoutATpidAsksToDeleteTheEmptyId) {
  service_.reply("/api/del-label", FakeReply::json(R"({"rc":"NOTFOUND","errmsg":"标签不存在"})"));
  expectPage(get("/del"), errorPage("标签不存在"));
  EXPECT_EQ(service_.requests("/api/del-label").back().queryParameter("id"), "");
}

// --- the service refuses ----------------------------------------------------------------------

struct Refusal {
  // Also the last part of the test's name, so it must be unique among the rows and made of
  // letters, digits or underscores.
  std::string route;
  std::string failingPath;  // of the service
  FakeReply reply;
  std::vector<std::string> targets;  // asked of the site, each answered with the error page
  std::string text;                  // the error page's
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the bytes of the
// struct.
void PrintTo(const Refusal& row, std::ostream* out) {
  *out << row.route;
}

class SiteRefusals : public SiteTest, public testing::WithParamInterface<Refusal> {};

TEST_P(SiteRefusals, ShowTheErrorPageWithTheServicesTextAndStatus200) {
  // Replaces the reply for this one path. In the Edit row that is the token exchange set up by the
  // constructor; the other rows keep a working token, so the refusal comes from the call they
  // name.
  service_.reply(GetParam().failingPath, GetParam().reply);
  for (const std::string& target : GetParam().targets) {
    SCOPED_TRACE(target);
    expectPage(get(target), errorPage(GetParam().text));
  }
}

// The List row also sends HTTP status 500, which must neither hide the service's message nor
// become the site's own status. Its text mixes markup, a percent sign and braces, so it must reach
// the page escaped but otherwise unchanged. Edit, New and Del ask with different parameters and
// expect the same page.
INSTANTIATE_TEST_SUITE_P(
    SiteTest, SiteRefusals,
    testing::Values(
        Refusal{"List",
                "/api/get-label-list",
                FakeReply::json(R"({"rc":"FAIL","errmsg":"<i>无权限</i> 100% {x}"})", 500),
                {"/"},
                "<i>无权限</i> 100% {x}"},
        // A refusal without a message: the error page with an empty text.
        Refusal{"ListWithoutAMessage",
                "/api/get-label-list",
                FakeReply::json(R"({"rc":"FAIL"})"),
                {"/list"},
                ""},
        Refusal{"Edit",
                "/api/get-access-token",
                FakeReply::json(R"({"rc":"DENIED","errmsg":"用户名或密码错误"})"),
                {"/edit?subclass=user1&tpid=7", "/edit?subclass=user1&tpid=7&target=new"},
                "用户名或密码错误"},
        Refusal{"New",
                "/api/new-label",
                FakeReply::json(R"({"rc":"FULL","errmsg":"标签数量已达上限"})"),
                {"/new?subclass=user1", "/new?subclass=user1&target=new"},
                "标签数量已达上限"},
        Refusal{"Del",
                "/api/del-label",
                FakeReply::json(R"({"rc":"NOTFOUND","errmsg":"标签不存在"})"),
                {"/del?tpid=7", "/del"},
                "标签不存在"}),
    [](const auto& info) { return info.param.route; });

// --- style sheet and routes -------------------------------------------------------------------

TEST_F(SiteTest, StyleSheetIsServedAsStoredWithoutCachingHeaders) {
  const test_support::Answer answer = get("/style.css");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/css");
  // The comparison is with the file in the source tree, not the embedded copy, so a stale
  // embedding fails here. Binary mode keeps the bytes as stored.
  std::ifstream in(std::string(PLINQO_SOURCE_DIR) + "/statics/style.css", std::ios::binary);
  std::ostringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(answer.body, stored.str());
  for (std::string_view name : {"Last-Modified", "ETag", "Cache-Control", "Expires"}) {
    EXPECT_FALSE(answer.header(name)) << name;
  }
}

TEST_F(SiteTest, OnlyTheSixRoutesExist) {
  // Routes match the path exactly as sent: another letter case, a trailing or doubled slash, or an
  // encoded letter such as %73 for s gives 404, and the stored file names are not routes.
  for (std::string_view target : {"/statics/style.css", "/list/", "/List", "/li%73t", "/list.html",
                                  "/err.html", "//list", "/style.css/"}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }
  // No near miss reached the list handler, which would have asked the service.
  EXPECT_TRUE(service_.requests("/api/get-label-list").empty());
}

// --- assembly ---------------------------------------------------------------------------------

class SiteAssemblyTest : public SiteTest {
 protected:
  // Starts nothing, so that each test can call startSite with its own set of files; TearDown is
  // inherited and still stops the site.
  void SetUp() override {}
};

// With a page missing from the set, rendering fails: the framework's 500 answer, no partial page.
TEST_F(SiteAssemblyTest, FailedRenderingReachesTheErrorHandler) {
  // The set has no err.html. Loading accepts that, so the gap shows when the refusal below makes
  // the site render the error page.
  const EmbeddedFile onlyTheList[] = {{"statics/list.html", "<p>{{#list}}{{Name}}{{/list}}</p>"},
                                      {"statics/style.css", "p {}"}};
  startSite(StaticFiles(onlyTheList));
  ASSERT_FALSE(siteError_);
  service_.reply("/api/get-label-list", FakeReply::json(R"({"rc":"FAIL","errmsg":"x"})"));
  const test_support::Answer answer = get("/");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, "{\"message\":\"Internal Server Error\"}\n");
}

TEST_F(SiteAssemblyTest, PagesThatFailToLoadLeaveNoRoute) {
  // The section in list.html is never closed, so the template does not load.
  const EmbeddedFile broken[] = {{"statics/list.html", "{{#list}}"}, {"statics/style.css", "p {}"}};
  startSite(StaticFiles(broken));
  ASSERT_TRUE(siteError_);
  EXPECT_THAT(siteError_->text(), HasSubstr("list.html"));
  // The style sheet itself is in order, yet it is not served either: one bad page keeps back the
  // other routes too.
  EXPECT_EQ(get("/style.css").status, 404);
  EXPECT_EQ(get("/").status, 404);
}

// --- concurrency ------------------------------------------------------------------------------

TEST_F(SiteTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  service_.reply(
      "/api/get-label-list",
      FakeReply::json(R"({"rc":"OK","data":[{"name":"n","subclass":"user1","id":"1"}]})"));
  const std::string listPage =
      expectedPage("list.html", ListPageData{service_.baseUrl(), {{"n", "user1", "1"}}});
  constexpr int kClients = 8;
  constexpr int kRounds = 10;
  // One counter per client, written by that client's thread alone and read after the block has
  // joined them.
  std::vector<int> wrong(kClients, 0);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int round = 0; round < kRounds; ++round) {
          // The tpid differs for each client and round, such as "3-7", so an answer delivered to
          // the wrong client does not match. The list page is the same for everyone and shows that
          // the two kinds of page do not mix.
          const std::string tpid = std::to_string(c) + "-" + std::to_string(round);
          const test_support::Answer list = test_support::get(app_->port(), "/list");
          const test_support::Answer edit =
              test_support::get(app_->port(), "/edit?subclass=s&tpid=" + tpid);
          if (list.status != 200 || list.body != listPage) ++wrong[c];
          if (edit.status != 200 || edit.body != editorPage(editorUrl("s", tpid))) ++wrong[c];
        }
      });
    }
  }
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(wrong[c], 0) << "client " << c;
}

}  // namespace
}  // namespace server
