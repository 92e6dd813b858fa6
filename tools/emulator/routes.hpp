// What the emulator answers to one request, free of any network machinery: the label service's
// routes, the faults that shape their answers, the health route and the control route.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "emulator/faults.hpp"
#include "emulator/label_service.hpp"

namespace emulator {

struct Request {
  std::string method{};
  std::string target{};  // as the request line carried it
  std::string body{};
  // The connection's peer is a loopback address, and no proxy says it passed the request on.
  bool fromLoopback = false;
};

// How the answer reaches the client.
enum class Delivery {
  whole,
  truncated,  // Content-Length of the whole body, then half of it and the connection closed
  dropped,    // the connection is closed without a reply
};

struct Answer {
  Reply reply{};
  Delivery delivery = Delivery::whole;
  std::chrono::milliseconds delay{0};
  std::chrono::seconds clockOffset{0};  // for the Date header
  std::string faults{};                 // the faults that shaped it, comma-separated
  // Refused because the client is not on this machine: its log line names the connection's
  // peer, not an address that the request itself claims.
  bool logPeer = false;
};

inline constexpr std::string_view kFaultsRoute = "/_emulator/faults";
inline constexpr std::string_view kHealthRoute = "/healthz";

// Lenient: parameters in any order, missing ones empty, "+" a space, as a forgiving service
// would take them. Strict: the API calls and the editor page are refused unless their query
// keeps the protocol's rules exactly (strict.hpp).
enum class Strictness { lenient, strict };

// Thread-safe. The service and the faults must outlive the routes.
class Routes {
 public:
  Routes(LabelService& service, FaultSet& faults, Strictness strictness = Strictness::lenient)
      : service_(service), faults_(faults), strictness_(strictness) {}

  Answer answer(const Request& request) const;

 private:
  Answer controlFaults(const Request& request) const;
  Answer health() const;

  LabelService& service_;
  FaultSet& faults_;
  Strictness strictness_;
};

}  // namespace emulator
