/*
 * Hands out a fixed number of places under one mutex and tracks the current client per thread. A
 * returned place bypasses the free count while requests wait. giveBack admits a waiter and unlinks
 * it, so take unlinks only on timeout.
 */
#include "sdk/request_places.hpp"

namespace sdk {
namespace {

thread_local std::string_view currentClient;

}  // namespace

OnBehalfOf::OnBehalfOf(std::string_view client) : outer_(std::exchange(currentClient, client)) {}

OnBehalfOf::~OnBehalfOf() {
  currentClient = outer_;
}

std::string_view OnBehalfOf::current() {
  return currentClient;
}

std::optional<RequestPlaces::Place> RequestPlaces::take(Clock::time_point deadline,
                                                        std::string_view client) {
  std::unique_lock lock(mutex_);
  if (waiting_ == 0 && free_ > 0) {
    --free_;
    return Place(*this);
  }
  ++waits_;
  auto line = lineOf_.find(client);
  if (line == lineOf_.end()) {
    const auto added = turns_.insert(turns_.end(), ClientLine{std::string(client), {}});
    // The key views the node's own string, since the caller's text may go before the line does.
    line = lineOf_.emplace(added->client, added).first;
  }
  const Turns::iterator myLine = line->second;
  Waiter me;
  const auto inLine = myLine->waiters.insert(myLine->waiters.end(), &me);
  ++waiting_;
  // A waiter admitted just as the deadline passes still gets its place.
  if (!me.turn.wait_until(lock, deadline, [&me] { return me.admitted; })) {
    leaveLine(myLine, inLine);
    ++refusals_;
    return std::nullopt;
  }
  return Place(*this);
}

void RequestPlaces::leaveLine(Turns::iterator line, std::list<Waiter*>::iterator waiter) {
  line->waiters.erase(waiter);
  --waiting_;
  if (line->waiters.empty()) {
    // Erased first, because the key views the node's string.
    lineOf_.erase(line->client);
    turns_.erase(line);
  }
}

std::size_t RequestPlaces::waiting() const {
  std::scoped_lock lock(mutex_);
  return waiting_;
}

RequestPlaces::Counts RequestPlaces::counts() const {
  std::scoped_lock lock(mutex_);
  return {.taken = places_ - free_, .waiting = waiting_, .waits = waits_, .refusals = refusals_};
}

// The place goes straight to the first request of the client whose turn it is, and that client
// goes to the end of the round.
void RequestPlaces::giveBack() {
  std::scoped_lock lock(mutex_);
  if (waiting_ == 0) {
    ++free_;
    return;
  }
  const Turns::iterator next = turns_.begin();
  Waiter* first = next->waiters.front();
  first->admitted = true;
  // Notified under the lock, as the waiter's stack object may vanish once it is released.
  first->turn.notify_one();
  // Read before leaveLine, which destroys an emptied line. With A waiting twice and B once, places
  // go A, B, A.
  const bool clientWaitsOn = next->waiters.size() > 1;
  leaveLine(next, next->waiters.begin());
  if (clientWaitsOn) turns_.splice(turns_.end(), turns_, next);
}

}  // namespace sdk
