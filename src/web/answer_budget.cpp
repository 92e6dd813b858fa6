#include "web/answer_budget.hpp"

#include <algorithm>

namespace web {

std::optional<AnswerBudget::Hold> AnswerBudget::tryTake(std::size_t bytes) {
  std::scoped_lock lock(mutex_);
  if (!fits(bytes)) return std::nullopt;
  held_ += bytes;
  return Hold(*this, bytes, false);
}

std::optional<AnswerBudget::Hold> AnswerBudget::take(
    std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++waits_;
  ++waiting_;
  const bool room = freed_.wait_until(lock, deadline, [&] { return fits(bytes); });
  --waiting_;
  if (!room) {
    ++refusals_;
    return std::nullopt;
  }
  held_ += bytes;
  return Hold(*this, bytes, false);
}

std::optional<AnswerBudget::Hold> AnswerBudget::tryKeep(std::size_t bytes) {
  std::scoped_lock lock(mutex_);
  if (bytes > limit_ / 4 - std::min(kept_, limit_ / 4) ||
      bytes > limit_ - std::min(held_, limit_)) {
    return std::nullopt;
  }
  held_ += bytes;
  kept_ += bytes;
  return Hold(*this, bytes, true);
}

std::size_t AnswerBudget::held() const {
  std::scoped_lock lock(mutex_);
  return held_;
}

AnswerBudget::State AnswerBudget::state() const {
  std::scoped_lock lock(mutex_);
  return {held_, waiting_, waits_, refusals_};
}

void AnswerBudget::giveBack(std::size_t bytes, bool kept) {
  {
    std::scoped_lock lock(mutex_);
    held_ -= bytes;
    if (kept) kept_ -= bytes;
  }
  freed_.notify_all();
}

}  // namespace web
