// The emulator on a real loopback socket, driven by the site's own service client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/label_service.hpp"
#include "emulator/routes.hpp"
#include "emulator/server.hpp"
#include "emulator/test_clock.hpp"
#include "emulator/test_labels.hpp"
#include "sdk/plinqo.hpp"
#include "support/http_exchange.hpp"

namespace emulator {
namespace {

using test_support::request;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::UnorderedElementsAre;

// Keeps the order of the list, so an ElementsAre check on the result pins the order of the labels
// as well as their names.
std::vector<std::string> namesOf(const std::vector<sdk::TpInfo>& labels) {
  std::vector<std::string> names;
  for (const auto& label : labels) names.push_back(label.Name);
  return names;
}

// Each test gets its own server on a loopback port, with run() on a second thread while the test
// talks to it as a client. The seed holds labels 1 and "a b&c" under user1 and label 3 under
// user2. The space and the ampersand in the password and in the second id would break a query
// string if they went out unescaped.
class RunningEmulator : public testing::Test {
 protected:
  RunningEmulator()
      : service_({.uid = "demo", .pass = "pa ss&"}, std::chrono::seconds(100),
                 {label("1", "one", "user1"),
                  label("a b&c", "<img src=x onerror=\"alert('x')\">&amp;", "user1",
                        {.width = 600, .height = 400}),
                  label("3", "three", "user2", {.width = 1, .height = 1, .dpi = 1})},
                 clock_.source()),
        routes_(service_, faults_) {
    auto opened =
        Server::open({.host = "127.0.0.1", .port = 0}, routes_, [this](std::string_view line) {
          std::lock_guard lock(linesMutex_);
          lines_.emplace_back(line);
          lineWritten_.notify_all();
        });
    // A failed open leaves the error text in the variant. It is recorded first, because the
    // std::get below then throws std::bad_variant_access, which would not say why.
    if (auto* error = std::get_if<std::string>(&opened)) ADD_FAILURE() << *error;
    server_ = std::get<std::unique_ptr<Server>>(std::move(opened));
    base_ = server_->baseUrl();
    serving_ = std::thread([this] { server_->run(); });
  }
  ~RunningEmulator() override {
    // Stopping comes before join(), which waits for run() to return. The join must happen here, as
    // destroying a std::thread that is still joinable ends the process.
    server_->stop();
    serving_.join();
  }

  // The line of a request is written after its answer has gone out, so the client may see
  // the answer first: wait for the line itself.
  std::vector<std::string> waitForLines(std::size_t count) {
    std::unique_lock lock(linesMutex_);
    // The predicate is tested before the first wait, so lines that are already there are not
    // missed. After 30 seconds the lines so far are returned, and the caller's check on them fails
    // instead of the test hanging.
    lineWritten_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= count; });
    return lines_;
  }

  // The order of declaration matters: service_ takes the source of clock_, and routes_ is built
  // from service_ and faults_. The mutex, the condition variable and the lines come before
  // server_, whose log callback uses them, so they are destroyed after it.
  TestClock clock_;
  LabelService service_;
  std::mutex linesMutex_;
  std::condition_variable lineWritten_;
  std::vector<std::string> lines_;
  FaultSet faults_;
  Routes routes_;
  std::unique_ptr<Server> server_;
  std::string base_;
  std::thread serving_;
};

TEST_F(RunningEmulator, SiteClientListsCreatesAndDeletes) {
  const auto record = sdk::NewThirdApp(base_, "demo", "pa ss&");
  sdk::ThirdApp& client = *record;
  auto [listed, listError] = client.GetList("user1");
  ASSERT_FALSE(listError) << listError->text;
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(1), (sdk::TpInfo{.Name = "<img src=x onerror=\"alert('x')\">&amp;",
                                        .Subclass = "user1",
                                        .Id = "a b&c"}));

  auto [id, newError] = client.NewLabel("测试标签", 500, 800, 203, "user1", "");
  ASSERT_FALSE(newError) << newError->text;
  EXPECT_FALSE(id.empty());
  EXPECT_THAT(namesOf(*client.GetList("user1").first), ElementsAre("one", testing::_, "测试标签"));

  // A false result means no error. The id must reach the service whole: cut at its ampersand it
  // would be "a b", which names no label.
  EXPECT_FALSE(client.DelLabel("a b&c"));
  EXPECT_THAT(namesOf(*client.GetList("user1").first), ElementsAre("one", "测试标签"));
  // An empty subclass lists the labels of all subclasses, so "three" of user2 appears here though
  // not in the list for user1.
  EXPECT_THAT(namesOf(*client.GetList("").first), ElementsAre("one", "three", "测试标签"));

  const auto deleteAgain = client.DelLabel("a b&c");
  ASSERT_TRUE(deleteAgain);
  EXPECT_EQ(deleteAgain->text, refusal::kNoSuchLabel);
}

TEST_F(RunningEmulator, EditorUrlFromTheClientOpensTheEditor) {
  const auto record = sdk::NewThirdApp(base_, "demo", "pa ss&");
  sdk::ThirdApp& client = *record;
  auto [url, error] = client.GetEditUrl("", "a b&c");
  ASSERT_FALSE(error) << error->text;
  const auto page = request(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_FALSE(page.header("X-Frame-Options"));  // the site frames it
  // The name already contains an escaped ampersand, and that is escaped once more, so a browser
  // shows the name exactly as it was seeded.
  EXPECT_THAT(page.body,
              HasSubstr("&lt;img src=x onerror=&#34;alert(&#39;x&#39;)&#34;&gt;&amp;amp;"));
  EXPECT_THAT(page.body, Not(HasSubstr("<img src=x")));
}

TEST_F(RunningEmulator, EditorFormSavesAndComesBack) {
  const auto record = sdk::NewThirdApp(base_, "demo", "pa ss&");
  sdk::ThirdApp& client = *record;
  const std::string url = client.GetEditUrl("user1", "a b&c").first;
  // Skips the 6 characters of "token=" and takes the rest of the URL, which relies on the token
  // being the last parameter.
  const std::string token = url.substr(url.rfind("token=") + 6);
  // The form encoding is undone on saving: %E6%96%B0 is 新 in UTF-8 and the plus is a space, so the
  // new name reads "新 name".
  const auto saved =
      request(base_ + "/third-edit/save?subclass=user1&tpid=a%20b%26c&token=" + token +
              "&name=%E6%96%B0+name&width=300&height=200");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header("Location"),
            "/third-edit?subclass=user1&tpid=a%20b%26c&token=" + token + "&saved=1");
  EXPECT_THAT(namesOf(*client.GetList("user1").first), ElementsAre("one", "新 name"));
  const auto shown = request(base_ + saved.header("Location").value_or(""));
  EXPECT_EQ(shown.status, 200);
  EXPECT_THAT(shown.body, HasSubstr("已保存"));
  EXPECT_THAT(shown.body, HasSubstr("300 × 200"));
}

TEST_F(RunningEmulator, EditorRefusesABadToken) {
  const auto page = request(base_ + "/third-edit?subclass=user1&tpid=1&token=forged");
  EXPECT_EQ(page.status, 403);
  EXPECT_THAT(page.body, HasSubstr("访问令牌无效或已过期"));
}

TEST_F(RunningEmulator, WrongPasswordIsRefusedWithTheServiceMessage) {
  const auto record = sdk::NewThirdApp(base_, "demo", "wrong");
  sdk::ThirdApp& client = *record;
  const auto [labels, error] = client.GetList("user1");
  EXPECT_FALSE(labels);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, refusal::kCredentials);
}

TEST_F(RunningEmulator, ExpiredTokenIsRefused) {
  const auto record = sdk::NewThirdApp(base_, "demo", "pa ss&");
  sdk::ThirdApp& client = *record;
  ASSERT_FALSE(client.GetList("user1").second);
  // The client still trusts its cached token; the emulator's clock says it has run out.
  clock_.advance(std::chrono::seconds(100));
  // The lifetime is 100 seconds and exactly 100 have passed, so a token is already refused at the
  // moment its lifetime ends.
  const auto [labels, error] = client.GetList("user1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, refusal::kToken);
}

TEST_F(RunningEmulator, ThumbnailsNeedNoTokenAndUnknownIdsAre404Images) {
  const auto found = request(base_ + "/utils/thumb?id=a%20b%26c");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.header("Content-Type"), "image/svg+xml");
  // The label is 600 by 400. At a width of 200 its height is 400 × 200 / 600 = 133.3, written as
  // 133.
  EXPECT_THAT(found.body, HasSubstr("width=\"200\" height=\"133\""));
  EXPECT_THAT(found.body, Not(HasSubstr("<img")));

  const auto missing = request(base_ + "/utils/thumb?id=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "image/svg+xml");
}

TEST_F(RunningEmulator, LogsOneLinePerRequestWithoutSecrets) {
  const auto record = sdk::NewThirdApp(base_, "demo", "pa ss&");
  sdk::ThirdApp& client = *record;
  // Building the editor URL costs one logged request, the login; with the two requests below that
  // makes the three lines waited for.
  const std::string url = client.GetEditUrl("user1", "1").first;
  const std::string token = url.substr(url.rfind("token=") + 6);
  request(url);
  request(base_ + "/nothing");
  // In any order: a line goes out after its answer, so the next request, on another
  // connection, may be logged first.
  const auto logged = waitForLines(3);
  EXPECT_THAT(logged, UnorderedElementsAre(
                          HasSubstr("\"uri\":\"/api/get-access-token?userid=demo&passwd=***\""),
                          HasSubstr("token=***"),
                          AllOf(HasSubstr("\"uri\":\"/nothing\""), HasSubstr("\"status\":404"))));
  for (const auto& line : logged) {
    EXPECT_THAT(line, Not(HasSubstr(token)));
    EXPECT_THAT(line, Not(HasSubstr("pa%20ss")));
  }
}

TEST_F(RunningEmulator, FaultControlsRefuseRequestsThatAProxyPassedOn) {
  for (const std::string header :
       {"X-Forwarded-For: 203.0.113.9", "X-Real-Ip: 203.0.113.9", "Forwarded: for=203.0.113.9"}) {
    const auto refused =
        request(base_ + "/_emulator/faults",
                {.method = "PUT", .body = R"([{"name":"drop"}])", .header = header});
    EXPECT_EQ(refused.status, 403) << header;
  }
  // A direct request without such a header is answered, and the empty list shows that none of the
  // three PUT requests took effect.
  EXPECT_EQ(request(base_ + "/_emulator/faults").body, "[]");
  // The log names the connection's peer, not the address the refused request claimed.
  // A line goes out after its answer, so the lines of the four connections come in any order.
  const auto logged = waitForLines(4);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& line) {
                            return line.find("\"status\":403") != std::string::npos;
                          }),
            3);
  for (const std::string& line : logged) {
    EXPECT_THAT(line, HasSubstr("\"remote_ip\":\"127.0.0.1\""));
    EXPECT_THAT(line, Not(HasSubstr("203.0.113.9")));
  }
}

TEST_F(RunningEmulator, HealthAnswersHeadWithTheLengthAndNoBody) {
  const auto got = request(base_ + "/healthz");
  const auto head = request(base_ + "/healthz", {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(head.header("Content-Type"), got.header("Content-Type"));
  EXPECT_EQ(request(base_ + "/healthz", {.method = "POST"}).status, 405);
}

TEST_F(RunningEmulator, ConcurrentClientsGetDistinctIds) {
  const auto record = sdk::NewThirdApp(base_, "demo", "pa ss&");
  sdk::ThirdApp& client = *record;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::mutex idsMutex;
  std::set<std::string> ids;
  {
    // Leaving this block joins the jthreads, so ids is read below without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          auto [id, error] = client.NewLabel("n", 10, 10, 203, "load", "");
          EXPECT_FALSE(error);
          std::lock_guard lock(idsMutex);
          ids.insert(id);
        }
      });
    }
  }
  // The set drops duplicates: 4 threads times 25 labels gives 100 ids only if no id was handed out
  // twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(client.GetList("load").first->size(), ids.size());
}

}  // namespace
}  // namespace emulator
