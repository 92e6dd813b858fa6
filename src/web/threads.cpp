/*
 * Starts detached threads by handing each a heap-allocated body through the single pointer that
 * POSIX allows. Nobody can join them, so a caller that must know when the work ends has to arrange
 * that inside the body.
 */
#include "web/threads.hpp"

#include <memory>

#include <fmt/format.h>

#include "web/socket.hpp"

namespace web::detail {

ThreadAttributes::ThreadAttributes(std::size_t stackSize) {
  pthread_attr_init(&attributes_);
  pthread_attr_setstacksize(&attributes_, stackSize);
  pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
}

ThreadAttributes::~ThreadAttributes() {
  pthread_attr_destroy(&attributes_);
}

namespace {

void* runThreadBody(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

Result startDetachedThread(const ThreadAttributes& attributes, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  // pthread_create returns its error instead of setting errno. On failure `owned` still holds the
  // body and frees it.
  if (int error = pthread_create(&thread, attributes.get(), runThreadBody, owned.get());
      error != 0) {
    return Error(fmt::format("pthread_create: {}", errnoText(error)));
  }
  owned.release();  // the thread owns it now
  return std::nullopt;
}

}  // namespace web::detail
