#include "web/app.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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

constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kPlain = "\x1b[0m";

// Errors that say nothing about the listener itself: the next accept may well work.
bool passingAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
         error == ECONNABORTED;
}

// A connection that failed between the handshake and accept(); the listener is fine.
bool abandonedConnection(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EPROTO ||
         error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
         error == EOPNOTSUPP || error == ENETDOWN || error == ENETUNREACH;
}

bool colourFor(const LineSink& out) {
  return writesToStdout(out) && ::isatty(STDOUT_FILENO) == 1;
}

std::string painted(std::string_view text, bool colour) {
  return colour ? fmt::format("{}{}{}", kGreen, text, kPlain) : std::string(text);
}

}  // namespace

struct App::Impl {
  Impl() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Router router;
  std::vector<Layer> layers;
  std::unique_ptr<Renderer> renderer;
  std::optional<detail::ServerParts> parts;
  // Set when routes, layers or the renderer changed since the chains were composed: serving
  // again after a shutdown must not recompose under connections that still run.
  bool recompose = true;

  std::mutex listenerMutex;
  detail::Listener listener;
  std::function<void(std::uint16_t port)> listening;
  bool serving = false;
  bool stopRequested = false;
  detail::FileDescriptor wake;

  std::mutex connectionsMutex;
  std::condition_variable connectionsClosed;
  std::unordered_set<int> openConnections;
  bool closingConnections = false;
  std::atomic<std::uint64_t> connectionsEnded{0};  // closed by their connection thread

  bool waitForWake(std::chrono::milliseconds pause) const {
    pollfd waiting{wake.get(), POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(pause.count())) > 0;
  }

  void drainWake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(wake.get(), &count, sizeof count);
  }

  // Closes under the lock, so the number cannot be reused while the destructor shuts down the
  // open connections.
  void closeConnection(int socket) {
    std::lock_guard lock(connectionsMutex);
    openConnections.erase(socket);
    ::close(socket);
    if (openConnections.empty()) connectionsClosed.notify_all();
  }

  void startConnection(int socket, const sockaddr_storage& peer,
                       const detail::ThreadAttributes& threadAttributes,
                       const AppOptions& options) {
    detail::configureAccepted(socket);
    {
      std::lock_guard lock(connectionsMutex);
      if (closingConnections) {
        ::close(socket);
        return;
      }
      openConnections.insert(socket);
    }
    auto serveIt = [this, socket, peerHost = detail::numericHost(peer)]() {
      detail::SocketStream stream(socket, [this, socket] {
        connectionsEnded.fetch_add(1, std::memory_order_relaxed);
        closeConnection(socket);
      });
      detail::serveConnection(*parts, stream, peerHost);
    };
    if (Result failure = detail::startDetachedThread(threadAttributes, std::move(serveIt))) {
      closeConnection(socket);
      options.out(fmt::format("{}: http: {}\n", options.name, failure->text()));
    }
  }

  void dropAllConnections() {
    std::unique_lock lock(connectionsMutex);
    closingConnections = true;
    for (int socket : openConnections) ::shutdown(socket, SHUT_RDWR);
    connectionsClosed.wait(lock, [this] { return openConnections.empty(); });
  }
};

App::App(AppOptions options)
    : impl_(std::make_unique<Impl>()),
      options_(std::move(options)),
      logger_(options_.name, options_.out, colourFor(options_.out)),
      answerBudget_(options_.answerBudgetBytes, options_.answerStalledAfter) {}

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
  if (impl_->listening) impl_->listening(impl_->listener.port);
  return std::nullopt;
}

void App::whenListening(std::function<void(std::uint16_t port)> listening) {
  impl_->listening = std::move(listening);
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
    if (!impl_->listener.socket) return Error("http: Server closed");
    if (impl_->stopRequested) {
      impl_->listener.socket.reset();
      return std::nullopt;
    }
    impl_->serving = true;
    listening = impl_->listener.socket.get();
    address = impl_->listener.address;
  }
  composeIfChanged();

  detail::ThreadAttributes threadAttributes(detail::kConnectionStackSize);
  std::chrono::milliseconds pause{0};
  Result outcome;
  for (;;) {
    pollfd waiting[2] = {{listening, POLLIN, 0}, {impl_->wake.get(), POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      outcome = Error(fmt::format("poll: {}", detail::errnoText(errno)));
      break;
    }
    if (waiting[1].revents != 0) break;

    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int accepted =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (accepted < 0) {
      int error = errno;
      if (abandonedConnection(error)) continue;
      if (!passingAcceptError(error)) {
        outcome =
            Error(fmt::format("accept tcp {}: accept4: {}", address, detail::errnoText(error)));
        break;
      }
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      std::string line =
          fmt::format("{}: http: Accept error: accept tcp {}: accept4: {}; retrying in ",
                      options_.name, address, detail::errnoText(error));
      appendHumanDuration(line, pause);
      line += '\n';
      options_.out(line);
      if (impl_->waitForWake(pause)) break;
      continue;
    }
    pause = std::chrono::milliseconds{0};
    impl_->startConnection(accepted, peer, threadAttributes, options_);
  }

  std::lock_guard lock(impl_->listenerMutex);
  impl_->serving = false;
  impl_->listener.socket.reset();
  impl_->drainWake();
  return outcome;
}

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
  return impl_->serving && !impl_->stopRequested;
}

Result App::checkServing(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  {
    std::lock_guard lock(impl_->listenerMutex);
    if (!impl_->serving || impl_->stopRequested) return Error("the listener is not serving");
    if (::getsockname(impl_->listener.socket.get(), reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      return Error(fmt::format("getsockname: {}", detail::errnoText(errno)));
    }
  }
  const std::uint64_t endedBefore = impl_->connectionsEnded.load(std::memory_order_relaxed);
  detail::Dialled dialled = detail::dialLoopback(address, deadline);
  if (dialled.failure) return dialled.failure;
  // Our half closed: the connection thread reads the end at once, and closes its side.
  ::shutdown(dialled.socket.get(), SHUT_WR);
  if (!detail::awaitPeerClose(dialled.socket.get(), deadline)) {
    return Error(
        fmt::format("no connection thread closed a test connection within {} ms", limit.count()));
  }
  if (impl_->connectionsEnded.load(std::memory_order_relaxed) == endedBefore) {
    return Error("a test connection was closed without a connection thread");
  }
  return std::nullopt;
}

Result App::start(std::int64_t port) {
  bool colour = colourFor(options_.out);
  if (options_.banner) {
    std::string version = painted(fmt::format("v{}", plinqo::kVersion), colour);
    options_.out(
        fmt::format("               _\n"
                    " __ __ _____  | |__\n"
                    " \\ V  V / -_) | '_ \\\n"
                    "  \\_/\\_/\\___| |_.__/  plinqo-web {}\n"
                    "HTTP/1.x, requests read by Boost.Beast {}.{}, a thread for each connection\n"
                    "_______________________________________________\n",
                    version, BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000));
  }
  if (Result failure = listen("", port)) return failure;
  options_.out(fmt::format("⇨ http server started on {}\n", painted(listenerAddress(), colour)));
  return serve();
}

}  // namespace web
