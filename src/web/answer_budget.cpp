/*
 * Shares a byte limit among answers. An admitted answer is an entry counted in held_ until
 * giveBack removes it; take and reserve wait in line_ when there is no room, while tryTake and
 * tryKeep give up at once. The first in line may have stalled connections closed, and freed_ is
 * notified whenever room is returned, an answer is settled or a waiter leaves. Counters and lists
 * change under mutex_; lastProgress is atomic and read with relaxed order.
 */
#include "web/answer_budget.hpp"

#include <algorithm>

namespace web {

// Callers must hold mutex_ and have checked for room. The Hold keeps an iterator to its entry, so
// entries_ must not invalidate it when others come or go.
AnswerBudget::Hold AnswerBudget::admit(std::size_t bytes, bool kept, Closable* connection) {
  held_ += bytes;
  if (kept) kept_ += bytes;
  entries_.emplace_back(bytes, kept, connection);
  return Hold(*this, std::prev(entries_.end()));
}

std::optional<AnswerBudget::Hold> AnswerBudget::tryTake(std::size_t bytes, Closable* connection) {
  std::scoped_lock lock(mutex_);
  // The line is not consulted, so this can take room while others wait.
  if (!fits(bytes)) return std::nullopt;
  return admit(bytes, false, connection);
}

std::optional<AnswerBudget::Hold> AnswerBudget::take(std::size_t bytes, Clock::time_point deadline,
                                                     Closable* connection) {
  return waitInLine([bytes] { return bytes; }, deadline, connection, HoldsWhileWaiting::page);
}

std::optional<AnswerBudget::Hold> AnswerBudget::reserve(const std::function<std::size_t()>& bytes,
                                                        Clock::time_point deadline,
                                                        Closable* connection) {
  return waitInLine(bytes, deadline, connection, HoldsWhileWaiting::nothing);
}

std::optional<AnswerBudget::Hold> AnswerBudget::waitInLine(
    const std::function<std::size_t()>& bytesNow, Clock::time_point deadline, Closable* connection,
    HoldsWhileWaiting holds) {
  std::unique_lock lock(mutex_);
  // bytesNow runs with mutex_ held, here and at each wake, so it must not call back into the
  // budget.
  std::size_t bytes = bytesNow();
  // Small answers go past the line: they always fit.
  if ((line_.empty() || bytes <= kAlwaysAllowed) && fits(bytes)) {
    return admit(bytes, false, connection);
  }
  ++waits_;
  const std::size_t pageBytes = holds == HoldsWhileWaiting::page ? bytes : 0;
  // The subtraction is capped at zero to avoid unsigned wrap-around. With a waiting limit of 100
  // and 80 waiting, a page of 30 is refused because 30 > 20; when no page bytes are waiting, a
  // page of any size may wait.
  if (pageBytes > 0 && waiting_ > 0 &&
      pageBytes > waitingLimit() - std::min(waiting_, waitingLimit())) {
    ++refusals_;
    return std::nullopt;
  }
  waiting_ += pageBytes;
  // The line stores a pointer to the caller's function, which stays valid because this call leaves
  // the line before it returns.
  const auto me = line_.insert(line_.end(), &bytesNow);
  // Only the first in line takes room, or makes it: a later answer never takes the room that
  // an earlier one waits for.
  const auto admitted = [&] {
    bytes = bytesNow();
    return me == line_.begin() && fits(bytes);
  };
  for (;;) {
    const auto now = Clock::now();
    if (admitted() || now >= deadline) break;
    Clock::time_point wakeAt = deadline;
    // Waking no later than the next possible stall lets the first in line close that connection
    // even if nobody notifies it.
    if (me == line_.begin()) wakeAt = std::min(wakeAt, closeStalled(bytes, now));
    freed_.wait_until(lock, wakeAt);
  }
  const bool gotRoom = admitted();
  line_.erase(me);
  // The lock is held from the last check to admit, so a woken waiter cannot take the room in
  // between.
  waiting_ -= pageBytes;
  // The next in line may take room now, or make it.
  freed_.notify_all();
  if (!gotRoom) {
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
    // With a limit of 100, 90 held and 30 closing, 60 stay and an answer of 40 needs no further
    // closing. When nothing would stay, closing more cannot help.
    if (bytes <= limit_ - std::min(staying, limit_) || staying == 0) break;
    Entry* longest = nullptr;
    for (Entry& entry : entries_) {
      // Entries without a connection, such as kept ones, cannot be closed; those already closing
      // are counted in closing_.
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
    // Called with mutex_ held, so it must not give back a Hold on this thread: giveBack locks the
    // same mutex. The bytes remain in held_ until that happens.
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
  // Returned as it is, since adding stalledAfter_ to the maximum would overflow; the caller caps
  // it at its deadline.
  if (earliest == Clock::time_point::max().time_since_epoch().count()) {
    return Clock::time_point::max();
  }
  return Clock::time_point(Clock::duration(earliest)) + stalledAfter_;
}

std::optional<AnswerBudget::Hold> AnswerBudget::tryKeep(std::size_t bytes) {
  std::scoped_lock lock(mutex_);
  // Kept answers may use a quarter of the limit at most: with a limit of 100 and 20 kept, 5
  // remain, provided the whole budget has room too.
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
  // Read under one lock, so the four numbers belong to the same moment.
  return {held_, line_.size(), waits_, refusals_};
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
    // Subtracting first cannot wrap, as held_ includes the entry's old size: 90 held with an entry
    // going from 40 to 10 gives 60. Growth is not checked against the limit.
    held_ = held_ - entry->bytes + bytes;
    if (entry->closing) closing_ = closing_ - entry->bytes + bytes;
    entry->bytes = bytes;
  }
  freed_.notify_all();
}

}  // namespace web
