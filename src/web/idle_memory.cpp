#include "web/idle_memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace web::detail {

std::size_t heapBytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

bool releaseIfLarger(std::string& buffer, std::size_t kept) {
  if (buffer.capacity() <= kept) return false;
  std::string().swap(buffer);
  return true;
}

void returnFreedMemory() {
  malloc_trim(0);
}

ThreadStack::ThreadStack() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
    low_ = reinterpret_cast<std::uintptr_t>(low);
    high_ = low_ + size;
  }
  pthread_attr_destroy(&attributes);
}

void ThreadStack::releaseBelow(const void* frame) const {
  auto at = reinterpret_cast<std::uintptr_t>(frame);
  if (at <= low_ + kStackMargin || at > high_) return;
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uintptr_t bottom = (low_ + page - 1) & ~(page - 1);
  std::uintptr_t top = (at - kStackMargin) & ~(page - 1);
  if (top > bottom) madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) munmap(data_, size_);
}

bool PageBuffer::resize(std::size_t size) {
  void* moved = data_ == nullptr ? mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return false;
  data_ = static_cast<char*>(moved);
  size_ = size;
  return true;
}

void PageBuffer::dropPages() {
  if (data_ != nullptr) madvise(data_, size_, MADV_DONTNEED);
}

}  // namespace web::detail

namespace web {

// Connection threads allocate from malloc's per-thread arenas, and by default malloc raises its
// mmap threshold to the largest block freed so far (up to 32 MiB). After one huge request, the
// blocks it needed then live in an arena whose top is never handed back, so an idle connection
// would pin what its largest request needed. A fixed threshold keeps large blocks in mappings
// of their own, returned to the system as soon as they are freed (the test of idle memory after
// odd requests fails with the default).
void keepFreedMemoryReturnable() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

}  // namespace web
