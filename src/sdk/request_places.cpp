#include "sdk/request_places.hpp"

namespace sdk {

std::optional<RequestPlaces::Place> RequestPlaces::take(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (line_.empty() && free_ > 0) {
    --free_;
    return Place(*this);
  }
  ++waits_;
  Waiter me;
  const auto inLine = line_.insert(line_.end(), &me);
  if (!me.turn.wait_until(lock, deadline, [&me] { return me.admitted; })) {
    line_.erase(inLine);
    ++refusals_;
    return std::nullopt;
  }
  return Place(*this);
}

std::size_t RequestPlaces::waiting() const {
  std::scoped_lock lock(mutex_);
  return line_.size();
}

RequestPlaces::Counts RequestPlaces::counts() const {
  std::scoped_lock lock(mutex_);
  return {
      .taken = places_ - free_, .waiting = line_.size(), .waits = waits_, .refusals = refusals_};
}

// The place goes straight to the first in line, so nobody who comes later can take it first.
void RequestPlaces::giveBack() {
  std::scoped_lock lock(mutex_);
  if (line_.empty()) {
    ++free_;
    return;
  }
  Waiter* first = line_.front();
  line_.pop_front();
  first->admitted = true;
  first->turn.notify_one();
}

}  // namespace sdk
