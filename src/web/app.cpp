/*
 * Runs the accept loop and hands each accepted socket to a detached thread, which serves it with
 * the composed router, layers and renderer. The loop sleeps in poll on the listener and two event
 * counters, one for shutdown and one for liveness checks, so other threads steer it without
 * touching its sockets. Listener state and connection state have a mutex each. Open sockets and
 * running checks are counted, and the destructor waits for both counts to reach zero because those
 * threads use the App. Handlers, layers and the renderer are composed before the loop accepts
 * anything.
 */
#include "web/app.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/version.hpp>

#include "plinqo/version.hpp"
#include "web/byte_stream.hpp"
#include "web/connection.hpp"
#include "web/idle_memory.hpp"
#include "web/log_fields.hpp"
#include "web/router.hpp"
#include "web/socket.hpp"
#include "web/threads.hpp"

namespace web {
namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kPlain = "\x1b[0m";

// Colour codes are used only on a terminal, so redirected output stays plain text.
bool colourFor(const LineSink& out) {
  return writesToStdout(out) && ::isatty(STDOUT_FILENO) == 1;
}

std::string painted(std::string_view text, bool colour) {
  return colour ? fmt::format("{}{}{}", kGreen, text, kPlain) : std::string(text);
}

// A connection whose client has sent nothing and closed its side: what a liveness check runs
// through the request loop, without a descriptor, so it works when descriptors have run out.
class EndedStream final : public detail::ByteStream {
 public:
  ReadResult read(std::span<char>, std::optional<std::chrono::milliseconds>) override {
    return {Read::end};
  }
  // Reports an errno value as a failed socket send would, so the request loop sees a client that
  // has gone.
  int send(std::string_view, std::string_view) override { return EPIPE; }
  void shutdownWrite() override {}
  void close() override {}
};

}  // namespace

// Shared by the App's methods, the accept loop and the connection threads. listenerMutex guards
// the listener, the serving flags and acceptFailure; connectionsMutex guards the open sockets and
// the check counters. No code here holds both at once, so they have no order to keep.
struct App::Impl {
  Impl()
      : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        checkAsked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Router router;
  std::vector<Layer> layers;
  std::unique_ptr<Renderer> renderer;
  // Empty until the first compose. Connection threads read it without a lock, so it must not be
  // replaced while they run.
  std::optional<detail::ServerParts> parts;
  // Set when routes, layers or the renderer changed since the chains were composed: serving
  // again after a shutdown must not recompose under connections that still run.
  bool recompose = true;

  std::mutex listenerMutex;
  detail::Listener listener;
  std::function<void(std::uint16_t port)> listening;
  std::function<void(int status)> refused;
  bool serving = false;
  bool stopRequested = false;
  // While accepts fail with a passing error: its text, for the readiness probe.
  std::string acceptFailure;
  // Written by shutdown() to get the accept loop out of poll.
  detail::FileDescriptor wake;
  // Written by checkServing; the accept loop answers by starting a check thread.
  detail::FileDescriptor checkAsked;

  std::mutex connectionsMutex;
  std::condition_variable connectionsClosed;
  // A socket is in here from before its thread starts until it is closed.
  std::unordered_set<int> openConnections;
  bool closingConnections = false;
  // The liveness checks, numbered as they are asked; under connectionsMutex.
  std::condition_variable checkAnswered;
  std::uint64_t checksAsked = 0;
  std::uint64_t checksAnswered = 0;  // the highest number a check thread has answered
  std::uint64_t checksFailed = 0;    // the highest number whose thread could not start
  std::string checkFailure;
  std::size_t checksRunning = 0;

  // One read resets the counter to zero however many writes it has collected. The counters are
  // non-blocking, so reading an empty one returns at once.
  static void drain(const detail::FileDescriptor& eventCounter) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(eventCounter.get(), &count, sizeof count);
  }

  // Runs an ended connection through the request loop on a new thread made as connection
  // threads are, and answers the checks asked so far when it is done.
  void startCheck(const detail::ThreadAttributes& threadAttributes) {
    // Drained before the number is read: a check asked in between is either covered by this number
    // or wakes the loop again. The other way round, its wake-up could be lost.
    drain(checkAsked);
    std::uint64_t number = 0;
    {
      std::lock_guard lock(connectionsMutex);
      number = checksAsked;
      // Counted before the thread exists, so the destructor cannot finish between the start and
      // the thread's first step.
      ++checksRunning;
    }
    auto check = [this, number] {
      EndedStream stream;
      detail::serveConnection(*parts, stream, {});
      std::lock_guard lock(connectionsMutex);
      // Check threads may end out of order: if number 3 ends before number 2, the value must stay
      // 3.
      checksAnswered = std::max(checksAnswered, number);
      --checksRunning;
      // Both are notified with the lock held, so a waiting destructor cannot go on and destroy
      // them before these calls are done.
      checkAnswered.notify_all();
      connectionsClosed.notify_all();
    };
    // A Result holds an error when something failed. No thread will answer then, so the failure is
    // recorded under the same number and the asker need not wait out its limit.
    if (Result failure = detail::startDetachedThread(threadAttributes, std::move(check))) {
      std::lock_guard lock(connectionsMutex);
      checksFailed = std::max(checksFailed, number);
      checkFailure = failure->text();
      --checksRunning;
      checkAnswered.notify_all();
    }
  }

  // Closes under the lock, so the number cannot be reused while the destructor shuts down the
  // open connections.
  void closeConnection(int socket) {
    std::lock_guard lock(connectionsMutex);
    openConnections.erase(socket);
    ::close(socket);
    // The last one out wakes the destructor, which waits for connections and checks alike.
    if (openConnections.empty() && checksRunning == 0) connectionsClosed.notify_all();
  }

  void startConnection(int socket, const sockaddr_storage& peer,
                       const detail::ThreadAttributes& threadAttributes,
                       const AppOptions& options) {
    detail::configureAccepted(socket);
    {
      std::lock_guard lock(connectionsMutex);
      // The destructor has already shut down the sockets it knew of; one added now would be missed
      // and could hold it up.
      if (closingConnections) {
        ::close(socket);
        return;
      }
      // Registered before the thread starts, so the thread's own close finds the entry to remove.
      openConnections.insert(socket);
    }
    auto serveIt = [this, socket, peerHost = detail::numericHost(peer)]() {
      detail::SocketStream stream(socket, [this, socket] { closeConnection(socket); });
      detail::serveConnection(*parts, stream, peerHost);
    };
    if (Result failure = detail::startDetachedThread(threadAttributes, std::move(serveIt))) {
      // No thread took the socket over, so it is closed here; left in the set, it would keep the
      // destructor waiting forever.
      closeConnection(socket);
      options.out(fmt::format("{}: http: {}\n", options.name, failure->text()));
    }
  }

  void dropAllConnections() {
    std::unique_lock lock(connectionsMutex);
    closingConnections = true;
    // Shut down, not closed: blocked reads and sends return, while the descriptor stays with its
    // thread, which closes it through closeConnection. The wait below releases the lock that this
    // needs.
    for (int socket : openConnections) ::shutdown(socket, SHUT_RDWR);
    connectionsClosed.wait(lock, [this] { return openConnections.empty() && checksRunning == 0; });
  }
};

// The options are moved into the member first; the logger and the budget then read the member, so
// the order of the members in the class matters.
App::App(AppOptions options)
    : impl_(std::make_unique<Impl>()),
      options_(std::move(options)),
      logger_(options_.name, options_.out, colourFor(options_.out)),
      answerBudget_(options_.answerBudgetBytes, options_.answerStalledAfter) {}

// The connection threads use the router, the renderer and the budget, so the members may go only
// after the last thread has reported its end.
App::~App() {
  shutdown();
  impl_->dropAllConnections();
}

void App::use(Layer layer) {
  impl_->layers.push_back(std::move(layer));
  impl_->recompose = true;
}

void App::setRenderer(std::unique_ptr<Renderer> renderer) {
  impl_->renderer = std::move(renderer);
  impl_->recompose = true;
}

void App::add(std::string method, std::string path, Handler handler) {
  impl_->router.add(std::move(method), std::move(path), std::move(handler));
  impl_->recompose = true;
}

void App::handleError(const Error& error, Context& ctx) const {
  if (ctx.committed()) return;
  int status = 500;
  std::string_view message = "Internal Server Error";
  // An error without a status gives the plain 500, and its own text is not sent. When both it and
  // its inner error carry one, the inner wins: a 500 around a 404 answers 404 with the inner
  // message.
  if (error.status() != 0) {
    const Error* chosen = &error;
    if (error.inner() != nullptr && error.inner()->status() != 0) chosen = error.inner();
    status = chosen->status();
    message = chosen->message();
  }
  Result failure =
      ctx.method() == "HEAD" ? ctx.noContent(status) : ctx.jsonMessage(status, message);
  if (failure) logger_.error(failure->text());
}

Result App::listen(std::string_view host, std::int64_t port) {
  std::lock_guard lock(impl_->listenerMutex);
  if (impl_->serving) return Error("http: already serving");
  detail::Listener opened;
  if (Result failure = detail::openListener(host, port, opened)) return failure;
  impl_->listener = std::move(opened);
  impl_->stopRequested = false;
  // Called with listenerMutex held, so the callback must not call port(), listenerAddress() or
  // shutdown(): they take the same mutex and would deadlock.
  if (impl_->listening) impl_->listening(impl_->listener.port);
  return std::nullopt;
}

void App::whenListening(std::function<void(std::uint16_t port)> listening) {
  impl_->listening = std::move(listening);
}

void App::whenRefused(std::function<void(int status)> refused) {
  impl_->refused = std::move(refused);
}

void App::refused(int status) const {
  if (impl_->refused) impl_->refused(status);
}

std::string App::listenerAddress() const {
  std::lock_guard lock(impl_->listenerMutex);
  return impl_->listener.address;
}

std::uint16_t App::port() const {
  std::lock_guard lock(impl_->listenerMutex);
  return impl_->listener.port;
}

Result App::serve() {
  int listening = -1;
  std::string address;
  {
    std::lock_guard lock(impl_->listenerMutex);
    // Also the result when shutdown() came between listen() and serve(), since it closes a
    // listener that is not being served.
    if (!impl_->listener.socket) return Error("http: Server closed");
    if (impl_->stopRequested) {
      impl_->listener.socket.reset();
      return std::nullopt;
    }
    impl_->serving = true;
    // The loop uses this copy without the lock. It stays valid because, while serving is set,
    // shutdown() only writes to the wake counter and listen() refuses to replace the listener.
    listening = impl_->listener.socket.get();
    address = impl_->listener.address;
  }
  composeIfChanged();

  detail::ThreadAttributes threadAttributes(detail::kConnectionStackSize);
  detail::AcceptPause pause;
  auto resumeAccepting = std::chrono::steady_clock::time_point::min();
  Result outcome;
  for (;;) {
    const bool paused = std::chrono::steady_clock::now() < resumeAccepting;
    // poll ignores a negative descriptor, so a pause stops accepting while shutdown and checks are
    // still noticed. The time-out then ends the wait when the pause is over.
    pollfd waiting[3] = {{paused ? -1 : listening, POLLIN, 0},
                         {impl_->wake.get(), POLLIN, 0},
                         {impl_->checkAsked.get(), POLLIN, 0}};
    if (::poll(waiting, 3, paused ? detail::millisecondsUntil(resumeAccepting) : -1) < 0) {
      if (errno == EINTR) continue;
      outcome = Error(fmt::format("poll: {}", detail::errnoText(errno)));
      break;
    }
    // Looked at before the listener, so a shutdown wins over connections that are still queued.
    if (waiting[1].revents != 0) break;
    if (waiting[2].revents != 0) impl_->startCheck(threadAttributes);
    if (waiting[0].revents == 0) continue;

    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int accepted =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (accepted < 0) {
      const int error = errno;
      const detail::AcceptFailure failure = detail::classifyAcceptFailure(error);
      // The connection went away between poll and accept; nothing is wrong with the listener, so
      // the loop goes straight back to poll.
      if (failure == detail::AcceptFailure::noneWaiting ||
          failure == detail::AcceptFailure::abandoned) {
        continue;
      }
      if (failure == detail::AcceptFailure::broken) {
        outcome =
            Error(fmt::format("accept tcp {}: accept4: {}", address, detail::errnoText(error)));
        break;
      }
      // The connection that could not be accepted stays queued and would make poll return at once,
      // so without a pause the loop would spin and flood the log.
      const std::chrono::milliseconds length = pause.lengthen();
      std::string line =
          fmt::format("{}: http: Accept error: accept tcp {}: accept4: {}; retrying in ",
                      options_.name, address, detail::errnoText(error));
      appendHumanDuration(line, length);
      line += '\n';
      options_.out(line);
      resumeAccepting = std::chrono::steady_clock::now() + length;
      std::lock_guard lock(impl_->listenerMutex);
      impl_->acceptFailure = fmt::format("accept4: {}", detail::errnoText(error));
      continue;
    }
    // Read without the lock because only this thread changes the text; the lock is for
    // acceptFailure(), which reads it from other threads.
    if (!impl_->acceptFailure.empty()) {
      std::lock_guard lock(impl_->listenerMutex);
      impl_->acceptFailure.clear();
    }
    pause.reset();
    impl_->startConnection(accepted, peer, threadAttributes, options_);
  }

  // Every way out of the loop ends here, with the listener closed. The wake counter is emptied
  // under the lock, and shutdown() writes to it only while serving is set, so no old request can
  // stop the next serve(). Connections still open run on.
  std::lock_guard lock(impl_->listenerMutex);
  impl_->serving = false;
  impl_->acceptFailure.clear();
  impl_->listener.socket.reset();
  Impl::drain(impl_->wake);
  return outcome;
}

// emplace destroys the parts that running connection threads use, so routes, layers and renderer
// may change only when no such thread is left.
void App::composeIfChanged() {
  if (!impl_->recompose) return;
  impl_->router.compose(impl_->layers);
  impl_->parts.emplace(detail::ServerParts{*this, impl_->router, impl_->renderer.get()});
  impl_->recompose = false;
}

void App::serveConnection(detail::ByteStream& stream, std::string_view peerHost) {
  composeIfChanged();
  detail::serveConnection(*impl_->parts, stream, peerHost);
}

void App::shutdown() {
  std::lock_guard lock(impl_->listenerMutex);
  impl_->stopRequested = true;
  // The loop closes the listener itself: closed from here, the descriptor's number could be reused
  // while the loop still polls it.
  if (impl_->serving) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(impl_->wake.get(), &one, sizeof one);
  } else {
    impl_->listener.socket.reset();
  }
}

std::size_t App::openConnectionCount() const {
  std::lock_guard lock(impl_->connectionsMutex);
  return impl_->openConnections.size();
}

bool App::serving() const {
  std::lock_guard lock(impl_->listenerMutex);
  // False as soon as a shutdown is asked for, even if the loop has not left yet.
  return impl_->serving && !impl_->stopRequested;
}

std::string App::acceptFailure() const {
  std::lock_guard lock(impl_->listenerMutex);
  return impl_->acceptFailure;
}

Result App::checkServing(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(impl_->listenerMutex);
    if (!impl_->serving || impl_->stopRequested) return Error("the listener is not serving");
  }
  std::unique_lock lock(impl_->connectionsMutex);
  // The number is taken and the loop woken under one lock. One thread can answer several callers:
  // if 4 and 5 are asked before the loop wakes, it runs number 5, and both find the answered count
  // high enough.
  const std::uint64_t number = ++impl_->checksAsked;
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(impl_->checkAsked.get(), &one, sizeof one);
  const bool answered = impl_->checkAnswered.wait_until(lock, deadline, [&] {
    return impl_->checksAnswered >= number || impl_->checksFailed >= number;
  });
  if (!answered) {
    return Error(fmt::format(
        "the accept loop and a new connection thread did not answer within {} ms", limit.count()));
  }
  // Woken by a failure that covers this number, with no answer that does. An answer to this or a
  // later check counts as success even if a start failed too.
  if (impl_->checksAnswered < number) {
    return Error(fmt::format("no connection thread could start: {}", impl_->checkFailure));
  }
  return std::nullopt;
}

Result App::start(std::int64_t port, std::string_view host) {
  bool colour = colourFor(options_.out);
  if (options_.banner) {
    std::string version = painted(fmt::format("v{}", plinqo::kVersion), colour);
    // BOOST_VERSION packs its parts into one number: 108300 gives 108300 / 100000 = 1 and 1083 %
    // 1000 = 83, printed as 1.83.
    options_.out(
        fmt::format("               _\n"
                    " __ __ _____  | |__\n"
                    " \\ V  V / -_) | '_ \\\n"
                    "  \\_/\\_/\\___| |_.__/  plinqo-web {}\n"
                    "HTTP/1.x, requests read by Boost.Beast {}.{}, a thread for each connection\n"
                    "_______________________________________________\n",
                    version, BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000));
  }
  // listen() opens the port before the start-up line is printed, so the line shows the address
  // really bound and never appears for a failed start.
  if (Result failure = listen(host, port)) return failure;
  options_.out(fmt::format("⇨ http server started on {}\n", painted(listenerAddress(), colour)));
  return serve();
}

}  // namespace web
