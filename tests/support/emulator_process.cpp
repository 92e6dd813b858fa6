/*
 * Runs the emulator as a child process and takes its base URL from the line it announces on
 * standard output, so construction returns only once that line is complete.
 */
#include "support/emulator_process.hpp"

#include <stdexcept>

namespace test_support {

namespace {
constexpr std::string_view kListeningOn = "plinqo-emulator listening on ";
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--host", "127.0.0.1", "--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  child_ =
      std::make_unique<ChildProcess>(builtProgram("plinqo-emulator"), all, environmentWithout({}));
  const std::string output = child_->readOutputThroughLine(kListeningOn);
  // The line feed is sure to be there, so the URL is the text between marker and line end.
  const std::size_t start = output.find(kListeningOn) + kListeningOn.size();
  baseUrl_ = output.substr(start, output.find('\n', start) - start);
}

std::string EmulatorProcess::awaitLogLine(std::string_view fragment) {
  return child_->readOutputThroughLine(fragment);
}

}  // namespace test_support
