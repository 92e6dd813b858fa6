#include "emulator/access_log.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include "support/table_rows.hpp"

namespace emulator {
namespace {

struct MaskCase {
  std::string target;
  std::string expected;
};

void PrintTo(const MaskCase& row, std::ostream* out) {
  test_support::printShort(row.target, out);
}

class EmulatorMaskSecretsTest : public testing::TestWithParam<MaskCase> {};

TEST_P(EmulatorMaskSecretsTest, HidesTokenAndPasswordValues) {
  EXPECT_EQ(maskSecrets(GetParam().target), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorMaskSecretsTest,
                         testing::Values(MaskCase{"/api/get-access-token?userid=u&passwd=p%26q",
                                                  "/api/get-access-token?userid=u&passwd=***"},
                                         MaskCase{"/third-edit?subclass=s&tpid=1&token=abc",
                                                  "/third-edit?subclass=s&tpid=1&token=***"},
                                         MaskCase{"/x?tok%65n=abc&token=def&tokens=keep",
                                                  "/x?tok%65n=***&token=***&tokens=keep"},
                                         MaskCase{"/x?token=", "/x?token=***"},
                                         MaskCase{"/x?a=1&&b=2", "/x?a=1&&b=2"},
                                         MaskCase{"/utils/thumb?id=1", "/utils/thumb?id=1"},
                                         MaskCase{"/no-query", "/no-query"}),
                         test_support::ByPrintedRow{});

TEST(EmulatorRequestLine, IsOneJsonObjectWithTheMaskedUri) {
  const std::string line =
      formatRequestLine(RequestRecord{.time = std::chrono::system_clock::now(),
                                      .remoteIp = "127.0.0.1",
                                      .method = "GET",
                                      .target = "/api/get-label-list?token=secret&subclass=%22",
                                      .status = 200,
                                      .latency = std::chrono::microseconds(1500),
                                      .bytesOut = 42});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find("secret"), std::string::npos);
  const auto object = boost::json::parse(line).as_object();
  EXPECT_EQ(object.at("uri"), "/api/get-label-list?token=***&subclass=%22");
  EXPECT_EQ(object.at("status"), 200);
  EXPECT_EQ(object.at("latency_human"), "1.5ms");
  EXPECT_EQ(object.at("bytes_out"), 42);
  EXPECT_EQ(object.at("method"), "GET");
  EXPECT_FALSE(object.contains("fault"));
}

TEST(EmulatorRequestLine, NamesTheFaultsThatShapedTheAnswer) {
  const std::string line = formatRequestLine(RequestRecord{.time = std::chrono::system_clock::now(),
                                                           .method = "GET",
                                                           .target = "/api/new-label?token=t",
                                                           .fault = "delay,close-after-acting"});
  const auto object = boost::json::parse(line).as_object();
  EXPECT_EQ(object.at("fault"), "delay,close-after-acting");
  EXPECT_EQ(object.at("status"), 0);
}

}  // namespace
}  // namespace emulator
