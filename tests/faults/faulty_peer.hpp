// A label service that misbehaves at the byte level, for fault tests: a loopback listener whose
// every connection runs on a thread of its own and does, for each request, what a script says:
// answer properly, stall, trickle, stream without end, or reset the connection.
//
//   faults::FaultyPeer peer([](faults::PeerConnection& connection, const std::string& target) {
//     connection.send(faults::jsonAnswer(R"({"rc":"OK"})"));
//   });
//   ... point the client at peer.baseUrl() ...
//
// The destructor stops every connection (a pause or a blocked send gives up at once), closes
// the sockets and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace faults {

// One accepted connection as a script sees it. Each call returns false once the client has gone
// away or the peer is stopping; the script then just returns.
class PeerConnection {
 public:
  PeerConnection(test_support::UniqueFd socket, int stopEvent);

  bool send(std::string_view bytes);
  // Waits, unless the peer stops first.
  bool pause(std::chrono::milliseconds duration);
  // Aborts the connection with a TCP reset.
  void reset();
  // Closes the connection in an orderly way.
  void close();
  bool isOpen() const { return socket_.get() >= 0; }

  // The target of the next request ("/api/x?y=z"), once its head has arrived; empty when the
  // connection ends first.
  std::string readRequestTarget();

 private:
  // Polls the socket for `events` and the stop event; false on stop, hang-up or error.
  bool await(short events, int timeoutMs);

  test_support::UniqueFd socket_;
  int stopEvent_;
  std::string pending_;  // bytes read past the last request head
};

class FaultyPeer {
 public:
  // Runs once for each request, on the connection's thread. The connection is read for another
  // request afterwards while it is still open.
  using Script = std::function<void(PeerConnection&, const std::string& target)>;

  explicit FaultyPeer(Script script);
  ~FaultyPeer();
  FaultyPeer(const FaultyPeer&) = delete;
  FaultyPeer& operator=(const FaultyPeer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string baseUrl() const;

  // Targets of the requests received so far, in order of arrival.
  std::vector<std::string> targets() const;
  // Waits until `count` requests have arrived; false if the limit passes first.
  bool awaitRequests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void acceptLoop();
  void serve(test_support::UniqueFd socket);
  void joinFinishedWorkers();

  Script script_;
  test_support::UniqueFd listener_;
  test_support::UniqueFd stopEvent_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable requestArrived_;
  std::vector<std::string> targets_;
  std::list<Worker> workers_;  // touched by the accept thread and the destructor only

  std::thread acceptor_;  // last: started once everything else exists
};

// A complete HTTP/1.1 answer, status 200, with a JSON body and its Content-Length.
std::string jsonAnswer(std::string_view body);

}  // namespace faults
