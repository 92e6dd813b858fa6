// PLINQO_LISTEN_ADDRESS and PLINQO_DESCRIPTOR_LIMIT: the forms taken, a line naming the
// variable for every other, and the built executable with them: an instance on loopback is
// reached there and on no other address of the machine, and the descriptor limit is the
// process's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "support/child_process.hpp"

namespace cli {
namespace {

using test_support::ChildProcess;
using test_support::environmentWithout;
using test_support::Finished;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the process environment. The returned lookup answers one name with `value` and
// reports every other name as unset, so a function that asked for the wrong variable would fail
// the tests. `value` is copied into the lambda, but `variable` is only a view, so the text behind
// it must outlive the lookup.
SettingLookup setting(std::string_view variable, std::optional<std::string> value) {
  return [variable, value](std::string_view name) -> std::optional<std::string> {
    if (name == variable) return value;
    return std::nullopt;
  };
}

// Unset and empty both come back as the empty host. Brackets are stripped, so [::1] gives ::1,
// while the zone in fe80::1%lo stays part of the host.
TEST(ListenAddressTest, TakesAnAddressOrAHostNameAndEveryAddressWhenUnset) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},         {"", ""},
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},
      {"[::1]", "::1"},           {"0.0.0.0", "0.0.0.0"},
      {"localhost", "localhost"}, {"fe80::1%lo", "fe80::1%lo"},
  };
  for (const auto& [value, host] : cases) {
    const auto chosen = chooseListenAddress(setting(kListenAddressVariable, value));
    // The assertion leaves the test before std::get could throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<std::string>(chosen)) << value.value_or("(unset)");
    EXPECT_EQ(std::get<std::string>(chosen), host);
  }
}

TEST(ListenAddressTest, ABadValueEndsTheStartWithALineNamingTheVariable) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8001", "不是 IPv6 地址（端口须由 -p 指定）"},
      {"[::1]:8001", "IPv6 地址的方括号不完整"},
      {"[::1", "IPv6 地址的方括号不完整"},
      {"[localhost]", "不是 IPv6 地址（端口须由 -p 指定）"},
      {"http://host", "不是 IPv6 地址（端口须由 -p 指定）"},
      {"a b", "主机名含有不允许的字符"},
  };
  for (const auto& [value, reason] : cases) {
    const auto chosen = chooseListenAddress(setting(kListenAddressVariable, value));
    ASSERT_TRUE(std::holds_alternative<Exit>(chosen)) << value;
    // The whole Exit is compared, so the status, the quoted value, the reason and the final
    // newline are all fixed. The outer parentheses keep the commas inside the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(std::get<Exit>(chosen),
              (Exit{1, "环境变量 PLINQO_LISTEN_ADDRESS 的值 \"" + value + "\" 无效：" + reason +
                           "；应为 IP 地址或主机名（端口由 -p 指定），例如 127.0.0.1\n"}));
  }
}

// Unset and empty both give nullopt, meaning no limit was asked for; 64 itself is still accepted.
TEST(DescriptorLimitTest, TakesADecimalNumberFromSixtyFourUp) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> taken[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"64", 64}, {"16384", 16384}};
  for (const auto& [value, limit] : taken) {
    const auto chosen = chooseDescriptorLimit(setting(kDescriptorLimitVariable, value));
    ASSERT_TRUE(std::holds_alternative<std::optional<std::uint64_t>>(chosen));
    EXPECT_EQ(std::get<std::optional<std::uint64_t>>(chosen), limit);
  }
  // 63 is one below the minimum. 16k and 0x4000 are not plain decimals, and the space in " 100" is
  // not skipped although 100 would be in range. 9999999999 is well formed and above 64, so its
  // refusal shows that there is an upper bound too, reported with the same message.
  for (const std::string value : {"63", "0", "-1", "16k", "0x4000", " 100", "9999999999"}) {
    const auto chosen = chooseDescriptorLimit(setting(kDescriptorLimitVariable, value));
    ASSERT_TRUE(std::holds_alternative<Exit>(chosen)) << value;
    EXPECT_EQ(std::get<Exit>(chosen),
              (Exit{1, "环境变量 PLINQO_DESCRIPTOR_LIMIT 的值 \"" + value +
                           "\" 无效：须为不小于 64 的十进制整数；例如 16384\n"}));
  }
}

// ---- The built executable ------------------------------------------------------------------

const std::vector<std::string> kSettingNames = {"PLINQO_PUBLIC_HOST",    "PLINQO_DEMO_UID",
                                                "PLINQO_DEMO_PASS",      "PLINQO_METRICS_ADDRESS",
                                                "PLINQO_LISTEN_ADDRESS", "PLINQO_DESCRIPTOR_LIMIT"};
constexpr std::string_view kSiteStarted = "⇨ http server started on ";

// The site on premises (nothing is asked of the service at start) at a port of the system's
// choosing, with the given settings.
std::unique_ptr<ChildProcess> startSite(const std::vector<std::string>& settings) {
  // Port 0 lets the loopback test run two instances at once without their ports clashing. The
  // caller owns the returned process object.
  return std::make_unique<ChildProcess>(test_support::builtProgram("plinqo-demo"),
                                        std::vector<std::string>{"-p", "0", "-ip", "127.0.0.1"},
                                        environmentWithout(kSettingNames, settings));
}

// The address of the start-up line, "127.0.0.1:PORT" or "[::]:PORT".
std::string startedOn(ChildProcess& site) {
  const std::string out = site.readOutputThroughLine(kSiteStarted);
  const std::size_t at = out.find(kSiteStarted) + kSiteStarted.size();
  return out.substr(at, out.find('\n', at) - at);
}

std::uint16_t portOf(const std::string& address) {
  // The last colon is the one before the port, also for IPv6: in "[::]:8000" rfind passes over the
  // colons inside the brackets and leaves 8000.
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// 0 when a connection to host:port is made, else the errno of the failure.
int connectError(const std::string& host, std::uint16_t port) {
  // Storage large and aligned enough for either family. v4 and v6 view the same bytes, and the
  // zeroing leaves fields not set below, such as the IPv6 scope, at 0.
  sockaddr_storage address{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  // inet_pton returns 1 only for a well-formed address of the given family, so each family is
  // tried in turn. Names are not resolved: "localhost" would end as EINVAL.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    return EINVAL;
  }
  test_support::UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return 0;
  // The return value is taken from errno before `socket` is destroyed, so nothing its destructor
  // does can change the result.
  return errno;
}

// Addresses of this machine other than 127.0.0.1 that a client can connect to: 127.0.0.2
// always (Linux hands all of 127.0.0.0/8 to the loopback interface, so a listener on every
// address answers there too), and the machine's own non-loopback addresses where it has any
// (link-local IPv6 ones left out: they need a zone).
std::vector<std::string> otherAddresses() {
  std::vector<std::string> found = {"127.0.0.2"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  // One freeifaddrs call on the head releases the whole list, so the head is owned here and the
  // loop walks it with plain pointers.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before sa_family
    // is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    } else {
      // Entries of other families, such as the AF_PACKET ones Linux lists, hold no IP address to
      // connect to.
      continue;
    }
    found.emplace_back(text);
  }
  return found;
}

TEST(ListenAddressTest, AnInstanceOnLoopbackIsReachedThereAndOnNoOtherAddress) {
  const std::vector<std::string> others = otherAddresses();
  // The set depends on the machine, so the log records what this run covered.
  std::cout << "other addresses tried: " << testing::PrintToString(others) << "\n";

  const auto onLoopback = startSite({"PLINQO_LISTEN_ADDRESS=127.0.0.1"});
  const std::string address = startedOn(*onLoopback);
  EXPECT_THAT(address, StartsWith("127.0.0.1:"));
  const std::uint16_t port = portOf(address);
  EXPECT_EQ(connectError("127.0.0.1", port), 0);
  for (const std::string& other : others) {
    // The exact errno matters: a refusal means the address was reached and nothing listens on that
    // port, while a timeout or an unreachable network would say nothing about the listener.
    EXPECT_EQ(connectError(other, port), ECONNREFUSED) << other;
  }

  // Unset: every address, so the same connections are made.
  const auto everywhere = startSite({});
  // This second instance is the control: it shows that the same addresses do accept connections
  // when the setting is absent, so the refusals above come from the setting.
  const std::string anyAddress = startedOn(*everywhere);
  for (const std::string& other : others) {
    EXPECT_EQ(connectError(other, portOf(anyAddress)), 0) << other << " " << anyAddress;
  }
}

TEST(ListenAddressTest, AnAddressThatCannotBeListenedOnEndsTheStartNamingTheVariable) {
  const test_support::BusyPort busy;  // on every address, so on loopback too
  const std::string port = std::to_string(busy.port());
  // Started directly because startSite always passes port 0, and this test needs the port that
  // `busy` holds until the end of the scope.
  ChildProcess site(test_support::builtProgram("plinqo-demo"), {"-p", port, "-ip", "127.0.0.1"},
                    environmentWithout(kSettingNames, {"PLINQO_LISTEN_ADDRESS=127.0.0.1"}));
  const Finished finished = site.waitForExit();
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_EQ(finished.err, "环境变量 PLINQO_LISTEN_ADDRESS=127.0.0.1：listen tcp 127.0.0.1:" + port +
                              ": bind: Address already in use\n");
  // The general failure notice goes to standard output, while the cause goes to standard error.
  EXPECT_THAT(finished.out, HasSubstr("服务器启动失败\n"));
}

// The soft limit of open files in /proc/PID/limits.
std::string softDescriptorLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // A row is the name, then the soft limit, the hard limit and the unit, separated by spaces.
    // With the name cut off, the first field is the soft limit; it stays text because it can also
    // read "unlimited".
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft;
    fields >> soft;
    return soft;
  }
  // Reached when the file cannot be opened or has no such row; the empty text then fails the
  // comparison with "300".
  return "";
}

TEST(DescriptorLimitTest, IsTheProcesssOwnAndOneAboveTheHardLimitEndsTheStart) {
  const auto site = startSite({"PLINQO_DESCRIPTOR_LIMIT=300"});
  // Waiting for the start-up line holds the check back until the site has started; the address
  // itself is not needed.
  startedOn(*site);
  EXPECT_EQ(softDescriptorLimit(site->pid()), "300");

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // RLIM_INFINITY is the largest rlim_t, so adding 1 would wrap to 0 instead of going beyond the
  // limit. The check on 300 has already run by now.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= 999999999) {
    GTEST_SKIP() << "no hard limit of open files to go beyond";
  }
  // Child processes inherit the hard limit, so one above the value read here is above the child's
  // too: with 4096 the setting becomes 4097.
  const std::string above = std::to_string(limit.rlim_max + 1);
  ChildProcess refused(test_support::builtProgram("plinqo-demo"), {"-p", "0", "-ip", "127.0.0.1"},
                       environmentWithout(kSettingNames, {"PLINQO_DESCRIPTOR_LIMIT=" + above}));
  const Finished finished = refused.waitForExit();
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_EQ(finished.err, "环境变量 PLINQO_DESCRIPTOR_LIMIT=" + above + "：无法设置：超过硬限制 " +
                              std::to_string(limit.rlim_max) + "\n");
}

}  // namespace
}  // namespace cli
