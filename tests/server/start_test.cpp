// Start-up of the site: a page set that fails to load, and a port that cannot be opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "console/write.hpp"
#include "server/site.hpp"
#include "server/start.hpp"
#include "server/static_files.hpp"
#include "web/app.hpp"
#include "web/console.hpp"

namespace server {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(StartDeathTest, PagesThatFailToLoadEndTheProcessBeforeThePortOpens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EmbeddedFile broken[] = {{"statics/err.html", "<p>{{.}}</p>"},
                                 {"statics/list.html", "<p>{{#list}}</p>"}};
  // The engine's error on standard error and status 1; neither banner nor start-up line,
  // which would come before the port opens.
  EXPECT_EXIT(
      startSite(0, StaticFiles(broken),
                web::AppOptions{.out =
                                    [](std::string_view line) {
                                      console::writeAll(2, "unexpected line: " + std::string(line));
                                    }}),
      testing::ExitedWithCode(1), "^template: list\\.html: Unclosed section \"list\" at [0-9]+\n$");

  const EmbeddedFile noPages[] = {{"statics/style.css", "p {}"}};
  EXPECT_EXIT(startSite(0, StaticFiles(noPages)), testing::ExitedWithCode(1),
              "^template: pattern matches no files: \"statics/\\*\\.html\"\n$");
}

TEST(StartTest, PortInUsePrintsTheFailureMessageAndReturns) {
  web::App holder(web::AppOptions{.banner = false, .out = [](std::string_view) {}});
  ASSERT_FALSE(holder.listen("", 0));
  const std::int64_t port = holder.port();

  testing::internal::CaptureStdout();
  Start(port);
  const std::string output = testing::internal::GetCapturedStdout();

  EXPECT_THAT(output, testing::EndsWith("服务器启动失败\n请检查端口 " + std::to_string(port) +
                                        " 是否被占用， 并使用 -p 参数指定新端口\n"));
  EXPECT_THAT(output, Not(HasSubstr("http server started")));
}

TEST(StartTest, InvalidPortPrintsTheFailureMessage) {
  testing::internal::CaptureStdout();
  Start(70000);
  EXPECT_THAT(
      testing::internal::GetCapturedStdout(),
      HasSubstr("服务器启动失败\n请检查端口 70000 是否被占用， 并使用 -p 参数指定新端口\n"));
}

}  // namespace
}  // namespace server
