/*
 * Runs programs for tests and collects what they print, with helpers for program paths,
 * environments and a port held busy. The constructor spawns the child with both output streams on
 * pipes; pump then moves arriving bytes into out_ and err_, and readOutputThroughLine, waitForExit
 * and kill loop over it. The last two end in reap, which collects the status, moves the text out
 * and sets pid_ to -1, so a ChildProcess yields its result once. Reading both pipes together keeps
 * the child from blocking on a full one.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace test_support {
namespace {

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Posix spawn's attribute objects, released on every path.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (int error = posix_spawn_file_actions_init(&actions_); error != 0) {
      throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
    }
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

Pipe makePipe() {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) throwErrno("pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The pointers refer into the strings themselves, so the vector must outlive them unchanged. Two
// strings give three entries, the last being the null that ends argv and envp.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
  Pipe out = makePipe();
  Pipe err = makePipe();
  SpawnFileActions actions;
  // dup2 clears close-on-exec on the copies; every other descriptor of ours stays behind.
  for (const int error :
       {posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        posix_spawn_file_actions_adddup2(actions.get(), out.writeEnd.get(), STDOUT_FILENO),
        posix_spawn_file_actions_adddup2(actions.get(), err.writeEnd.get(), STDERR_FILENO)}) {
    if (error != 0) throw std::system_error(error, std::generic_category(), "file actions");
  }

  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = environment;
  const std::vector<char*> argv = pointersTo(argvStrings);
  const std::vector<char*> envp = pointersTo(envStrings);
  if (int error =
          posix_spawn(&pid_, path.c_str(), actions.get(), nullptr, argv.data(), envp.data());
      error != 0) {
    pid_ = -1;
    throw std::system_error(error, std::generic_category(), "posix_spawn " + path);
  }
  // Only the read ends are kept. Our write ends close when this constructor returns; were they
  // left open, the pipes would never reach end of file.
  outPipe_ = std::move(out.readEnd);
  errPipe_ = std::move(err.readEnd);
}

ChildProcess::~ChildProcess() {
  // After reap pid_ is -1, so a process id that the system may have reused is not signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::pump() {
  std::array<pollfd, 2> entries{pollfd{.fd = outPipe_.get(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = errPipe_.get(), .events = POLLIN, .revents = 0}};
  // poll skips negative descriptors, so with both pipes closed it would just sit out the whole
  // limit.
  if (outPipe_.get() < 0 && errPipe_.get() < 0) return false;
  // The limit of 120 s, passed as 120000 ms, starts anew on each call: it bounds a silence, not
  // the child's whole run.
  const int ready = ::poll(entries.data(), entries.size(),
                           static_cast<int>(std::chrono::milliseconds(kHangLimit).count()));
  if (ready < 0) {
    if (errno == EINTR) return true;
    throwErrno("poll");
  }
  if (ready == 0) throw std::runtime_error("child hung; output so far:\n" + out_ + "\n" + err_);

  const auto drain = [](pollfd& entry, UniqueFd& pipe, std::string& into) {
    // Tests for any event, not just POLLIN, because a closed write end may report only POLLHUP;
    // the read then returns 0 and the pipe is closed.
    if (entry.fd < 0 || entry.revents == 0) return;
    std::array<char, 4096> buffer{};
    const ssize_t count = ::read(pipe.get(), buffer.data(), buffer.size());
    if (count > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      pipe.reset();
    }
  };
  drain(entries[0], outPipe_, out_);
  drain(entries[1], errPipe_, err_);
  return outPipe_.get() >= 0 || errPipe_.get() >= 0;
}

std::string ChildProcess::readOutputThroughLine(std::string_view marker) {
  for (;;) {
    if (const std::size_t at = out_.find(marker); at != std::string::npos) {
      // The line feed is sought after the marker, so a line that has arrived only in part keeps
      // the loop reading.
      if (out_.find('\n', at + marker.size()) != std::string::npos) return out_;
    }
    if (outPipe_.get() < 0) {
      throw std::runtime_error("output ended without \"" + std::string(marker) + "\"; stdout:\n" +
                               out_ + "\nstderr:\n" + err_);
    }
    pump();
  }
}

Finished ChildProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throwErrno("waitpid");
  }
  pid_ = -1;
  Finished finished;
  finished.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  finished.out = std::move(out_);
  finished.err = std::move(err_);
  return finished;
}

Finished ChildProcess::waitForExit() {
  // Reads to end of file before waiting: a child stuck writing to a full pipe would never exit.
  while (pump()) {
  }
  return reap();
}

Finished ChildProcess::kill() {
  ::kill(pid_, SIGKILL);
  // Output written before the kill is still in the pipes and is read here.
  while (pump()) {
  }
  return reap();
}

std::string builtProgram(std::string_view name) {
  const char* buildDir = std::getenv("PLINQO_BUILD_DIR");
  return std::string(buildDir != nullptr ? buildDir : ".") + "/" + std::string(name);
}

std::vector<std::string> environmentWithout(const std::vector<std::string>& names,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    const std::string_view name = variable.substr(0, variable.find('='));
    // Compares whole names, so removing "PATH" keeps "PATH_X=1".
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      result.emplace_back(variable);
    }
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

BusyPort::BusyPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (socket_.get() < 0) throwErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still zero from the initialisation, so the system picks a free one, which
  // getsockname then reports.
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throwErrno("bind");
  }
  if (::listen(socket_.get(), 1) != 0) throwErrno("listen");
  socklen_t size = sizeof address;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throwErrno("getsockname");
  }
  port_ = ntohs(address.sin_port);
}

}  // namespace test_support
