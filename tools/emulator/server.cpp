#include "emulator/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "emulator/access_log.hpp"
#include "web/answer_head.hpp"
#include "web/log_fields.hpp"

namespace emulator {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kLargestRequestBody = 1 << 20;

// The numeric host, an IPv4-mapped IPv6 address as IPv4.
std::string numericHost(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// A request that a proxy passed on: its client is not the loopback peer that handed it over.
bool isForwarded(const http::request<http::string_body>& message) {
  for (const std::string_view name : {"Forwarded", "X-Forwarded-For", "X-Real-Ip"}) {
    if (message.find(name) != message.end()) return true;
  }
  return false;
}

// A request that is not HTTP, as opposed to a connection closed or broken.
bool isMalformedRequest(const boost::system::error_code& readError) {
  return readError.category() == http::make_error_code(http::error::end_of_stream).category() &&
         readError != http::error::end_of_stream;
}

// The completion of a spawned coroutine: what it threw goes to the log, where asio::detached
// would drop it without a word. `what` names the coroutine: "a connection".
auto logWhatItThrew(const LogSink& log, std::string_view what) {
  return [&log, what](const std::exception_ptr& thrown) {
    if (!thrown) return;
    std::string reason;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
      reason = "not a std::exception";
    }
    log(formatErrorLine(std::chrono::system_clock::now(),
                        fmt::format("{} ended on an exception: {}", what, reason)));
  };
}

tcp::socket& rawSocket(tcp::socket& socket) {
  return socket;
}
tcp::socket& rawSocket(TlsStream& stream) {
  return stream.next_layer();
}

std::optional<std::string> unreadable(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (file) return std::nullopt;
  return fmt::format("cannot read {}: {}", path, std::strerror(errno));
}

std::variant<asio::ssl::context, std::string> tlsContext(const TlsFiles& files) {
  for (const std::string* path : {&files.certificate, &files.key}) {
    if (auto error = unreadable(*path)) return *error;
  }
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
  boost::system::error_code error;
  context.use_certificate_chain_file(files.certificate, error);
  if (error) {
    return fmt::format("{} holds no usable PEM certificate: {}", files.certificate,
                       error.message());
  }
  context.use_private_key_file(files.key, asio::ssl::context::pem, error);
  const auto code = static_cast<unsigned long>(error.value());
  if (error && ERR_GET_LIB(code) == ERR_LIB_X509 &&
      ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
    return fmt::format("the key in {} does not belong to the certificate in {}", files.key,
                       files.certificate);
  }
  if (error) {
    return fmt::format("{} holds no usable PEM private key: {}", files.key, error.message());
  }
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return fmt::format("the key in {} does not belong to the certificate in {}", files.key,
                       files.certificate);
  }
  return context;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::string answerHead(const Answer& answer, bool keepAlive) {
  const Reply& reply = answer.reply;
  // Always HTTP/1.1, and only statuses Beast knows, so the framework's status line is this one.
  std::string head;
  web::detail::appendStatusLine(head, 11, reply.status);
  head += "Date: ";
  web::detail::appendHttpDate(head, std::chrono::system_clock::to_time_t(
                                        std::chrono::system_clock::now() + answer.clockOffset));
  head += "\r\nServer: plinqo-emulator\r\n";
  if (!reply.contentType.empty()) head += fmt::format("Content-Type: {}\r\n", reply.contentType);
  head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  if (!reply.location.empty()) head += fmt::format("Location: {}\r\n", reply.location);
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// One I/O context per core, each run by a thread of its own: a connection stays on the context
// it was accepted onto, so the handlers of different connections never contend for one
// context's queue (one context shared by N threads measured slowest).
std::vector<std::unique_ptr<asio::io_context>> ioContexts() {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>());
  return contexts;
}

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Server::Impl {
  // Declared before the I/O contexts, so that connections still pending when they go (and the
  // TLS streams in them) are gone before the TLS context.
  std::optional<asio::ssl::context> tls;
  std::vector<std::unique_ptr<asio::io_context>> contexts = ioContexts();
  asio::io_context& io = *contexts.front();  // the listener's
  // The other contexts have no work until a connection comes: they run until stop() all the
  // same.
  std::vector<WorkGuard> keepRunning;
  tcp::acceptor acceptor{io};
  std::size_t nextContext = 0;  // the listener's alone: the context of the next connection
  const Routes& routes;
  LogSink log;
  std::string address;     // as URLs write it
  std::uint16_t port = 0;  // kept, so that no other thread touches the acceptor while it serves

  Impl(const Routes& r, LogSink l) : routes(r), log(std::move(l)) {
    for (const auto& context : contexts) keepRunning.push_back(asio::make_work_guard(*context));
  }

  template <class Stream>
  asio::awaitable<void> serveRequests(Stream& stream, const std::string& peerHost);
  asio::awaitable<void> serveConnection(tcp::socket socket);
  asio::awaitable<void> acceptConnections();
};

template <class Stream>
asio::awaitable<void> Server::Impl::serveRequests(Stream& stream, const std::string& peerHost) {
  const bool peerIsLoopback = isLoopbackHost(peerHost);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLargestRequestBody);
    const auto [readError, readBytes] =
        co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (readError) {
      // A request that is not HTTP gets a 400; a connection closed or broken gets nothing.
      if (isMalformedRequest(readError)) {
        static constexpr std::string_view kBadRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kBadRequest), kUseTuple);
      }
      co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto& message = parser.get();
    const Request request{.method = std::string(message.method_string()),
                          .target = std::string(message.target()),
                          .body = std::move(message.body()),
                          .fromLoopback = peerIsLoopback && !isForwarded(message)};
    const Answer answer = routes.answer(request);
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(kUseTuple);
    }

    bool keepAlive = message.keep_alive() && answer.delivery == Delivery::whole;
    int status = 0;
    std::string_view body = answer.reply.body;
    if (answer.delivery == Delivery::dropped) {
      body = {};
    } else {
      if (answer.delivery == Delivery::truncated) body = body.substr(0, body.size() / 2);
      // A HEAD answer announces the body's length and sends none.
      if (request.method == "HEAD") body = {};
      const std::string head = answerHead(answer, keepAlive);
      const std::array buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
      const auto [writeError, written] = co_await asio::async_write(stream, buffers, kUseTuple);
      if (writeError) keepAlive = false;
      status = answer.reply.status;
    }
    log(formatRequestLine(RequestRecord{
        .time = std::chrono::system_clock::now(),
        .remoteIp = answer.logPeer
                        ? peerHost
                        : web::remoteIp(message["X-Forwarded-For"], message["X-Real-Ip"], peerHost),
        .method = request.method,
        .target = request.target,
        .status = status,
        .latency = std::chrono::steady_clock::now() - start,
        .bytesOut = body.size(),
        .fault = answer.faults}));
    if (!keepAlive) {
      // No TLS close_notify: a cut-off or dropped answer must look like a connection lost.
      boost::system::error_code ignored;
      rawSocket(stream).shutdown(tcp::socket::shutdown_both, ignored);
      rawSocket(stream).close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> Server::Impl::serveConnection(tcp::socket socket) {
  boost::system::error_code error;
  socket.set_option(tcp::no_delay(true), error);
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) co_return;
  const std::string peerHost = numericHost(peer.address());
  if (!tls) {
    co_await serveRequests(socket, peerHost);
    co_return;
  }
  TlsStream stream(std::move(socket), *tls);
  const auto [handshakeError] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (handshakeError) co_return;  // the client refused the certificate, or spoke no TLS
  co_await serveRequests(stream, peerHost);
}

asio::awaitable<void> Server::Impl::acceptConnections() {
  for (;;) {
    asio::io_context& connectionContext = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    auto [error, socket] = co_await acceptor.async_accept(connectionContext, kUseTuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors, most likely: give open connections a moment to end.
      asio::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    asio::co_spawn(connectionContext, serveConnection(std::move(socket)),
                   logWhatItThrew(log, "a connection"));
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::variant<std::unique_ptr<Server>, std::string> Server::open(const ServerSettings& settings,
                                                                const Routes& routes, LogSink log) {
  auto impl = std::make_unique<Impl>(routes, std::move(log));
  if (settings.tls) {
    auto context = tlsContext(*settings.tls);
    if (auto* error = std::get_if<std::string>(&context)) return *error;
    impl->tls.emplace(std::get<asio::ssl::context>(std::move(context)));
  }
  const auto cannotListen = [&](const boost::system::error_code& error) {
    return fmt::format("cannot listen on {} port {}: {}", settings.host, settings.port,
                       error.message());
  };
  boost::system::error_code error;
  tcp::resolver resolver(impl->io);
  const auto endpoints =
      resolver.resolve(settings.host, std::to_string(settings.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return cannotListen(error);
  if (endpoints.empty()) return cannotListen(asio::error::host_not_found);
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return cannotListen(error);
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) return cannotListen(error);
  impl->port = bound.port();
  const std::string host = numericHost(bound.address());
  impl->address = bound.address().is_v6() && host.find(':') != std::string::npos
                      ? fmt::format("[{}]:{}", host, bound.port())
                      : fmt::format("{}:{}", host, bound.port());
  asio::co_spawn(impl->io, impl->acceptConnections(), logWhatItThrew(impl->log, "the listener"));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  return impl_->port;
}

std::string Server::baseUrl() const {
  return fmt::format("{}://{}", impl_->tls ? "https" : "http", impl_->address);
}

void Server::run() {
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([context = impl_->contexts[i].get()] { context->run(); });
  }
  impl_->io.run();
}

void Server::stop() {
  for (const auto& context : impl_->contexts) context->stop();
}

}  // namespace emulator
