// The bytes of rendered answers still waiting to be sent, across all connections of an App.
// There are no time-outs, so a client that asks for a large page and never reads holds that
// page for as long as it likes; the budget keeps many such clients from holding unbounded
// memory. Small answers always go out, so the style sheet and short pages are never held back.
//
// An answer that finds no room waits, holding its page, in a waiting room of a quarter of the
// budget: a page that finds the room full is refused at once, so waiting pages never hold more
// than that quarter. Waiting answers get room in the order they came. While an answer waits, the
// budget makes room by closing the answers that have sent nothing for longest, once they have sent
// nothing for `stalledAfter` (nginx closes such a connection after its send_timeout whether or not
// anyone waits; here nothing is closed while nobody waits, so there is still no time-out in normal
// operation).
//
// A busy connection may also keep the large buffer its last page needed for its next page
// (bench/list_cost.sh: a large page rendered into fresh memory spends most of its time faulting
// pages in). Kept buffers count against the budget too, and together they may take at most a
// quarter of it, so they never crowd out answers being sent.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace web {

class AnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Answers up to this size are taken at once, whatever the budget holds.
  static constexpr std::size_t kAlwaysAllowed = 64 * 1024;
  // An answer that has sent nothing for this long may be closed to make room for one that
  // waits. A reader that reads at all, however slowly, takes some bytes every few round trips;
  // a sixth of nginx's default send_timeout (60 s) lets a waiting page in well within its wait.
  static constexpr std::chrono::milliseconds kStalledAfter{std::chrono::seconds(10)};

  explicit AnswerBudget(std::size_t limit, std::chrono::milliseconds stalledAfter = kStalledAfter)
      : limit_(limit), stalledAfter_(stalledAfter) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // The connection an answer goes out on, as the budget sees it.
  class Closable {
   public:
    // Ends the connection so that the send under way fails at once. Called from the thread of
    // a waiting answer with the budget's lock held: it must not call back into the budget.
    virtual void closeToMakeRoom() = 0;

   protected:
    ~Closable() = default;
  };

 private:
  struct Entry {
    Entry(std::size_t size, bool isKept, Closable* connection)
        : bytes(size), kept(isKept), closable(connection), lastProgress(now()) {}
    std::size_t bytes;
    const bool kept;
    Closable* const closable;  // null: cannot be closed (a kept buffer, a test's answer)
    std::atomic<Clock::rep> lastProgress;
    bool closing = false;
  };
  using Entries = std::list<Entry>;

 public:
  // Bytes taken from the budget until the answer has been sent, or the buffer given back.
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), entry_(other.entry_) {}
    Hold& operator=(Hold&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(entry_, other.entry_);
      return *this;
    }
    ~Hold() {
      if (budget_ != nullptr) budget_->giveBack(entry_);
    }

    // Some of the answer has gone out: answers that have sent nothing for longest are the
    // first to be closed when room is needed.
    void progressed() {
      if (budget_ != nullptr) entry_->lastProgress.store(now(), std::memory_order_relaxed);
    }
    // The answer turned out `bytes` long, not the size taken for it ahead of time.
    void settle(std::size_t bytes) {
      if (budget_ != nullptr) budget_->settle(entry_, bytes);
    }

   private:
    friend class AnswerBudget;
    Hold(AnswerBudget& budget, Entries::iterator entry) : budget_(&budget), entry_(entry) {}

    AnswerBudget* budget_;
    Entries::iterator entry_;
  };

  // Takes the bytes when they fit now (or are small); none otherwise.
  std::optional<Hold> tryTake(std::size_t bytes, Closable* connection = nullptr);
  // Takes the bytes when they fit and nothing waits, else waits in line until it is first and
  // they fit, or nothing else is held, or the deadline has passed; refused at once when the waiting
  // room is full. While it waits, answers that have sent nothing for `stalledAfter` are closed,
  // longest first, until the bytes would fit.
  std::optional<Hold> take(std::size_t bytes, Clock::time_point deadline,
                           Closable* connection = nullptr);
  // For room taken before the answer is made: waits in the same line, but outside the waiting
  // room, since it holds nothing while it waits (its wait is bounded by its deadline, and the
  // waiting connections by the descriptors). `bytes` is asked again whenever the budget looks
  // for room: an estimate may shrink while the reservation waits. Called with the budget's lock
  // held: it must not call back into the budget.
  std::optional<Hold> reserve(const std::function<std::size_t()>& bytes, Clock::time_point deadline,
                              Closable* connection = nullptr);
  // For a buffer kept between requests: taken only while all kept buffers stay within a
  // quarter of the budget and the budget has room; none otherwise (the buffer is given back).
  std::optional<Hold> tryKeep(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  // What waiting answers may hold together (the first one waits whatever its size).
  std::size_t waitingLimit() const { return limit_ / 4; }
  std::size_t held() const;
  // Bytes of the pages waiting for room now.
  std::size_t waiting() const;
  // Answers closed to make room, since the start.
  std::uint64_t closedToMakeRoom() const;

  // For the operators: what is held, and the waits of take() so far.
  struct State {
    std::size_t held = 0;
    std::size_t waiting = 0;     // pages in take() now
    std::uint64_t waits = 0;     // answers that found no room at once
    std::uint64_t refusals = 0;  // of those, the ones that found none (waiting room full, or
                                 // none by their deadline)
  };
  State state() const;

 private:
  static Clock::rep now() { return Clock::now().time_since_epoch().count(); }

  bool fits(std::size_t bytes) const {
    return bytes <= kAlwaysAllowed || held_ == 0 || bytes <= limit_ - std::min(held_, limit_);
  }
  Hold admit(std::size_t bytes, bool kept, Closable* connection);
  enum class HoldsWhileWaiting { page, nothing };
  std::optional<Hold> waitInLine(const std::function<std::size_t()>& bytesNow,
                                 Clock::time_point deadline, Closable* connection,
                                 HoldsWhileWaiting holds);
  // Closes stalled answers until `bytes` would fit once they are gone; returns when the next
  // answer would count as stalled.
  Clock::time_point closeStalled(std::size_t bytes, Clock::time_point now);
  void giveBack(Entries::iterator entry);
  void settle(Entries::iterator entry, std::size_t bytes);

  const std::size_t limit_;
  const std::chrono::milliseconds stalledAfter_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  Entries entries_;
  std::size_t held_ = 0;
  std::size_t kept_ = 0;         // part of held_
  std::size_t closing_ = 0;      // part of held_: answers closed and not yet given back
  std::size_t waiting_ = 0;      // bytes of the pages in take() now
  std::list<const void*> line_;  // the answers waiting for room, the first first
  std::uint64_t waits_ = 0;
  std::uint64_t refusals_ = 0;
  std::uint64_t closed_ = 0;
};

}  // namespace web
