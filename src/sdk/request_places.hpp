// Places for the requests under way to the service. A request that finds them all taken waits
// in line, and each place given back goes straight to a waiting request, so nobody who comes
// later takes it first. The line is kept per client (the site's visitors by their address):
// the places given back go round the clients that wait, each in turn, and among one client's
// requests to the one that has waited longest. One client with a thousand connections then
// gets one place in turn with each other client, and a visitor behind it waits for one place
// to come free, not for all of that client's requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace sdk {

// The client whose turn the requests made on this thread take, while it lives: the site names
// the visitor whose page a handler is making. Each connection is served on a thread of its own
// and a handler's requests run on it, so the thread stands for the request; the client's name
// must outlive the scope.
class OnBehalfOf {
 public:
  explicit OnBehalfOf(std::string_view client);
  ~OnBehalfOf();
  OnBehalfOf(const OnBehalfOf&) = delete;
  OnBehalfOf& operator=(const OnBehalfOf&) = delete;

  // The innermost scope's client on this thread; "" outside every scope.
  static std::string_view current();

 private:
  std::string_view outer_;
};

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

  // A place now, or once it is the client's turn and its earlier requests have had theirs;
  // none when the deadline passes first. Requests that name no client share one line.
  std::optional<Place> take(Clock::time_point deadline, std::string_view client = {});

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

  // One client's requests in line, the longest waiting first.
  struct ClientLine {
    std::string client;
    std::list<Waiter*> waiters;
  };
  using Turns = std::list<ClientLine>;

  void giveBack();
  void leaveLine(Turns::iterator line, std::list<Waiter*>::iterator waiter);

  mutable std::mutex mutex_;
  const std::size_t places_;
  std::size_t free_;
  std::uint64_t waits_ = 0;
  std::uint64_t refusals_ = 0;
  std::size_t waiting_ = 0;
  Turns turns_;  // the clients with requests in line, the one whose turn is next first
  std::unordered_map<std::string_view, Turns::iterator> lineOf_;  // keys live in turns_
};

}  // namespace sdk
