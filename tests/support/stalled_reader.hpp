// A client that sends its requests and never reads the answers: its receive window stays
// small and full, so the server's send of a large answer blocks for as long as it lives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace test_support {

class StalledReader {
 public:
  StalledReader(std::uint16_t port, std::string_view requests)
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 4096;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected_) {
      connected_ = ::send(socket_, requests.data(), requests.size(), 0) ==
                   static_cast<ssize_t>(requests.size());
    }
  }
  ~StalledReader() { ::close(socket_); }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  // True when the requests went out.
  bool sent() const { return connected_; }

 private:
  int socket_;
  bool connected_ = false;
};

}  // namespace test_support
