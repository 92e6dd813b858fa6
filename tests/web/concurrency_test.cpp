// Many connections at once: requests of different connections run at the same time, every
// request is answered, and the access log keeps one whole line per request.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "console/write.hpp"
#include "support/http_exchange.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/console.hpp"
#include "web/layers.hpp"

namespace {

using test_support::HttpConnection;
using test_support::TestServer;

// Holds every caller until `expected` callers are inside at the same time.
class Meeting {
 public:
  // `expected` has to match the number of callers. The count is never reset, so an object serves
  // one meeting, and whoever comes after it is full passes straight through.
  explicit Meeting(int expected) : expected_(expected) {}

  // True when all met, false when the others never came.
  bool arriveAndWait() {
    std::unique_lock lock(mutex_);
    // The count changes under the mutex that the waiters hold while testing it, so no wake-up is
    // lost. Only the arrival that completes the meeting has anyone to wake.
    if (++arrived_ >= expected_) all_.notify_all();
    // The predicate is tested before sleeping, so the last arrival returns at once. The time limit
    // turns a server that runs too few requests at once into a failed test instead of a hang.
    return all_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int expected_;
  int arrived_ = 0;
};

// Each handler blocks until all 12 are inside. With room for only 8 at once, those 8 would time
// out and answer "alone", and the comparison at the end would fail.
TEST(Concurrency, ServesRequestsOfDifferentConnectionsAtTheSameTime) {
  constexpr int kConnections = 12;
  // Declared before the server, so it is destroyed after it; the handlers hold a reference to it.
  Meeting meeting(kConnections);
  TestServer server([&](web::App& app) {
    app.get("/meet", [&](web::Context& ctx) {
      return ctx.string(200, meeting.arriveAndWait() ? "met" : "alone");
    });
  });
  // Sized up front, so each thread writes its own element and no lock is needed; the elements are
  // read only after the joins.
  std::vector<std::string> bodies(kConnections);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      bodies[i] =
          test_support::exchange(server.port(), "GET /meet HTTP/1.1\r\nHost: h\r\n\r\n").body;
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& body : bodies) EXPECT_EQ(body, "met");
}

// Writes each line to a file opened for appending, as standard output would be, and counts.
class FileLines {
 public:
  FileLines() {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/web-access-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    ::close(fd_);
    // Reopened for appending: every write then lands at the current end of the file, whichever
    // thread makes it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  ~FileLines() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The returned sink keeps `this`, so the object must outlive the app that logs through it. The
  // line is written before it is counted, so a counted line is already in the file.
  web::LineSink sink(test_support::CapturedLines& counter) {
    auto count = counter.sink();
    return [this, count](std::string_view line) {
      console::writeAll(fd_, line);
      count(line);
    };
  }
  // Reads through a stream of its own, since `fd_` is open for writing only.
  std::string contents() const {
    std::ifstream file(path_, std::ios::binary);
    std::ostringstream all;
    all << file.rdbuf();
    return all.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(Concurrency, LogsOneWholeLinePerRequestUnderLoad) {
  constexpr int kConnections = 16;
  constexpr int kRequestsEach = 40;
  // The file and the counter are declared before the app, whose sink refers to them, so they are
  // destroyed after it.
  FileLines file;
  test_support::CapturedLines counter;
  web::App app(web::AppOptions{.name = "load", .banner = false, .out = file.sink(counter)});
  app.use(web::accessLog(app));
  app.use(web::recover(app));
  app.get("/list", [](web::Context& ctx) { return ctx.string(200, std::string(3000, 'x')); });
  // A value here is an error. Port 0 lets the system pick a free port, which the clients then ask
  // the app for.
  ASSERT_FALSE(app.listen("", 0).has_value());
  std::thread serving([&] { app.serve(); });

  std::vector<std::thread> clients;
  // The elements are ints because neighbours are written from different threads; a
  // `std::vector<bool>` would pack them into shared bytes and race.
  std::vector<int> answered(kConnections, 0);
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection client(app.port());
      for (int r = 0; r < kRequestsEach; ++r) {
        // Every third request misses the route, so error answers mix with pages.
        std::string path = r % 3 == 0 ? "/nothing" : "/list";
        // The connection and request numbers make each URI unique, so a lost or doubled log line
        // shows up in the counts below.
        client.send("GET " + path + "?c=" + std::to_string(c) + "&r=" + std::to_string(r) +
                    " HTTP/1.1\r\nHost: h\r\n\r\n");
        int status = client.readAnswer().status;
        if (status == (r % 3 == 0 ? 404 : 200)) ++answered[c];
      }
    });
  }
  for (auto& client : clients) client.join();
  // Waits for all 16 * 40 = 640 lines before stopping the app, so the file is complete when it is
  // read.
  counter.waitFor(kConnections * kRequestsEach);
  app.shutdown();
  serving.join();

  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(answered[c], kRequestsEach) << c;
  std::istringstream lines(file.contents());
  std::set<std::string> uris;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Two lines run together or one cut short would not parse as a single object, and the
    // exception fails the test. The serving thread is already joined, so leaving early from this
    // loop is harmless.
    boost::json::object member = boost::json::parse(line).as_object();
    ASSERT_EQ(member.size(), 13u) << line;
    uris.insert(std::string(member["uri"].as_string()));
  }
  EXPECT_EQ(count, kConnections * kRequestsEach);
  // The number of lines alone could hide one lost and another written twice; 640 distinct URIs
  // rule that out.
  EXPECT_EQ(uris.size(), static_cast<std::size_t>(kConnections * kRequestsEach));
}

TEST(Concurrency, HoldsManyIdleKeepAliveConnectionsAndAnswersEach) {
  constexpr int kConnections = 200;
  TestServer server([](web::App& app) {
    app.get("/list", [](web::Context& ctx) { return ctx.string(200, "page"); });
  });
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(server.port()));
    clients.back()->send("GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Every connection stays open after its first answer and is answered again.
  for (int round = 0; round < 2; ++round) {
    // Each connection has one request outstanding at any time. Round 0 reads the first answer and
    // sends the second request, round 1 reads that answer and sends a third, whose answer is left
    // unread.
    for (auto& client : clients) {
      EXPECT_EQ(client->readAnswer().body, "page");
      client->send("GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
    }
  }
}

}  // namespace
