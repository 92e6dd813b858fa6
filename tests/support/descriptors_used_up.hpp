// The process out of descriptors: its soft limit lowered to 256, then every free descriptor
// taken, until the holder releases them and restores the limit. One test per process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace test_support {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    release();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  // Frees one, for a socket of the test's own.
  void releaseOne() {
    ::close(held_.back());
    held_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace test_support
