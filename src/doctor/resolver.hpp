// Name resolution with a time limit. The system's resolver (getaddrinfo) has none of its own
// that a caller can set, so it runs on a thread of its own; a look-up that outlasts the limit
// is left to finish in the background while the doctor goes on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace doctor {

struct Resolution {
  std::vector<std::string> addresses;  // numeric, in the resolver's order, without repeats
  std::string error;                   // the resolver's message when there are none
  bool timedOut = false;
};

Resolution resolveHost(const std::string& host, std::chrono::milliseconds limit);

}  // namespace doctor
