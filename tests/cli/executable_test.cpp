// The built executable, run as an operator runs it: exit statuses, standard output and error,
// and the site answering on the port it reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/http_exchange.hpp"
#include "text/ascii.hpp"

namespace cli {
namespace {

using test_support::Answer;
using test_support::BusyPort;
using test_support::ChildProcess;
using test_support::environmentWithout;
using test_support::exchange;
using test_support::Finished;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Compared byte for byte, including the leading newline, which must be the very first output.
constexpr std::string_view kNote =
    "\n使用普林克官网作为标签编辑服务器\n使用PlinqoCenter请用-ip设置IP地址\n";
constexpr std::string_view kStartedPrefix = "⇨ http server started on ";
// An unmistakable value, so that finding it in any output can only mean the password was printed.
constexpr std::string_view kSecretPassword = "pass-never-shown-4711";

const std::vector<std::string> kSettingNames = {"PLINQO_PUBLIC_HOST", "PLINQO_DEMO_UID",
                                                "PLINQO_DEMO_PASS"};

// Falls back to the current directory when PLINQO_BUILD_DIR is not set.
std::string executablePath() {
  const char* buildDir = std::getenv("PLINQO_BUILD_DIR");
  return std::string(buildDir != nullptr ? buildDir : ".") + "/plinqo-demo";
}

// The usage names the program as it was started, so tests pass the same path they ran.
std::string usageFor(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -ip string\n"
         "    \tPlinqoCenter的安装IP地址\n"
         "  -p int\n"
         "    \tWEB端口 (default 8000)\n";
}

// A loopback port that refuses connections for as long as the tests run.
std::uint16_t refusingPort() {
  // Static, so the port is reserved at the first call and stays the same for each later one.
  static const test_support::RefusingPort refusing;
  return refusing.port();
}

// The public deployment, pointed at a loopback port where nothing listens: start-up sends
// nothing to the service.
std::vector<std::string> publicEnvironment() {
  return environmentWithout(
      kSettingNames,
      {"PLINQO_PUBLIC_HOST=http://127.0.0.1:" + std::to_string(refusingPort()),
       "PLINQO_DEMO_UID=demo-user", "PLINQO_DEMO_PASS=" + std::string(kSecretPassword)});
}

std::vector<std::string> environmentWithoutSettings() {
  return environmentWithout(kSettingNames);
}

// The port of the start-up line, which must name the dual-stack listener.
std::uint16_t startedPort(const std::string& output) {
  const std::string prefix = std::string(kStartedPrefix) + "[::]:";
  const std::size_t at = output.find(prefix);
  const std::size_t digits = at == std::string::npos ? at : at + prefix.size();
  // When the prefix is missing the search starts at 0 only to have a valid position; its result is
  // then ignored, because `port` is set to empty.
  const std::size_t end = output.find('\n', digits == std::string::npos ? 0 : digits);
  const std::string port = digits == std::string::npos || end == std::string::npos
                               ? ""
                               : output.substr(digits, end - digits);
  // Checking for digits only, and at most five of them, keeps std::stoul below from throwing.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    // ADD_FAILURE works in a function that returns a value, where the ASSERT macros would not
    // compile.
    ADD_FAILURE() << "no start-up line on [::] in:\n" << output;
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoul(port));
}

// `port` is text because the message repeats the argument as given, even one that is no valid
// port, such as "-1".
std::string failureMessage(std::string_view port) {
  return "服务器启动失败\n请检查端口 " + std::string(port) +
         " 是否被占用， 并使用 -p 参数指定新端口\n";
}

// Help that was asked for is a success, yet its text is expected on standard error, with standard
// output left empty.
TEST(Executable, HelpWritesUsageAndExitsZeroWithoutSettings) {
  ChildProcess child(executablePath(), {"-h"}, environmentWithoutSettings());
  const Finished finished = child.waitForExit();
  EXPECT_EQ(finished.exitStatus, 0);
  EXPECT_EQ(finished.err, usageFor(executablePath()));
  EXPECT_THAT(finished.out, IsEmpty());
}

// Status 2 marks a command line that can't be parsed; the start-up failures tested below give 1.
TEST(Executable, BadPortValueWritesMessageAndUsageAndExitsTwoWithoutSettings) {
  ChildProcess child(executablePath(), {"-p", "abc"}, environmentWithoutSettings());
  const Finished finished = child.waitForExit();
  EXPECT_EQ(finished.exitStatus, 2);
  EXPECT_EQ(finished.err,
            "invalid value \"abc\" for flag -p: parse error\n" + usageFor(executablePath()));
  EXPECT_THAT(finished.out, IsEmpty());
}

TEST(Executable, PublicServiceWithoutHostSettingExitsOneWithOneLine) {
  // A variable that is set but empty must be treated like one that is missing.
  for (const std::string host : {"unset", "empty"}) {
    SCOPED_TRACE(host);
    std::vector<std::string> environment =
        environmentWithout(kSettingNames, {"PLINQO_DEMO_PASS=" + std::string(kSecretPassword)});
    if (host == "empty") environment.push_back("PLINQO_PUBLIC_HOST=");
    ChildProcess child(executablePath(), {"-p", "0"}, environment);
    const Finished finished = child.waitForExit();
    EXPECT_EQ(finished.exitStatus, 1);
    EXPECT_THAT(finished.out, IsEmpty());
    EXPECT_THAT(finished.err, HasSubstr("PLINQO_PUBLIC_HOST"));
    EXPECT_THAT(finished.err, HasSubstr("-ip"));
    EXPECT_THAT(finished.err, Not(HasSubstr(kSecretPassword)));
    // Stops the test when the output is empty; otherwise size() - 1 in the next check would wrap
    // around.
    ASSERT_THAT(finished.err, EndsWith("\n"));
    // The first newline must be the last character, which proves there is exactly one line.
    EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << "one line";
  }
}

TEST(Executable, PublicServicePrintsNoteBeforeServerLinesAndServes) {
  // Port 0 lets the system choose a free port, so test runs don't collide; the real one is read
  // from the start-up line.
  ChildProcess child(executablePath(), {"-p", "0"}, publicEnvironment());
  const std::string output = child.readOutputThroughLine(kStartedPrefix);
  EXPECT_THAT(output, StartsWith(kNote));
  const std::uint16_t port = startedPort(output);
  // Ends the test here, since without a port there is no server to send the request to.
  ASSERT_NE(port, 0);

  const Answer answer =
      exchange(port, "GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.statusLine(), "HTTP/1.1 404 Not Found");
  // Counts the fields whatever their case, because a lookup by name alone would not reveal a
  // duplicate header.
  EXPECT_EQ(std::ranges::count_if(answer.headers,
                                  [](const auto& field) {
                                    return text::equalsIgnoringCase(field.first, "Content-Type");
                                  }),
            1);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, "{\"message\":\"Not Found\"}\n");

  // The server runs until it is stopped. The password is searched for only afterwards, so output
  // written while serving the request is covered too.
  const Finished finished = child.kill();
  EXPECT_THAT(finished.out, Not(HasSubstr(kSecretPassword)));
  EXPECT_THAT(finished.err, Not(HasSubstr(kSecretPassword)));
}

TEST(Executable, PlinqoCenterAddressPrintsNoNoteAndNeedsNoSettings) {
  ChildProcess child(executablePath(), {"-ip", "192.168.1.20", "-p", "0"},
                     environmentWithoutSettings());
  const std::string output = child.readOutputThroughLine(kStartedPrefix);
  // The two lines of the note are checked separately, so printing just one of them also fails.
  EXPECT_THAT(output, Not(HasSubstr("使用普林克官网作为标签编辑服务器")));
  EXPECT_THAT(output, Not(HasSubstr("使用PlinqoCenter请用-ip设置IP地址")));
  EXPECT_NE(startedPort(output), 0);
}

TEST(Executable, UnusablePortPrintsFailureMessageAndExitsOne) {
  // Must live through the whole loop, as it keeps the first port occupied.
  const BusyPort busy;
  // One port in use, one just above the largest valid number, 65535, and one below zero. All parse
  // as integers, so they must fail at listening with status 1, not as bad flags with status 2.
  const std::vector<std::string> ports = {std::to_string(busy.port()), "65536", "-1"};
  for (const std::string& port : ports) {
    SCOPED_TRACE("port " + port);
    // The settings are complete here, so the missing host, which also exits with 1, can't be the
    // cause.
    ChildProcess child(executablePath(), {"-p", port}, publicEnvironment());
    const Finished finished = child.waitForExit();
    EXPECT_EQ(finished.exitStatus, 1) << finished.err;
    EXPECT_THAT(finished.out, StartsWith(kNote));
    EXPECT_THAT(finished.out, EndsWith(failureMessage(port)));
    EXPECT_THAT(finished.out, Not(HasSubstr(kStartedPrefix)));
  }
}

}  // namespace
}  // namespace cli
