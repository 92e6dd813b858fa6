#include "console/write.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace console {
namespace {

// Said once: with standard output gone (a pipe whose reader has ended), every later line
// would fail the same way.
void noteStandardOutputGone() {
  static std::atomic_flag noted = ATOMIC_FLAG_INIT;
  if (noted.test_and_set()) return;
  constexpr std::string_view kNote = "标准输出已关闭，此后的输出行将被丢弃\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kNote.data(), kNote.size());
}

}  // namespace

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && fd == STDOUT_FILENO) noteStandardOutputGone();
      return;  // the line is dropped; serving goes on
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace console
