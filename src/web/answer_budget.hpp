// The bytes of rendered answers still waiting to be sent, across all connections of an App.
// There are no time-outs, so a client that asks for a large page and never reads holds that
// page for as long as it likes; the budget keeps many such clients from holding unbounded
// memory. Small answers always go out, so the style sheet and short pages are never held back.
//
// A busy connection may also keep the large buffer its last page needed for its next page
// (bench/list_cost.sh: a large page rendered into fresh memory spends most of its time faulting
// pages in). Kept buffers count against the budget too, and together they may take at most a
// quarter of it, so they never crowd out answers being sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace web {

class AnswerBudget {
 public:
  // Answers up to this size are taken at once, whatever the budget holds.
  static constexpr std::size_t kAlwaysAllowed = 64 * 1024;

  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Bytes taken from the budget until the answer has been sent, or the buffer given back.
  class Hold {
   public:
    Hold(AnswerBudget& budget, std::size_t bytes, bool kept)
        : budget_(&budget), bytes_(bytes), kept_(kept) {}
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_), kept_(other.kept_) {
      other.budget_ = nullptr;
    }
    Hold& operator=(Hold&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(bytes_, other.bytes_);
      std::swap(kept_, other.kept_);
      return *this;
    }
    ~Hold() {
      if (budget_ != nullptr) budget_->giveBack(bytes_, kept_);
    }

   private:
    AnswerBudget* budget_;
    std::size_t bytes_;
    bool kept_;
  };

  // Takes the bytes when they fit now (or are small); none otherwise.
  std::optional<Hold> tryTake(std::size_t bytes);
  // Waits until the bytes fit, or nothing else is held, or the deadline has passed.
  std::optional<Hold> take(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  // For a buffer kept between requests: taken only while all kept buffers stay within a
  // quarter of the budget and the budget has room; none otherwise (the buffer is given back).
  std::optional<Hold> tryKeep(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t held() const;

  // For the operators: what is held, and the waits of take() so far.
  struct State {
    std::size_t held = 0;
    std::size_t waiting = 0;     // in take() now
    std::uint64_t waits = 0;     // calls of take(), each one an answer that found no room
    std::uint64_t refusals = 0;  // of those, the ones that found none by their deadline
  };
  State state() const;

 private:
  bool fits(std::size_t bytes) const {
    return bytes <= kAlwaysAllowed || held_ == 0 || bytes <= limit_ - std::min(held_, limit_);
  }
  void giveBack(std::size_t bytes, bool kept);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t kept_ = 0;  // part of held_
  std::size_t waiting_ = 0;
  std::uint64_t waits_ = 0;
  std::uint64_t refusals_ = 0;
};

}  // namespace web
