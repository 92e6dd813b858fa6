/*
 * Runs a small HTTP server on a loopback port whose behaviour towards each request is decided by a
 * script. One thread accepts connections and gives each its own worker, which reads a request
 * target, records it under the mutex and then calls the script with the connection. Waits in
 * PeerConnection also watch a shared stop event, so the destructor can end them all with one write
 * before it joins the threads.
 */
#include "faults/faulty_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace faults {
namespace {

// Long enough for any request head of the site's client.
constexpr std::size_t kHeadLimit = 64 * 1024;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PeerConnection::PeerConnection(test_support::UniqueFd socket, int stopEvent)
    : socket_(std::move(socket)), stopEvent_(stopEvent) {}

// True only if the socket shows one of the wanted events; a timeout, an error, a hang-up alone or
// the stop event gives false. Stop wins even when the socket is ready too.
bool PeerConnection::await(short events, int timeoutMs) {
  for (;;) {
    std::array<pollfd, 2> entries{pollfd{.fd = socket_.get(), .events = events, .revents = 0},
                                  pollfd{.fd = stopEvent_, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(entries.data(), entries.size(), timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || entries[1].revents != 0) return false;
    return (entries[0].revents & events) != 0;
  }
}

bool PeerConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!isOpen() || !await(POLLOUT, -1)) return false;
    // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE that would kill
    // the test process. MSG_DONTWAIT keeps a large send from blocking where the stop event goes
    // unseen; a partial send just shortens the view.
    const ssize_t sent =
        ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// True after the full duration, false if the peer is stopping. An interrupted poll goes round
// again with the time left until the fixed end.
bool PeerConnection::pause(std::chrono::milliseconds duration) {
  pollfd stop{.fd = stopEvent_, .events = POLLIN, .revents = 0};
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms; rounded down it would count as 0 and end the pause
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int ready = ::poll(&stop, 1, static_cast<int>(left.count()));
    if (ready > 0) return false;
  }
}

void PeerConnection::reset() {
  if (!isOpen()) return;
  // Lingering for zero seconds makes the close send a TCP reset and drop unsent bytes, instead of
  // an orderly end.
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  socket_.reset();
}

void PeerConnection::close() {
  socket_.reset();
}

// An empty result means no further request: the client closed, the read failed, the peer is
// stopping, or the head is malformed or too long.
std::string PeerConnection::readRequestTarget() {
  for (;;) {
    if (const std::size_t end = pending_.find("\r\n\r\n"); end != std::string::npos) {
      const std::string head = pending_.substr(0, end);
      // Bytes after the head stay in pending_, so a pipelined request is found by the next call
      // without reading.
      pending_.erase(0, end + 4);
      const std::size_t targetStart = head.find(' ');
      const std::size_t targetEnd = head.find(' ', targetStart + 1);
      if (targetStart == std::string::npos || targetEnd == std::string::npos) return {};
      // In "GET /api/x HTTP/1.1" the spaces are at 3 and 10, which gives 6 characters from index
      // 4.
      return head.substr(targetStart + 1, targetEnd - targetStart - 1);
    }
    if (pending_.size() > kHeadLimit || !isOpen() || !await(POLLIN, -1)) return {};
    std::array<char, 4096> buffer{};
    const ssize_t count = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) return {};
    pending_.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

FaultyPeer::FaultyPeer(Script script)
    : script_(std::move(script)),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      stopEvent_(::eventfd(0, EFD_CLOEXEC)) {
  if (listener_.get() < 0) throwErrno("socket");
  if (stopEvent_.get() < 0) throwErrno("eventfd");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port and getsockname reads it back into
  // address.
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throwErrno("listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last: if an earlier step throws, no thread is left running on a half-built object.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultyPeer::~FaultyPeer() {
  // Nobody reads the event, so it stays readable and wakes every poll, present or later.
  const std::uint64_t one = 1;
  if (::write(stopEvent_.get(), &one, sizeof one) != sizeof one) std::terminate();
  // The acceptor goes first because it alone changes workers_; after that the list can be walked
  // without a lock.
  acceptor_.join();
  for (Worker& worker : workers_) worker.thread.join();
}

std::string FaultyPeer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FaultyPeer::targets() const {
  std::scoped_lock lock(mutex_);
  return targets_;
}

// Counts requests over all connections since the start; false if the limit passes first.
bool FaultyPeer::awaitRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return requestArrived_.wait_for(lock, limit, [&] { return targets_.size() >= count; });
}

void FaultyPeer::acceptLoop() {
  for (;;) {
    std::array<pollfd, 2> entries{pollfd{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = stopEvent_.get(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || entries[1].revents != 0) return;
    test_support::UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (socket.get() < 0) continue;
    joinFinishedWorkers();
    // Shared by the thread and its list entry, so the flag stays put when the vector moves its
    // workers.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(
        Worker{std::thread([this, finished, connection = std::move(socket)]() mutable {
                 serve(std::move(connection));
                 finished->store(true);
               }),
               finished});
  }
}

void FaultyPeer::serve(test_support::UniqueFd socket) {
  PeerConnection connection(std::move(socket), stopEvent_.get());
  while (connection.isOpen()) {
    const std::string target = connection.readRequestTarget();
    if (target.empty()) return;
    {
      // Recorded before the script runs, so a test can wait for a request that is never answered.
      // The lock is released first, since scripts of several connections may run at once.
      std::scoped_lock lock(mutex_);
      targets_.push_back(target);
    }
    requestArrived_.notify_all();
    script_(connection, target);
  }
}

void FaultyPeer::joinFinishedWorkers() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.finished->load()) return false;
    // A thread must be joined before its entry is erased, as destroying a joinable std::thread
    // terminates the program.
    worker.thread.join();
    return true;
  });
}

// Content-Length counts bytes, 11 for {"rc":"OK"}, so the client finds the end while the
// connection stays open.
std::string jsonAnswer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace faults
