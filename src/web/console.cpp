#include "web/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace web {
namespace {

struct StdoutWriter {
  void operator()(std::string_view line) const { writeAll(STDOUT_FILENO, line); }
};

}  // namespace

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

LineSink stdoutSink() {
  return StdoutWriter{};
}

bool writesToStdout(const LineSink& sink) {
  return sink.target<StdoutWriter>() != nullptr;
}

}  // namespace web
