// The built emulator run as a child process, as users and the site's tests run it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace test_support {

class EmulatorProcess {
 public:
  // Starts the emulator on a free loopback port with these further arguments and waits for its
  // start-up line. Throws std::runtime_error when it does not start.
  explicit EmulatorProcess(const std::vector<std::string>& args);

  // "http://127.0.0.1:PORT" or "https://...", as the start-up line gives it.
  const std::string& baseUrl() const { return baseUrl_; }
  std::string port() const { return baseUrl_.substr(baseUrl_.rfind(':') + 1); }

  // Reads the request log up to a line holding `fragment`; returns the whole log read so far.
  std::string awaitLogLine(std::string_view fragment);

  Finished stop() { return child_->kill(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string baseUrl_;
};

}  // namespace test_support
