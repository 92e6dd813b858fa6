// Places for the requests under way to the service, given out first come, first served: a
// request that finds them all taken waits in line, and each place given back goes to the
// request that has waited longest. One client with a thousand connections then holds places
// only in turn with everyone else, instead of taking each freed place before the visitor who
// was woken for it can.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace sdk {

class RequestPlaces {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestPlaces(std::size_t places) : places_(places), free_(places) {}
  RequestPlaces(const RequestPlaces&) = delete;
  RequestPlaces& operator=(const RequestPlaces&) = delete;

  // A place, given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (places_ != nullptr) places_->giveBack();
    }

   private:
    friend class RequestPlaces;
    explicit Place(RequestPlaces& places) : places_(&places) {}
    RequestPlaces* places_;
  };

  // A place now, or after every request that came before has had one; none when the deadline
  // passes first.
  std::optional<Place> take(Clock::time_point deadline);

  std::size_t waiting() const;

  // For the operators: what the places look like now, and since the start.
  struct Counts {
    std::size_t taken = 0;       // places held now
    std::size_t waiting = 0;     // requests in line now
    std::uint64_t waits = 0;     // requests that had to join the line
    std::uint64_t refusals = 0;  // of those, the ones whose deadline came first
  };
  Counts counts() const;

 private:
  struct Waiter {
    std::condition_variable turn;
    bool admitted = false;
  };

  void giveBack();

  mutable std::mutex mutex_;
  const std::size_t places_;
  std::size_t free_;
  std::uint64_t waits_ = 0;
  std::uint64_t refusals_ = 0;
  std::list<Waiter*> line_;  // the longest waiting first
};

}  // namespace sdk
