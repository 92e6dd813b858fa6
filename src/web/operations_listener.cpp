#include "web/operations_listener.hpp"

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
  Clock::time_point deadline;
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
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    std::vector<Pending> pending;
    std::vector<pollfd> waiting;
    for (;;) {
      waiting.clear();
      waiting.push_back({wake.get(), POLLIN, 0});
      const bool room = pending.size() < limits.maxConnections;
      waiting.push_back({room ? listener.socket.get() : -1, POLLIN, 0});
      auto nextDeadline = Clock::time_point::max();
      for (const Pending& one : pending) {
        waiting.push_back(
            {one.socket.get(), static_cast<short>(one.answering ? POLLOUT : POLLIN), 0});
        nextDeadline = std::min(nextDeadline, one.deadline);
      }
      int timeout = -1;
      if (!pending.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - Clock::now()).count();
        timeout = static_cast<int>(std::max<std::int64_t>(0, left));
      }
      if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) return;
      if (waiting[0].revents != 0) return;

      const auto now = Clock::now();
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (waiting[i + 2].revents != 0) serve(pending[i]);
        if (now >= pending[i].deadline) pending[i].socket.reset();
      }
      std::erase_if(pending, [](const Pending& one) { return !one.socket; });
      if (waiting[1].revents != 0) acceptSome(pending);
    }
  }

  void acceptSome(std::vector<Pending>& pending) {
    while (pending.size() < limits.maxConnections) {
      const int accepted =
          ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) return;  // none waiting, or a failure the next poll retries
      pending.push_back(
          {detail::FileDescriptor(accepted), Clock::now() + limits.life, {}, {}, 0, false});
    }
  }

  // Reads or writes what the connection is ready for; resets its socket once it is done.
  void serve(Pending& one) {
    if (!one.answering) {
      char buffer[2048];
      const ssize_t got = ::recv(one.socket.get(), buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) one.socket.reset();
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
      if (errno != EAGAIN && errno != EINTR) one.socket.reset();
      return;
    }
    one.sent += static_cast<std::size_t>(sent);
    if (one.sent == one.answer.size()) {
      ::shutdown(one.socket.get(), SHUT_WR);
      one.socket.reset();
    }
  }

  const std::map<std::string, OperationsRoute, std::less<>> routes;
  const OperationsLimits limits;
  detail::Listener listener;
  detail::FileDescriptor wake;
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
