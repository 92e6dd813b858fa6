/*
 * Puts timed and untimed reads, plain and watched sends, and shutdown on top of one connected
 * socket. Both kinds of send share one loop that carries on after partial writes. Reads and sends
 * interrupted by a signal are retried, so a signal alone does not end them.
 */
#include "web/byte_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

namespace web::detail {

SocketStream::SocketStream(int socket, std::function<void()> close)
    : socket_(socket), close_(std::move(close)) {}

SocketStream::~SocketStream() {
  close();
}

ByteStream::ReadResult SocketStream::read(std::span<char> into,
                                          std::optional<std::chrono::milliseconds> waitLimit) {
  // Without a limit, poll is skipped and recv does the waiting. A hang-up or socket error also
  // makes poll return above zero, and recv then reports it as end or failure.
  if (waitLimit) {
    pollfd waiting{socket_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(waitLimit->count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return {Read::timedOut};
    if (ready < 0) return {Read::failed};
  }
  for (;;) {
    ssize_t got = ::recv(socket_, into.data(), into.size(), 0);
    if (got > 0) return {Read::data, static_cast<std::size_t>(got)};
    if (got == 0) return {Read::end};
    if (errno != EINTR) return {Read::failed};
  }
}

int SocketStream::send(std::string_view head, std::string_view body) {
  return sendAll(head, body, nullptr);
}

int SocketStream::sendWatched(std::string_view head, std::string_view body,
                              const std::function<void()>& progressed) {
  return sendAll(head, body, &progressed);
}

// Head and body go with one sendmsg where the kernel takes both. A watched send takes what the
// socket has room for and waits for more room in between, so each part is seen going out.
int SocketStream::sendAll(std::string_view head, std::string_view body,
                          const std::function<void()>* progressed) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  // MSG_NOSIGNAL makes a send to a closed connection return EPIPE instead of raising SIGPIPE,
  // which by default ends the process.
  const int flags = MSG_NOSIGNAL | (progressed != nullptr ? MSG_DONTWAIT : 0);
  while (message.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(socket_, &message, flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (progressed != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd writable{socket_, POLLOUT, 0};
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    if (progressed != nullptr && sent > 0) (*progressed)();
    auto left = static_cast<std::size_t>(sent);
    // Steps past parts sent whole. With a head of 100 bytes, a body of 50 and 120 sent, the head
    // is dropped, left becomes 20 and the body resumes there with 30 to go. An empty part is
    // dropped too, as 0 >= 0.
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return 0;
}

void SocketStream::cutOff() {
  ::shutdown(socket_, SHUT_RDWR);
}

void SocketStream::shutdownWrite() {
  ::shutdown(socket_, SHUT_WR);
}

void SocketStream::close() {
  if (!close_) return;
  // close_ is emptied before the callback runs, so a nested or later close() finds nothing to
  // call.
  std::exchange(close_, nullptr)();
}

}  // namespace web::detail
