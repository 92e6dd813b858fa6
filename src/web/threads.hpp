// The connection threads: detached POSIX threads with a chosen stack size, which std::thread
// cannot set. Internal to the framework.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "web/error.hpp"

namespace web::detail {

class ThreadAttributes {
 public:
  // Detached threads with the given stack size.
  explicit ThreadAttributes(std::size_t stackSize);
  ~ThreadAttributes();
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

// Runs `body` on a new detached thread. `body` must not throw.
Result startDetachedThread(const ThreadAttributes& attributes, std::function<void()> body);

}  // namespace web::detail
