// A child process with its standard output and error captured, killed and reaped when the
// owner goes away so that no test leaves a server running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// A guard against a hung child: generous, so it never decides a passing run.
inline constexpr std::chrono::seconds kHangLimit{120};

struct Finished {
  int exitStatus = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `path` with argv[0] = path, the given arguments and exactly the given environment;
  // standard input is /dev/null. Throws std::system_error when it cannot be started.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& environment);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Reads until standard output holds `marker` followed by a line feed; returns the output read
  // so far. Throws std::runtime_error when the child closes its output first or hangs.
  std::string readOutputThroughLine(std::string_view marker);
  pid_t pid() const { return pid_; }
  // Closes this end of the child's standard output: its next writes there fail (EPIPE).
  void closeOutput() { outPipe_.reset(); }
  // Waits for the child to end on its own and returns all of its output.
  Finished waitForExit();
  // Kills the child and returns all of its output.
  Finished kill();

 private:
  // Reads whatever is ready on either pipe; false when both have reached end of file.
  bool pump();
  Finished reap();

  pid_t pid_ = -1;
  UniqueFd outPipe_;
  UniqueFd errPipe_;
  std::string out_;
  std::string err_;
};

// The program `name` of this build (in PLINQO_BUILD_DIR, which ctest sets).
std::string builtProgram(std::string_view name);

// The current environment without the given names, then `extra` ("NAME=value") added.
std::vector<std::string> environmentWithout(const std::vector<std::string>& names,
                                            const std::vector<std::string>& extra = {});

// A TCP listener on 0.0.0.0 at a port chosen by the system, holding that port busy.
class BusyPort {
 public:
  BusyPort();
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
