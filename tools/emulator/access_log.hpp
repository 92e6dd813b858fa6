// The emulator's request log: one JSON line per request, with the access token and the
// password of a request masked, since both travel in the query; and a line for what went wrong
// outside any request's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
  std::string_view fault{};  // the faults that shaped the answer; empty when none
};

// {"time","remote_ip","method","uri","status","latency_human","bytes_out"}, then "fault" when
// a fault shaped the answer, and a line feed. A connection closed without a reply has status 0.
std::string formatRequestLine(const RequestRecord& record);

// {"time","level":"ERROR","message"} and a line feed, as the web framework writes its errors.
std::string formatErrorLine(std::chrono::system_clock::time_point time, std::string_view message);

}  // namespace emulator
