#include "web/operations_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "web/answer_head.hpp"
#include "web/socket.hpp"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

std::string answerText(const OperationsAnswer& answer, bool withBody,
                       std::string_view extraHeader = {}) {
  std::string text;
  detail::appendStatusLine(text, 11, answer.status);
  fmt::format_to(std::back_inserter(text),
                 "Content-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                 "{}Connection: close\r\n\r\n",
                 answer.contentType, answer.body.size(), extraHeader);
  if (withBody) text += answer.body;
  return text;
}

OperationsAnswer plain(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

// One connection: its request head as it arrives, then its answer as it goes out.
struct Pending {
  detail::FileDescriptor socket;
  Clock::time_point accepted;
  std::string head;
  std::string answer;
  std::size_t sent = 0;
  bool answering = false;
};

}  // namespace

std::string operationsAnswerFor(std::string_view requestHead,
                                const std::map<std::string, OperationsRoute, std::less<>>& routes) {
  const std::string_view line = requestHead.substr(0, requestHead.find("\r\n"));
  const std::size_t firstSpace = line.find(' ');
  const std::size_t lastSpace = line.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace ||
      !line.substr(lastSpace + 1).starts_with("HTTP/1.")) {
    return answerText(plain(400, "400 Bad Request\n"), true);
  }
  const std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  target = target.substr(0, target.find('?'));
  const bool head = method == "HEAD";
  const auto route = routes.find(target);
  if (route == routes.end()) return answerText(plain(404, "404 page not found\n"), !head);
  if (method != "GET" && !head) {
    return answerText(plain(405, "405 method not allowed\n"), true, "Allow: GET, HEAD\r\n");
  }
  try {
    return answerText(route->second(), !head);
  } catch (const std::exception& failure) {
    return answerText(plain(500, fmt::format("500 {}\n", failure.what())), !head);
  }
}

struct OperationsListener::Impl {
  Impl(std::map<std::string, OperationsRoute, std::less<>> routesGiven,
       OperationsLimits limitsGiven)
      : routes(std::move(routesGiven)),
        limits(limitsGiven),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    holdReserve();
  }

  void run() {
    std::vector<Pending> pending;
    std::vector<pollfd> waiting;
    for (;;) {
      if (!reserve) holdReserve();
      const auto now = Clock::now();
      // The next moment something is due: a connection's deadline, the end of a pause, or the
      // moment a connection may be closed to make room.
      auto due = Clock::time_point::max();
      for (const Pending& one : pending) due = std::min(due, deadline(one));
      bool accepting = now >= resumeAccepting;
      if (!accepting) due = std::min(due, resumeAccepting);
      if (accepting && pending.size() >= limits.maxConnections) {
        const Clock::time_point roomAt = oldest(pending)->accepted + limits.keptAtLeast;
        accepting = now >= roomAt;
        if (!accepting) due = std::min(due, roomAt);
      }

      waiting.clear();
      waiting.push_back({wake.get(), POLLIN, 0});
      waiting.push_back({accepting ? listener.socket.get() : -1, POLLIN, 0});
      for (const Pending& one : pending) {
        waiting.push_back(
            {one.socket.get(), static_cast<short>(one.answering ? POLLOUT : POLLIN), 0});
      }
      const int timeout = due == Clock::time_point::max() ? -1 : detail::millisecondsUntil(due);
      if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) return;
      if (waiting[0].revents != 0) return;

      // What has arrived is read before any deadline is looked at.
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (waiting[i + 2].revents != 0) serve(pending[i]);
      }
      const auto later = Clock::now();
      for (Pending& one : pending) {
        if (one.socket && later >= deadline(one)) finish(one);
      }
      std::erase_if(pending, [](const Pending& one) { return !one.socket; });
      if (waiting[1].revents != 0) acceptSome(pending);
    }
  }

  Clock::time_point deadline(const Pending& one) const {
    return one.accepted +
           (one.answering ? limits.life : std::min(limits.requestHeadTime, limits.life));
  }

  // The connection to close first to make room: the oldest whose request has not come whole,
  // else the oldest. Null when there is none.
  static Pending* oldest(std::vector<Pending>& pending) {
    Pending* chosen = nullptr;
    for (Pending& one : pending) {
      if (!one.socket) continue;
      if (chosen == nullptr || (chosen->answering && !one.answering) ||
          (chosen->answering == one.answering && one.accepted < chosen->accepted)) {
        chosen = &one;
      }
    }
    return chosen;
  }

  // The connection to close now to make room: the oldest, once it has been held long enough.
  // Null when there is none.
  Pending* closableForRoom(std::vector<Pending>& pending, Clock::time_point now) const {
    Pending* chosen = oldest(pending);
    return chosen != nullptr && now >= chosen->accepted + limits.keptAtLeast ? chosen : nullptr;
  }

  bool roomCanBeMade(std::vector<Pending>& pending, Clock::time_point now) const {
    return closableForRoom(pending, now) != nullptr;
  }

  // Closes the connection closableForRoom names; false when there is none.
  bool makeRoom(std::vector<Pending>& pending, Clock::time_point now) {
    Pending* chosen = closableForRoom(pending, now);
    if (chosen == nullptr) return false;
    finish(*chosen);
    return true;
  }

  // Whether a connection waits to be accepted: accept4 fails for want of a descriptor before
  // it looks.
  bool connectionWaiting() const {
    pollfd waiting{listener.socket.get(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

  int acceptOne() const {
    return ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }

  void acceptSome(std::vector<Pending>& pending) {
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(pending, [](const Pending& one) { return !one.socket; });
      const bool full = pending.size() >= limits.maxConnections;
      if (full && !roomCanBeMade(pending, now)) return;
      bool roomMade = false;
      int accepted = acceptOne();
      int error = accepted < 0 ? errno : 0;
      if (error == EMFILE || error == ENFILE) {
        if (!connectionWaiting()) return;
        // Out of descriptors: the reserve, or the descriptor of a connection held long
        // enough, makes the room for this one.
        if (!reserve) roomMade = makeRoom(pending, now);
        if (reserve) {
          reserve.reset();
          accepted = acceptOne();
          error = accepted < 0 ? errno : 0;
          if (accepted < 0) holdReserve();
        }
      }
      if (accepted < 0) {
        switch (detail::classifyAcceptFailure(error)) {
          case detail::AcceptFailure::noneWaiting:
            return;
          case detail::AcceptFailure::abandoned:
            continue;
          case detail::AcceptFailure::passing:
          case detail::AcceptFailure::broken:
            resumeAccepting = now + pause.lengthen();
            // No longer than until a connection may make room: the pause grows while no
            // connection can give its descriptor, not past that.
            if (const Pending* first = oldest(pending)) {
              resumeAccepting =
                  std::min(resumeAccepting, std::max(now + detail::AcceptPause::kFirst,
                                                     first->accepted + limits.keptAtLeast));
            }
            return;
        }
      }
      pause.reset();
      if (full && !roomMade) makeRoom(pending, now);
      pending.push_back({detail::FileDescriptor(accepted), now, {}, {}, 0, false});
    }
  }

  // Holds a descriptor in reserve, when one can be had: a duplicate of the wake counter, which
  // is never read through it.
  void holdReserve() { reserve.reset(::fcntl(wake.get(), F_DUPFD_CLOEXEC, 0)); }

  // Closes the connection. Without a reserve, its descriptor becomes the reserve instead, in
  // one step, so that no other thread can take it in between.
  void finish(Pending& one) {
    if (!reserve && ::dup3(wake.get(), one.socket.get(), O_CLOEXEC) >= 0) {
      reserve.reset(one.socket.release());
      return;
    }
    one.socket.reset();
  }

  // Reads or writes what the connection is ready for; closes it once it is done.
  void serve(Pending& one) {
    if (!one.answering) {
      char buffer[2048];
      const ssize_t got = ::recv(one.socket.get(), buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) finish(one);
        return;
      }
      one.head.append(buffer, static_cast<std::size_t>(got));
      if (one.head.find("\r\n\r\n") != std::string::npos) {
        one.answer = operationsAnswerFor(one.head, routes);
      } else if (one.head.size() > limits.maxRequestHead) {
        one.answer = answerText(plain(431, "431 Request Header Fields Too Large\n"), true);
      } else {
        return;
      }
      std::string().swap(one.head);
      one.answering = true;
    }
    const ssize_t sent = ::send(one.socket.get(), one.answer.data() + one.sent,
                                one.answer.size() - one.sent, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) finish(one);
      return;
    }
    one.sent += static_cast<std::size_t>(sent);
    if (one.sent == one.answer.size()) {
      ::shutdown(one.socket.get(), SHUT_WR);
      finish(one);
    }
  }

  const std::map<std::string, OperationsRoute, std::less<>> routes;
  const OperationsLimits limits;
  detail::Listener listener;
  detail::FileDescriptor wake;
  detail::FileDescriptor reserve;
  detail::AcceptPause pause;
  Clock::time_point resumeAccepting = Clock::time_point::min();
  std::thread thread;
};

OperationsListener::OperationsListener(std::map<std::string, OperationsRoute, std::less<>> routes,
                                       OperationsLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), limits)) {}

OperationsListener::~OperationsListener() {
  if (impl_->thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(impl_->wake.get(), &one, sizeof one);
    impl_->thread.join();
  }
}

Result OperationsListener::start(std::string_view host, std::int64_t port) {
  if (impl_->thread.joinable()) return Error("already listening");
  if (Result failure = detail::openListener(host, port, impl_->listener)) return failure;
  impl_->thread = std::thread([this] { impl_->run(); });
  return std::nullopt;
}

std::string OperationsListener::address() const {
  return impl_->listener.address;
}

std::uint16_t OperationsListener::port() const {
  return impl_->listener.port;
}

}  // namespace web
