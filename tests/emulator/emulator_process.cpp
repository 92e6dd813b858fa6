/*
 * Runs the emulator's executable as a child process on a loopback port the system picks, and reads
 * its base URL from the line it prints once it listens.
 */
#include "emulator/emulator_process.hpp"

#include <cstdlib>
#include <stdexcept>

namespace emulator::testing_support {

namespace {
constexpr std::string_view kListeningOn = "plinqo-emulator listening on ";
}

std::string emulatorExecutable() {
  // Without the variable the executable is looked for in the current directory.
  const char* buildDir = std::getenv("PLINQO_BUILD_DIR");
  return std::string(buildDir != nullptr ? buildDir : ".") + "/plinqo-emulator";
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--host", "127.0.0.1", "--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  child_ = std::make_unique<test_support::ChildProcess>(emulatorExecutable(), all,
                                                        test_support::environmentWithout({}));
  // Waits for the startup line; the URL is what follows the prefix, up to the end of that line.
  const std::string output = child_->readOutputThroughLine(kListeningOn);
  const std::size_t start = output.find(kListeningOn) + kListeningOn.size();
  baseUrl_ = output.substr(start, output.find('\n', start) - start);
}

std::string EmulatorProcess::awaitLogLine(std::string_view fragment) {
  return child_->readOutputThroughLine(fragment);
}

}  // namespace emulator::testing_support
