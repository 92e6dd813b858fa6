// What a hostile client must not get from the server: a body run as a request of its own,
// memory pinned by one odd request or by answers it never reads, an access-log line that is
// not valid JSON, control characters in an answer's headers.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/http_exchange.hpp"
#include "support/resident_memory.hpp"
#include "support/stalled_reader.hpp"
#include "support/table_rows.hpp"
#include "support/test_server.hpp"
#include "web/answer_budget.hpp"
#include "web/app.hpp"
#include "web/idle_memory.hpp"
#include "web/layers.hpp"
#include "web/renderer.hpp"

namespace {

using test_support::HttpConnection;
using test_support::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_support::kInstrumented;
using test_support::residentBytes;

// Transfer codings and smuggling: rows of Conversations (connection_test.cpp), in memory.

// ---- The access-log line -------------------------------------------------------------------

// The server with the access-log layer and one route; its log lines parse as JSON.
class AccessLine : public ::testing::Test {
 protected:
  boost::json::object lineFor(const std::string& request) {
    HttpConnection client(server.port());
    client.send(request);
    client.readAnswer().raw;
    auto lines = server.output().waitFor(++linesSeen);
    boost::system::error_code ec;
    boost::json::value line = boost::json::parse(lines.back(), ec);  // UTF-8 checked too
    EXPECT_FALSE(ec) << ec.message() << ": " << lines.back();
    return line.is_object() ? line.as_object() : boost::json::object{};
  }

  TestServer server{[](web::App& app) {
    app.use(web::accessLog(app));
    app.get("/p", [](web::Context& ctx) { return ctx.string(200, "ok"); });
  }};
  std::size_t linesSeen = 0;
};

TEST_F(AccessLine, BytesInIsTheLengthTheServerReadTheBodyBy) {
  struct Case {
    std::string contentLength;
    std::int64_t bytesIn;
  };
  for (const Case& shape : {Case{"3", 3}, Case{"3, 3", 3}, Case{"3,3", 3}, Case{"003", 3}}) {
    auto line = lineFor("GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + shape.contentLength +
                        "\r\n\r\nabc");
    EXPECT_EQ(line["bytes_in"], shape.bytesIn) << shape.contentLength;
  }
  EXPECT_EQ(lineFor("GET /p HTTP/1.1\r\nHost: h\r\n\r\n")["bytes_in"], 0);
}

TEST_F(AccessLine, StaysValidUtf8WhateverTheRequestCarries) {
  auto line = lineFor(
      "GET /p?\xff\xc2\x85 HTTP/1.1\r\nHost: h\xc3\r\nUser-Agent: a\xc2\x9b"
      "b\r\nX-Request-Id: \xed\xa0\x80\r\nX-Forwarded-For: 203.0.113.7\xfe\r\n\r\n");
  EXPECT_EQ(line["uri"], "/p?\xef\xbf\xbd\xc2\x85");
  EXPECT_EQ(line["host"], "h\xef\xbf\xbd");
  EXPECT_EQ(line["user_agent"],
            "a\xc2\x9b"
            "b");
  EXPECT_EQ(line["id"], "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(line["remote_ip"], "203.0.113.7\xef\xbf\xbd");
  // The C1 control is written escaped, not raw.
  EXPECT_THAT(server.output().lines().back(), HasSubstr(R"("user_agent":"a\u009bb")"));
}

// ---- Answer headers ------------------------------------------------------------------------

TEST(AnswerHeaders, CarryNoControlCharacter) {
  TestServer server([](web::App& app) {
    app.get("/jump", [](web::Context& ctx) {
      constexpr char kTarget[] =
          "edit?tpid=a\0b\x1b[2Jc\x7f"
          "d\te";
      return ctx.redirect(302, std::string(kTarget, sizeof kTarget - 1));
    });
  });
  std::string answer =
      test_support::exchange(server.port(), "GET /jump HTTP/1.1\r\nHost: h\r\n\r\n").raw;
  EXPECT_THAT(answer, HasSubstr("\r\nLocation: edit?tpid=a b [2Jc d e\r\n"));
}

// ---- Memory held by idle connections -------------------------------------------------------

struct PinningCase {
  std::string name;
  std::string request;
};

void PrintTo(const PinningCase& row, std::ostream* out) {
  *out << row.name;
}

class IdleMemory : public ::testing::TestWithParam<PinningCase> {};

// Connections that made an odd request, once idle, must hold about what connections that made
// a plain one hold, not what the odd request needed.
TEST_P(IdleMemory, DoesNotDependOnTheLastRequest) {
  if (kInstrumented) GTEST_SKIP() << "sanitizers keep freed memory in quarantine";
  web::keepFreedMemoryReturnable();  // as the site's main does
  constexpr int kConnections = 24;
  TestServer server([](web::App& app) {
    app.get("/p", [](web::Context& ctx) { return ctx.string(200, "ok"); });
  });
  std::vector<std::unique_ptr<HttpConnection>> clients;
  auto connectAndAsk = [&](const std::string& request) {
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<HttpConnection>(server.port()));
      clients.back()->send(request);
      ASSERT_THAT(clients.back()->readAnswer().raw, StartsWith("HTTP/1.1 "));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // each goes idle
  };
  connectAndAsk("GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::size_t plain = residentBytes();
  connectAndAsk(GetParam().request);
  const std::size_t odd = residentBytes();
  // The odd requests once left 4 to 36 MiB per connection behind.
  EXPECT_LT(odd, plain + kConnections * std::size_t{256 * 1024})
      << "resident with plain connections " << plain << ", with the odd ones too " << odd;
}

std::string hugeQuery() {
  std::string request = "GET /nothing?pretty&";
  for (int i = 0; i < 500000; ++i) request += "a&";
  return request + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string manyEmptyFields() {
  std::string request = "GET /p HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 60000; ++i) request += "a:\r\n";
  return request + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(Server, IdleMemory,
                         ::testing::Values(PinningCase{"HalfAMillionQueryPairs", hugeQuery()},
                                           PinningCase{"SixtyThousandEmptyFields",
                                                       manyEmptyFields()}),
                         [](const auto& info) { return info.param.name; });

// Pages of a fixed size, as a list of many labels would be.
class LargePages final : public web::Renderer {
 public:
  explicit LargePages(std::size_t size) : size_(size) {}
  web::Result Render(std::string& out, std::string_view, const std::any&,
                     web::Context&) const override {
    out.append(size_, 'x');
    return std::nullopt;
  }

 private:
  std::size_t size_;
};

// A busy connection keeps the large buffer of its last page, within the budget's quarter for
// kept buffers, and gives it back once idle.
struct KeptBufferCase {
  const char* name;
  std::size_t page;
  std::size_t budget;
  bool kept;
};

void PrintTo(const KeptBufferCase& row, std::ostream* out) {
  *out << row.name;
}

class KeptRenderBuffer : public ::testing::TestWithParam<KeptBufferCase> {};

TEST_P(KeptRenderBuffer, StaysWithABusyConnectionWithinTheBudget) {
  test_support::CapturedLines lines;
  web::App app(web::AppOptions{.name = "kept",
                               .banner = false,
                               .out = lines.sink(),
                               .answerBudgetBytes = GetParam().budget});
  app.setRenderer(std::make_unique<LargePages>(GetParam().page));
  app.get("/list", [](web::Context& ctx) { return ctx.render(200, "list.html", {}); });
  ASSERT_FALSE(app.listen("", 0));
  std::thread serving([&] { app.serve(); });

  {
    test_support::HttpConnection client(app.port());
    for (int i = 0; i < 2; ++i) {
      client.send("GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(client.readAnswer().body.size(), GetParam().page);
    }
    // The connection resets its state after the answer has gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (GetParam().kept) {
      EXPECT_GE(app.answerBudget().held(), GetParam().page);
    } else {
      EXPECT_EQ(app.answerBudget().held(), 0u);
    }
    std::this_thread::sleep_for(web::detail::kIdleAfter + std::chrono::milliseconds(700));
    EXPECT_EQ(app.answerBudget().held(), 0u) << "an idle connection keeps no large buffer";
  }
  app.shutdown();
  serving.join();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, KeptRenderBuffer,
    ::testing::Values(KeptBufferCase{"WithinTheQuarter", 2 << 20, 64 << 20, true},
                      KeptBufferCase{"BeyondTheQuarter", 3 << 20, 8 << 20, false}),
    test_support::ByRowName());

}  // namespace
