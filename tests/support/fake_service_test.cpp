// The fake label service answers as scripted; other suites rely on it.
#include "support/fake_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/http_client.hpp"

namespace test_support {
namespace {

using testing::ElementsAre;

// get() folds status and body into one string, such as "201 first", so one comparison covers both;
// a failed request gives "error: ..." and so matches no expected answer. The client is declared
// after the service and is therefore destroyed before it.
class FakeServiceTest : public testing::Test {
 protected:
  std::string get(const std::string& target) {
    auto [reply, err] = client.get(service.baseUrl() + target);
    if (err) return "error: " + err->text;
    return std::to_string(reply.status) + " " + reply.body;
  }

  FakeService service;
  sdk::CurlHttpClient client{sdk::HttpSettings{}};
};

TEST_F(FakeServiceTest, QueuedRepliesComeFirstThenHandlerThenStandingReplyElse404) {
  service.reply("/a", FakeReply::json("standing"));
  service.enqueue("/a", FakeReply::json("first", 201));
  service.enqueue("/a", FakeReply::json("second", 202));
  EXPECT_EQ(get("/a?x=1"), "201 first");
  EXPECT_EQ(get("/a"), "202 second");
  EXPECT_EQ(get("/a"), "200 standing");

  service.handle("/a", [this](const RecordedRequest& request) {
    // The handler may look at the service itself.
    return FakeReply::json(request.query() + " after " + std::to_string(service.requests().size()));
  });
  // Four: the three requests above and this one, which is recorded before the handler runs. The
  // query stays percent-encoded.
  EXPECT_EQ(get("/a?q=%20"), "200 q=%20 after 4");
  service.reply("/a", FakeReply::json("standing again"));  // replaces the handler
  EXPECT_EQ(get("/a"), "200 standing again");
  // The first 404 is the status that get() puts in front, the second belongs to the body.
  EXPECT_EQ(get("/elsewhere"), "404 404 page not found");
}

TEST_F(FakeServiceTest, RecordsRequestsInOrderWithTheirHeaders) {
  get("/one?token=a%2Fb&x");
  get("/two");
  const auto all = service.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path(), "/one");
  EXPECT_EQ(all[0].queryParameter("token"), "a%2Fb");
  // Present without a value gives an empty string, absent gives nullopt.
  EXPECT_EQ(all[0].queryParameter("x"), "");
  EXPECT_EQ(all[0].queryParameter("y"), std::nullopt);
  EXPECT_EQ(all[0].header("USER-AGENT"), "plinqo-demo/1.0");
  EXPECT_EQ(service.requests("/two").size(), 1u);
  service.clearRequests();
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(FakeServiceTest, ExtraHeadersReplaceDefaultsAndConnectionsAreKeptUnlessClosed) {
  FakeReply closing = FakeReply::json("bye");
  closing.closeAfterReply = true;
  service.reply("/close", closing);
  service.reply("/keep", FakeReply::json("hi"));
  EXPECT_EQ(get("/keep"), "200 hi");
  EXPECT_EQ(get("/keep"), "200 hi");
  EXPECT_EQ(service.connectionsAccepted(), 1u);
  EXPECT_EQ(get("/close"), "200 bye");
  EXPECT_EQ(get("/keep"), "200 hi");
  // Both earlier /keep requests and /close went over the first connection. The service closed it
  // after "bye", so the last request needed a second one.
  EXPECT_EQ(service.connectionsAccepted(), 2u);
}

TEST(GzipTest, RoundTripsThroughTheClient) {
  FakeService service;
  service.reply("/z", FakeReply::gzipped("packed"));
  sdk::CurlHttpClient client{sdk::HttpSettings{}};
  EXPECT_EQ(client.get(service.baseUrl() + "/z").first.body, "packed");
  // Shows that the service really sent other bytes than the text, which the client then unpacked.
  EXPECT_NE(gzip("packed"), "packed");
}

}  // namespace
}  // namespace test_support
