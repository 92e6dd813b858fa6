// The emulator's request log: one JSON line per request, with the access token and the
// password of a request masked, since both travel in the query.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "web/handler.hpp"

namespace web {
class App;
}

namespace emulator {

inline constexpr std::string_view kSecretMask = "***";

// The request target with the values of "token" and "passwd" replaced by the mask.
std::string maskSecrets(std::string_view target);

struct RequestRecord {
  std::chrono::system_clock::time_point time;
  std::string_view remoteIp{};
  std::string_view method{};
  std::string_view target{};  // as received; masked when written
  int status = 0;
  std::chrono::nanoseconds latency{};
  std::uint64_t bytesOut = 0;
};

// {"time","remote_ip","method","uri","status","latency_human","bytes_out"} and a line feed.
std::string formatRequestLine(const RequestRecord& record);

// Outermost layer: hands an error of the chain to the app's error handler, then writes the
// line to the app's output.
web::Layer requestLog(const web::App& app);

}  // namespace emulator
