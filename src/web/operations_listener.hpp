// A listener for operators, apart from the site's own: GET and HEAD of a few fixed paths (the
// metrics and the probes), 404 elsewhere, one answer per connection. One thread serves it
// without blocking on any one client, with a bounded number of connections, a bounded request
// head and a bounded life per connection, so a busy or stuck site never delays its answers
// beyond what the routes themselves take, and a client can make it hold only a little.
//
// A client that holds every place cannot keep a probe out: when all places are taken, the
// oldest connection whose request has not come whole (and has had a fair time to send it) is
// closed to make room, and a request head must come whole soon after the accept. A descriptor
// is kept in reserve, so that the listener still accepts and answers when the process has run
// out of descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "web/error.hpp"

namespace web {

struct OperationsAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Builds an answer on the listener's thread: it should be quick and bounded in size.
using OperationsRoute = std::function<OperationsAnswer()>;

struct OperationsLimits {
  std::size_t maxConnections = 128;   // served at once; more wait in the kernel's backlog
  std::size_t maxRequestHead = 8192;  // beyond it: 431 and closed
  // From accept to the end of the request head; then closed unanswered.
  std::chrono::milliseconds requestHeadTime{1000};
  std::chrono::milliseconds life{5000};  // from accept to the last byte of the answer
  // A connection is not closed to make room for another before it has been held this long,
  // so that every client has the time to send its request.
  std::chrono::milliseconds keptAtLeast{250};
};

class OperationsListener {
 public:
  explicit OperationsListener(std::map<std::string, OperationsRoute, std::less<>> routes,
                              OperationsLimits limits = {});
  ~OperationsListener();  // stops the thread; open connections are closed
  OperationsListener(const OperationsListener&) = delete;
  OperationsListener& operator=(const OperationsListener&) = delete;

  // Listens on host:port (an empty host: every address) and starts the thread.
  Result start(std::string_view host, std::int64_t port);
  // As the start-up line shows it, e.g. "127.0.0.1:9464".
  std::string address() const;
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole answer for one request head, as the listener sends it. For tests.
std::string operationsAnswerFor(std::string_view requestHead,
                                const std::map<std::string, OperationsRoute, std::less<>>& routes);

}  // namespace web
