/*
 * Opens listening TCP sockets, formats their addresses, sorts accept errors and makes
 * deadline-bound waits on sockets. openListener picks the candidate addresses and tryListen
 * attempts each, filling the Listener only on success and otherwise naming the call that failed.
 * The sockets created here are non-blocking, so dialLoopback waits through pollUntil, as
 * awaitPeerClose does. Deadlines are absolute steady-clock times, which lets a wait resume after a
 * signal without growing longer.
 */
#include "web/socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace web::detail {
namespace {

// Used both as the idle time before the first probe and as the gap between probes.
constexpr int kKeepAliveSeconds = 3 * 60;

// Frees the whole list, so openListener can return from the middle of its loop without leaking it.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Ports are stored in network byte order, hence ntohs. Any family but AF_INET6 is read as IPv4.
std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" and 80 give
// "[::1]:80".
std::string hostPort(const sockaddr_storage& address) {
  std::string host = numericHost(address);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, portOf(address));
  return fmt::format("{}:{}", host, portOf(address));
}

// step points at a string literal, so nothing has to own or free it.
struct ListenFailure {
  const char* step = "";
  int error = 0;
};

// One attempt at one address. On failure `failure` names the call that failed.
bool tryListen(const sockaddr* address, socklen_t length, bool dualStack, Listener& listener,
               ListenFailure& failure) {
  FileDescriptor socket(
      ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    // errno is saved at once, before a later call can overwrite it; the other steps do the same.
    failure = {"socket", errno};
    return false;
  }
  int on = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT. The
  // result is ignored, since bind reports a real conflict.
  setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) {
    int off = 0;
    // The system default may limit an IPv6 socket to IPv6. Turning that off lets this one socket
    // take IPv4 clients too, which then appear as mapped addresses.
    if (setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      failure = {"setsockopt", errno};
      return false;
    }
  }
  if (::bind(socket.get(), address, length) != 0) {
    failure = {"bind", errno};
    return false;
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    failure = {"listen", errno};
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  // Asks for the bound address because port 0 makes the kernel choose one; the listener then shows
  // the real port.
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    failure = {"getsockname", errno};
    return false;
  }
  listener.socket = std::move(socket);
  listener.address = hostPort(bound);
  listener.port = portOf(bound);
  return true;
}

// Tells a host without usable IPv6 from other failures. A port in use is not among these errors,
// so it is reported instead of being retried on IPv4 alone.
bool ipv6Unavailable(const ListenFailure& failure) {
  return failure.error == EAFNOSUPPORT || failure.error == EPROTONOSUPPORT ||
         failure.error == EADDRNOTAVAIL;
}

}  // namespace

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errnoText(int error) {
  return std::system_category().message(error);
}

Result openListener(std::string_view host, std::int64_t port, Listener& listener) {
  std::string shown = fmt::format("{}:{}", host, port);
  // Checked before the casts to 16 bits below: 65536 would become 0 and listen on an arbitrary
  // port.
  if (port < 0 || port > 65535) {
    return Error(fmt::format("listen tcp: address {}: invalid port", shown));
  }
  auto failed = [&shown](const ListenFailure& failure) {
    return Error(
        fmt::format("listen tcp {}: {}: {}", shown, failure.step, errnoText(failure.error)));
  };
  ListenFailure failure;
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (tryListen(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true, listener, failure)) {
      return std::nullopt;
    }
    if (!ipv6Unavailable(failure)) return failed(failure);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (tryListen(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false, listener,
                  failure)) {
      return std::nullopt;
    }
    return failed(failure);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo needs null-terminated text, which a string_view does not promise.
  std::string hostText(host);
  std::string portText = std::to_string(port);
  // These codes are not errno values, so gai_strerror words them, not errnoText.
  if (int code = getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &found); code != 0) {
    return Error(fmt::format("listen tcp {}: lookup {}: {}", shown, host, gai_strerror(code)));
  }
  AddrInfoList addresses(found);
  // The first address that can be listened on wins and the rest are left alone. If none works, the
  // error tells of the last one tried.
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    if (tryListen(address->ai_addr, address->ai_addrlen, false, listener, failure)) {
      return std::nullopt;
    }
  }
  return failed(failure);
}

// Gives the address as digits without a name lookup, or an empty string on failure. An IPv4 client
// of a dual-stack socket is shown in plain IPv4 form.
std::string numericHost(const sockaddr_storage& address) {
  sockaddr_storage shown = address;
  socklen_t length = sizeof(sockaddr_in6);
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = v6.sin6_port;
      // A mapped address is ::ffff: followed by the IPv4 address, which fills the last four of the
      // 16 bytes.
      std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, sizeof v4.sin_addr);
      std::memcpy(&shown, &v4, sizeof v4);
    }
  }
  // The length has to match the family, which the unmapping above may have changed.
  if (shown.ss_family == AF_INET) length = sizeof(sockaddr_in);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&shown), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

// Results are ignored: a connection that refuses an option still works with the system's defaults.
// TCP_NODELAY sends small writes at once instead of holding them for an acknowledgement.
void configureAccepted(int fd) {
  int on = 1;
  int period = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace web::detail

namespace web::detail {

// Rounds up, so 0.4 ms left gives 1 and not a busy loop of zero timeouts. A passed deadline gives
// 0, because poll takes a negative timeout as endless; the cap of one day, 86400000, fits an int.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

// Sorts errors by what an accept loop does next: stop when none waits, pause on a shortage that
// may pass, or go straight on when only one attempt was lost. Anything unlisted counts as broken.
AcceptFailure classifyAcceptFailure(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return AcceptFailure::noneWaiting;
  if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
      error == ECONNABORTED) {
    return AcceptFailure::passing;
  }
  if (error == EINTR || error == EPROTO || error == ENOPROTOOPT || error == EHOSTDOWN ||
      error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETDOWN ||
      error == ENETUNREACH) {
    return AcceptFailure::abandoned;
  }
  return AcceptFailure::broken;
}

namespace {

// Polls one descriptor until `events` or the deadline; false at the deadline or on an error.
bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd waiting{fd, events, 0};
    const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
    // Also true when poll reports an error or hang-up, so callers learn the outcome from their
    // next socket call.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Connects to a listener's own address within the deadline. The result can hold a socket even when
// the connect failed, so check failure first; the socket stays non-blocking.
Dialled dialLoopback(const sockaddr_storage& address,
                     std::chrono::steady_clock::time_point deadline) {
  sockaddr_storage target = address;
  socklen_t length = sizeof(sockaddr_in);
  if (target.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    // The unspecified address is one to listen on, not to connect to, so loopback stands in for
    // it. Other addresses are dialled as given.
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  Dialled dialled;
  dialled.socket.reset(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!dialled.socket) {
    dialled.failure = Error(fmt::format("socket: {}", errnoText(errno)));
    return dialled;
  }
  const int fd = dialled.socket.get();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    if (errno != EINPROGRESS) {
      dialled.failure = Error(fmt::format("connect {}: {}", hostPort(target), errnoText(errno)));
      return dialled;
    }
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (!pollUntil(fd, POLLOUT, deadline)) {
      dialled.failure = Error(fmt::format("connect {}: no connection in time", hostPort(target)));
      return dialled;
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
    // Becoming writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    if (error != 0) {
      dialled.failure = Error(fmt::format("connect {}: {}", hostPort(target), errnoText(error)));
    }
  }
  return dialled;
}

// Reads and throws away what the peer still sends until it closes, so use it only once that input
// no longer matters. False means the deadline passed or the socket failed in another way.
bool awaitPeerClose(int socket, std::chrono::steady_clock::time_point deadline) {
  char scratch[512];
  for (;;) {
    if (!pollUntil(socket, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(socket, scratch, sizeof scratch, 0);
    if (got == 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A reset closes it too.
      return errno == ECONNRESET;
    }
  }
}

}  // namespace web::detail
