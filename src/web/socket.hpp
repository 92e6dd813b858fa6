// The POSIX side of the server: descriptors, the listener and accepted sockets. Internal to
// the framework.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/error.hpp"

namespace web::detail {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

std::string errnoText(int error);

struct Listener {
  FileDescriptor socket;  // non-blocking
  std::string address;    // as the start-up line shows it: "[::]:8000", "127.0.0.1:8000"
  std::uint16_t port = 0;
};

// Listens on host:port. An empty host means every address: IPv6 and IPv4 on one socket, or
// IPv4 alone where the system has no IPv6.
Result openListener(std::string_view host, std::int64_t port, Listener& listener);

// The numeric host of an address, IPv6 without brackets, an IPv4-mapped one as IPv4.
std::string numericHost(const sockaddr_storage& address);

// A connection to `address` (a listener's own; its any-address replaced by loopback), made
// before `deadline`.
struct Dialled {
  FileDescriptor socket;
  Result failure;
};
Dialled dialLoopback(const sockaddr_storage& address,
                     std::chrono::steady_clock::time_point deadline);
// Waits until the peer has closed the connection (reading and dropping whatever it sends);
// false at the deadline or on an error.
bool awaitPeerClose(int socket, std::chrono::steady_clock::time_point deadline);

// TCP keep-alive probes every three minutes; no Nagle delay, since each answer goes out whole.
void configureAccepted(int fd);

// What a failed accept4 says about the listener.
enum class AcceptFailure {
  noneWaiting,  // nothing to accept now
  abandoned,    // one connection failed between the handshake and accept(); try the next
  passing,      // descriptors or memory ran out: the next accept may well work, after a pause
  broken,       // the listener itself
};
AcceptFailure classifyAcceptFailure(int error);

// The pause before the next accept while accepts fail with a passing error: 5 ms, doubled at
// each failure up to 1 s, none again once an accept succeeds. Retrying at once would spin, as
// the listener stays readable while the connection waits.
class AcceptPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // After a failure: the pause to make now.
  std::chrono::milliseconds lengthen() {
    pause_ = pause_.count() == 0 ? kFirst : std::min(pause_ * 2, kLongest);
    return pause_;
  }
  void reset() { pause_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds pause_{0};
};

// Milliseconds from now to `deadline` for poll(): 0 once it has passed.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace web::detail
