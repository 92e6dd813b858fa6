// Fields of the framework's log lines (the logger's and the access log's): the time, a
// duration, the client's address.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace web {

// Local time in RFC 3339 with up to nine fraction digits, trailing zeros (and the point)
// dropped; "Z" for a zero offset, else +hh:mm / -hh:mm.
void appendRfc3339(std::string& out, std::chrono::system_clock::time_point when);

// A span in short human form: "0s", "850ns", "1.5µs", "12.345ms", "1m30s", "2h0m0s".
void appendHumanDuration(std::string& out, std::chrono::nanoseconds span);

// The client's address: X-Forwarded-For (part before a comma that follows its first
// character, trimmed, one "[" and "]" removed; else the whole value), then X-Real-Ip (one "["
// and "]" removed), then the peer's host.
std::string_view remoteIp(std::string_view xForwardedFor, std::string_view xRealIp,
                          std::string_view peerHost);

}  // namespace web
