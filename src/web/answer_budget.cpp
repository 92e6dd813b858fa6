#include "web/answer_budget.hpp"

#include <algorithm>

namespace web {

AnswerBudget::Hold AnswerBudget::admit(std::size_t bytes, bool kept, Closable* connection) {
  held_ += bytes;
  if (kept) kept_ += bytes;
  entries_.emplace_back(bytes, kept, connection);
  return Hold(*this, std::prev(entries_.end()));
}

std::optional<AnswerBudget::Hold> AnswerBudget::tryTake(std::size_t bytes, Closable* connection) {
  std::scoped_lock lock(mutex_);
  if (!fits(bytes)) return std::nullopt;
  return admit(bytes, false, connection);
}

std::optional<AnswerBudget::Hold> AnswerBudget::take(std::size_t bytes, Clock::time_point deadline,
                                                     Closable* connection) {
  std::unique_lock lock(mutex_);
  if (fits(bytes)) return admit(bytes, false, connection);
  ++waits_;
  if (waiting_ > 0 && bytes > waitingLimit() - std::min(waiting_, waitingLimit())) {
    ++refusals_;
    return std::nullopt;
  }
  waiting_ += bytes;
  ++waitingPages_;
  for (;;) {
    const auto now = Clock::now();
    if (fits(bytes) || now >= deadline) break;
    const Clock::time_point nextStall = closeStalled(bytes, now);
    freed_.wait_until(lock, std::min(deadline, nextStall));
  }
  waiting_ -= bytes;
  --waitingPages_;
  if (!fits(bytes)) {
    ++refusals_;
    return std::nullopt;
  }
  return admit(bytes, false, connection);
}

AnswerBudget::Clock::time_point AnswerBudget::closeStalled(std::size_t bytes,
                                                           Clock::time_point now) {
  const Clock::rep stalledSince = (now - stalledAfter_).time_since_epoch().count();
  for (;;) {
    // Room once the answers being closed are gone?
    const std::size_t staying = held_ - closing_;
    if (bytes <= limit_ - std::min(staying, limit_) || staying == 0) break;
    Entry* longest = nullptr;
    for (Entry& entry : entries_) {
      if (entry.closable == nullptr || entry.closing) continue;
      const Clock::rep progress = entry.lastProgress.load(std::memory_order_relaxed);
      if (progress > stalledSince) continue;
      if (longest == nullptr || progress < longest->lastProgress.load(std::memory_order_relaxed)) {
        longest = &entry;
      }
    }
    if (longest == nullptr) break;
    longest->closing = true;
    closing_ += longest->bytes;
    ++closed_;
    longest->closable->closeToMakeRoom();
  }
  // The next answer that could count as stalled, if nothing it sends comes before. Those
  // stalled already and left open are not needed: the answers being closed make the room.
  Clock::rep earliest = Clock::time_point::max().time_since_epoch().count();
  for (const Entry& entry : entries_) {
    if (entry.closable == nullptr || entry.closing) continue;
    const Clock::rep progress = entry.lastProgress.load(std::memory_order_relaxed);
    if (progress > stalledSince) earliest = std::min(earliest, progress);
  }
  if (earliest == Clock::time_point::max().time_since_epoch().count()) {
    return Clock::time_point::max();
  }
  return Clock::time_point(Clock::duration(earliest)) + stalledAfter_;
}

std::optional<AnswerBudget::Hold> AnswerBudget::tryKeep(std::size_t bytes) {
  std::scoped_lock lock(mutex_);
  if (bytes > limit_ / 4 - std::min(kept_, limit_ / 4) ||
      bytes > limit_ - std::min(held_, limit_)) {
    return std::nullopt;
  }
  return admit(bytes, true, nullptr);
}

std::size_t AnswerBudget::held() const {
  std::scoped_lock lock(mutex_);
  return held_;
}

std::size_t AnswerBudget::waiting() const {
  std::scoped_lock lock(mutex_);
  return waiting_;
}

std::uint64_t AnswerBudget::closedToMakeRoom() const {
  std::scoped_lock lock(mutex_);
  return closed_;
}

AnswerBudget::State AnswerBudget::state() const {
  std::scoped_lock lock(mutex_);
  return {held_, waitingPages_, waits_, refusals_};
}

void AnswerBudget::giveBack(Entries::iterator entry) {
  {
    std::scoped_lock lock(mutex_);
    held_ -= entry->bytes;
    if (entry->kept) kept_ -= entry->bytes;
    if (entry->closing) closing_ -= entry->bytes;
    entries_.erase(entry);
  }
  freed_.notify_all();
}

void AnswerBudget::settle(Entries::iterator entry, std::size_t bytes) {
  {
    std::scoped_lock lock(mutex_);
    held_ = held_ - entry->bytes + bytes;
    if (entry->closing) closing_ = closing_ - entry->bytes + bytes;
    entry->bytes = bytes;
  }
  freed_.notify_all();
}

}  // namespace web
