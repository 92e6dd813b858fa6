// PLINQO_METRICS_ADDRESS: the forms taken, and a line naming the variable for every other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/options.hpp"

namespace cli {
namespace {

// A lookup that knows the metrics variable alone; any other name reads as unset. The value is
// copied into the lambda, so the lookup does not depend on the argument's lifetime.
SettingLookup only(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == kMetricsAddressVariable) return value;
    return std::nullopt;
  };
}

struct TakenCase {
  const char* value;
  std::string host;
  std::int64_t port;
};

// Covers both ends of the port range, 0 and 65535, and a missing host, which is kept as an empty
// string.
TEST(MetricsAddressTest, TakesHostPortForms) {
  const TakenCase cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464}, {":9464", "", 9464},
      {"[::1]:9464", "::1", 9464},           {"localhost:0", "localhost", 0},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
  };
  for (const auto& row : cases) {
    const auto chosen = chooseMetricsAddress(only(row.value));
    ASSERT_TRUE(std::holds_alternative<std::optional<MetricsAddress>>(chosen)) << row.value;
    const auto& address = std::get<std::optional<MetricsAddress>>(chosen);
    // The result has two layers: an Exit for a bad value, or an optional that is empty when the
    // listener is off. Both are checked before the address is dereferenced.
    ASSERT_TRUE(address.has_value()) << row.value;
    // The third member keeps the text as it was written: "[::1]:9464" has the host ::1, but its
    // brackets remain in that text.
    EXPECT_EQ(*address, (MetricsAddress{row.host, row.port, row.value}));
  }
}

TEST(MetricsAddressTest, UnsetOrEmptyLeavesTheListenerOff) {
  // The first element holds no string at all, the second an empty one; both must switch the
  // listener off.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto chosen = chooseMetricsAddress(only(value));
    ASSERT_TRUE(std::holds_alternative<std::optional<MetricsAddress>>(chosen));
    EXPECT_FALSE(std::get<std::optional<MetricsAddress>>(chosen).has_value());
  }
}

struct BadCase {
  const char* name;
  std::string value;
  const char* reason;
};

TEST(MetricsAddressTest, ABadValueEndsTheStartWithALineNamingTheVariable) {
  const BadCase cases[] = {
      {"no port", "127.0.0.1", "缺少端口"},
      {"port only, no colon", "9464", "缺少端口"},
      {"empty port", "127.0.0.1:", "端口须为 0 到 65535 之间的十进制数"},
      {"port out of range", "127.0.0.1:65536", "端口须为 0 到 65535 之间的十进制数"},
      {"negative port", "127.0.0.1:-1", "端口须为 0 到 65535 之间的十进制数"},
      {"port not decimal", "127.0.0.1:0x10", "端口须为 0 到 65535 之间的十进制数"},
      {"port name", "127.0.0.1:http", "端口须为 0 到 65535 之间的十进制数"},
      {"IPv6 without brackets", "::1:9464", "IPv6 地址须写在方括号中，例如 [::1]:9464"},
      {"bracket not closed", "[::1:9464", "IPv6 地址的方括号不完整"},
      {"empty brackets", "[]:9464", "IPv6 地址的方括号不完整"},
      {"name in brackets", "[localhost]:9464", "方括号中不是 IPv6 地址"},
      {"URL", "http://127.0.0.1:9464", "主机名含有不允许的字符"},
      {"path", "127.0.0.1/x:9464", "主机名含有不允许的字符"},
      {"space", "local host:9464", "主机名含有不允许的字符"},
  };
  for (const auto& row : cases) {
    const auto chosen = chooseMetricsAddress(only(row.value));
    ASSERT_TRUE(std::holds_alternative<Exit>(chosen)) << row.name;
    const Exit& exit = std::get<Exit>(chosen);
    EXPECT_EQ(exit.status, 1) << row.name;
    EXPECT_EQ(exit.stderrText, "环境变量 PLINQO_METRICS_ADDRESS 的值 \"" + row.value + "\" 无效：" +
                                   row.reason + "；应为 主机:端口，例如 127.0.0.1:9464\n")
        << row.name;
  }
}

TEST(MetricsAddressTest, ControlCharactersAreQuotedInTheMessage) {
  const auto chosen = chooseMetricsAddress(only(std::string("a\nb")));
  ASSERT_TRUE(std::holds_alternative<Exit>(chosen));
  // A raw line break would split the one-line message. The three characters a, newline, b must
  // appear as a, backslash, n, b between quotes.
  EXPECT_THAT(std::get<Exit>(chosen).stderrText, ::testing::HasSubstr("\"a\\nb\""));
}

}  // namespace
}  // namespace cli
