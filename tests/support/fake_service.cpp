/*
 * Runs a small HTTP or HTTPS server on one background thread, with a coroutine per connection, and
 * looks up answers in tables that test threads fill. The accept loop hands each socket to serve(),
 * which does the TLS hand-shake where there is an identity and then lets exchange() read, record,
 * answer and repeat. The tables and the record of requests are shared between both sides under one
 * mutex; the port is fixed before the thread starts. The rest makes raw sockets that stay silent
 * or refuse, and compresses bodies with zlib.
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "text/ascii.hpp"

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Errors come back as the first element of a tuple instead of being thrown, so a client that hangs
// up ends its coroutine by a plain return.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A loopback socket bound to a port of the system's choosing.
int boundLoopbackSocket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0, left from the zeroed address, lets the system choose; getsockname() then tells which
  // port it took. The caller owns the returned descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

FakeReply FakeReply::json(std::string body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply reply;
  reply.status = status;
  reply.headers.push_back({"Location", std::move(location)});
  return reply;
}

FakeReply FakeReply::gzipped(std::string_view body) {
  FakeReply reply;
  reply.body = gzip(body);
  reply.headers.push_back({"Content-Encoding", "gzip"});
  return reply;
}

FakeReply FakeReply::dropped() {
  FakeReply reply;
  reply.dropConnection = true;
  return reply;
}

std::string RecordedRequest::path() const {
  return target.substr(0, target.find('?'));
}

std::string RecordedRequest::query() const {
  const size_t mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const Header& h : headers) {
    names.push_back(text::lowerCase(h.name));
  }
  return names;
}

std::optional<std::string> RecordedRequest::queryParameter(std::string_view name) const {
  const std::string all = query();
  std::string_view rest = all;
  while (!rest.empty()) {
    const size_t end = rest.find('&');
    const std::string_view parameter = rest.substr(0, end);
    const size_t equals = parameter.find('=');
    // In "token=a%2Fb&x" the name x matches the second parameter, which has no '=': substr(0,
    // npos) is the whole of it and the result is an empty string. A name that does not occur gives
    // nullopt.
    if (parameter.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : std::string(parameter.substr(equals + 1));
    }
    // The last parameter has no '&' after it. Without this break, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

struct FakeService::Impl {
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  explicit Impl(std::optional<Tls> identity) {
    if (identity) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(identity->certificatePem));
      tls->use_private_key(asio::buffer(identity->privateKeyPem), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when the io_context has no
    // work. The socket already listens by now, so a client can connect as soon as the constructor
    // returns.
    asio::co_spawn(io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // stop() abandons coroutines that are waiting, but a handler already running on the thread
  // finishes first, because join() waits for it. The members may only go once the thread has
  // ended.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      ++accepted;
      // With a coroutine per connection, a delayed reply on one does not hold up the others. A
      // handler set with handle() does block them while it runs, as all share the one thread.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Takes the socket by value so that the coroutine frame owns it: returning from here closes the
  // connection. A failed TLS hand-shake leaves no recorded request, though the connection has been
  // counted as accepted.
  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      co_await exchange(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (!ec) co_await exchange(stream);
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    // Lives across the loop because a read may take in the first bytes of the next request too.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [readError, readBytes] = co_await http::async_read(stream, buffer, request, kNoThrow);
      if (readError) co_return;

      RecordedRequest record;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      for (const auto& field : request) {
        record.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      const FakeReply reply = answerFor(record);

      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(kNoThrow);
      }
      if (reply.dropConnection) co_return;

      http::response<http::string_body> response;
      response.version(request.version());
      response.result(static_cast<unsigned>(reply.status));
      response.set(http::field::content_type, "application/json; charset=utf-8");
      for (const Header& header : reply.headers) response.set(header.name, header.value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive() && !reply.closeAfterReply);
      response.prepare_payload();
      auto [writeError, writtenBytes] = co_await http::async_write(stream, response, kNoThrow);
      if (writeError || !response.keep_alive()) co_return;
    }
  }

  FakeReply answerFor(const RecordedRequest& request) {
    const std::string path = request.path();
    Handler handler;
    {
      std::scoped_lock lock(mutex);
      received.push_back(request);
      if (auto queue = queued.find(path); queue != queued.end() && !queue->second.empty()) {
        FakeReply reply = std::move(queue->second.front());
        queue->second.pop_front();
        return reply;
      }
      if (auto found = handlers.find(path); found != handlers.end()) {
        // Only copied here and called after the lock is released: the mutex is not recursive, so a
        // handler that calls requests() or reply() would otherwise deadlock. The copy also stays
        // valid if reply() erases the entry meanwhile.
        handler = found->second;
      } else if (auto standing = replies.find(path); standing != replies.end()) {
        return standing->second;
      } else {
        FakeReply notFound = FakeReply::json("404 page not found", 404);
        notFound.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
        return notFound;
      }
    }
    return handler(request);
  }

  std::optional<asio::ssl::context> tls;  // outlives the io_context and every stream
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Counted on the service's thread and read by tests without the mutex, hence atomic.
  std::atomic<std::size_t> accepted{0};

  // Guards the four containers below, which test threads and the service's thread both use.
  mutable std::mutex mutex;
  std::map<std::string, std::deque<FakeReply>, std::less<>> queued;
  std::map<std::string, Handler, std::less<>> handlers;
  std::map<std::string, FakeReply, std::less<>> replies;
  std::vector<RecordedRequest> received;

  std::thread thread;  // last: started once everything else exists
};

FakeService::FakeService() : impl_(std::make_unique<Impl>(std::nullopt)) {}

FakeService::FakeService(Tls tls) : impl_(std::make_unique<Impl>(std::move(tls))) {}

FakeService::~FakeService() = default;

std::string FakeService::baseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::uint16_t FakeService::port() const {
  return impl_->port;
}

void FakeService::reply(std::string path, FakeReply reply) {
  std::scoped_lock lock(impl_->mutex);
  // answerFor() looks at handlers before standing replies, so a handler left in place would hide
  // the new reply. Queued replies stay and are still used first.
  impl_->handlers.erase(path);
  impl_->replies.insert_or_assign(std::move(path), std::move(reply));
}

void FakeService::enqueue(std::string path, FakeReply reply) {
  std::scoped_lock lock(impl_->mutex);
  impl_->queued[std::move(path)].push_back(std::move(reply));
}

void FakeService::handle(std::string path,
                         std::function<FakeReply(const RecordedRequest&)> handler) {
  std::scoped_lock lock(impl_->mutex);
  impl_->handlers.insert_or_assign(std::move(path), std::move(handler));
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->received;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view path) const {
  std::scoped_lock lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : impl_->received) {
    if (request.path() == path) matching.push_back(request);
  }
  return matching;
}

void FakeService::clearRequests() {
  std::scoped_lock lock(impl_->mutex);
  impl_->received.clear();
}

std::size_t FakeService::connectionsAccepted() const {
  return impl_->accepted.load();
}

SilentListener::SilentListener() {
  socket_ = boundLoopbackSocket(port_);
  // A constructor that throws gets no destructor call, so the socket has to be closed here.
  if (::listen(socket_, 64) != 0) {
    ::close(socket_);
    throw std::runtime_error("listen() failed");
  }
}

SilentListener::~SilentListener() {
  ::close(socket_);
}

RefusingPort::RefusingPort() {
  socket_ = boundLoopbackSocket(port_);
}

RefusingPort::~RefusingPort() {
  ::close(socket_);
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound() gives the largest size the output can need, so one deflate() call with Z_FINISH
  // completes the stream; the surplus is cut off below.
  std::string compressed(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  const int result = deflate(&stream, Z_FINISH);
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked only after deflateEnd(), so that throwing does not leak zlib's state.
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return compressed;
}

}  // namespace test_support
