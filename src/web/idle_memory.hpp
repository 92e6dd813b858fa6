// What a connection gives back between requests and while it waits for the next one. The
// server runs a thread per connection and never times a connection out, so thousands of idle
// keep-alive connections must each cost little: bench/idle_connections.sh holds 10,000 of them
// within the 150 MB target (bench/RESULTS.md, figure 3), and the idle-memory tests of
// tests/web/hardening_test.cpp check that what one odd request grew does not stay behind.
//
// Every size here is the line between "kept for the next request" and "given back": kept
// buffers save allocations on ordinary traffic, so the lines sit well above ordinary requests.
//
// Internal to the framework, except keepFreedMemoryReturnable, which programs call from main.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace web::detail {

// Connection threads run short call chains (a handler, a client request, a stack dump), so a
// small stack keeps thousands of idle keep-alive connections cheap. Instrumented builds have
// far larger frames (g++ says so by macro, clang by __has_feature).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLINQO_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(PLINQO_INSTRUMENTED)
inline constexpr std::size_t kConnectionStackSize = 1 << 20;
#else
inline constexpr std::size_t kConnectionStackSize = 256 * 1024;
#endif

// A keep-alive connection whose next request has not come within this time counts as idle and
// gives back its read buffer, its request state and the stack pages its last request touched.
inline constexpr std::chrono::milliseconds kIdleAfter{1000};

// The read buffer starts at this size and shrinks back to it once idle.
inline constexpr std::size_t kInitialReadBuffer = 4096;
// Past these, what one large request grew is given back after its answer.
inline constexpr std::size_t kKeptReadBuffer = 64 * 1024;
inline constexpr std::size_t kKeptHeaderBytes = 64 * 1024;  // the stored request head
inline constexpr std::size_t kKeptAnswerBuffer = 1 << 20;   // the serialised answer head
// A larger rendered page's buffer stays only while the answer budget lets a busy connection
// keep it (AnswerBudget::tryKeep), and goes once the connection is idle.
inline constexpr std::size_t kKeptTextBuffer = 1 << 20;  // rendered page, console line
// A rendered page this large was made from a long list; the records it was made from are handed
// back to the system as soon as they are freed (returnFreedMemory), not when the connection
// goes idle, which a reader that never reads would put off for ever. 10,000 labels make a
// 4.7 MB page.
inline constexpr std::size_t kReturnAfterPage = 4 << 20;
// Name/value lists (query, answer headers) count what they hold by capacity: half a million
// empty pairs take 32 MiB of vector and none of string.
inline constexpr std::size_t kKeptPairBytes = 64 * 1024;

// The bytes a string holds on the heap, whatever it holds now.
std::size_t heapBytes(const std::string& text);

// A vector of string pairs by what it holds: its slots and each string's heap bytes.
template <typename Pairs>
std::size_t heldBytes(const Pairs& pairs) {
  std::size_t held = pairs.capacity() * sizeof(typename Pairs::value_type);
  for (const auto& [name, value] : pairs) held += heapBytes(name) + heapBytes(value);
  return held;
}

// Each gives the buffer back when it holds more than the line; true when it did.
bool releaseIfLarger(std::string& buffer, std::size_t kept);
template <typename Pairs>
bool releaseIfLarger(Pairs& pairs, std::size_t kept) {
  if (heldBytes(pairs) <= kept) return false;
  Pairs().swap(pairs);
  return true;
}

// Memory freed after a large request stays resident in malloc's arenas; this hands it back.
// Costly, so a connection calls it once when it goes idle after a large request, not after
// every request.
void returnFreedMemory();

// The calling thread's stack, to give back pages that a deep request touched and an idle
// connection does not need.
//
// The invariant: releaseBelow(frame) zeroes every page wholly below `frame` less kStackMargin.
// Whatever still runs below `frame` before the connection returns above it, releaseBelow's own
// frame and the madvise call included, must fit in that margin, or live data is wiped. So call
// it as the very last act of a function that is never inlined, and pass that function's own
// frame address (__builtin_frame_address(0)).
class ThreadStack {
 public:
  // What stays below the waiting frame: its own locals and the calls it still makes.
  static constexpr std::uintptr_t kStackMargin = 2048;

  ThreadStack();
  void releaseBelow(const void* frame) const;

 private:
  std::uintptr_t low_ = 0;
  std::uintptr_t high_ = 0;
};

// The read buffer in pages of its own: pages freed to malloc stay resident, these can be handed
// back to the system while the connection is idle.
class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Keeps the contents up to the smaller size. False when the system has no memory for it.
  bool resize(std::size_t size);
  // Gives the pages back; they read as zeros when touched again.
  void dropPages();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace web::detail

namespace web {

// Sets malloc, for the whole process, to hand large freed blocks back to the system at once, so
// that an idle connection does not keep what its largest request needed. A program that makes
// an App calls this at the start of its main, before any thread: the framework does not, since
// it changes every allocation of the process. Once per process; later calls do nothing.
void keepFreedMemoryReturnable();

}  // namespace web
