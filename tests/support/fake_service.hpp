// A scriptable stand-in for the label service, for tests: an HTTP/1.1 server on a loopback port
// of its own, served by its own thread, that answers exactly what a test tells it to, including
// answers a real service would never give (slow, dropped, redirected, gzipped, wrong status).
//
//   test_support::FakeService service;                       // listens on 127.0.0.1, system-chosen
//   port service.reply("/api/get-access-token",
//                 test_support::FakeReply::json(R"({"rc":"OK","token":"t1","expirt":7200})"));
//   auto app = sdk::NewThirdApp(service.baseUrl(), "uid", "pass");
//   ... exercise the code under test ...
//   EXPECT_EQ(service.requests("/api/get-access-token").size(), 1u);
//
// Which answer a request gets, by the path of its target (the part before '?'):
//   1. the oldest reply queued with enqueue() for that path (used once, then dropped);
//   2. else the handler set with handle() for that path;
//   3. else the standing reply set with reply() for that path;
//   4. else 404 with the body "404 page not found".
// Every request is recorded before it is answered (and before any delay), so once a client has
// its answer, or has given up waiting, requests() already shows the request.
//
// Connections are kept alive while the client wants (HTTP/1.1 keep-alive) unless a reply says
// otherwise; connectionsAccepted() counts the TCP connections accepted so far, which shows
// whether a client reuses its connections.
//
// With a Tls identity the service speaks HTTPS (HTTP/1.1 only, no ALPN); baseUrl() then
// begins with "https://". TestAuthority (test_authority.hpp) issues one for 127.0.0.1.
//
// All member functions are thread-safe. The destructor stops the service and closes every
// connection; requests still waiting on a delay get no answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string body;  // sent as given, byte for byte
  // Extra answer headers, each replacing a header of the same name. Without a Content-Type
  // here the answer carries "application/json; charset=utf-8". Content-Length is always set
  // from the body.
  std::vector<Header> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering (or dropping)
  bool dropConnection = false;         // close the connection instead of answering
  bool closeAfterReply = false;        // answer with "Connection: close", then close

  // A JSON body (any bytes, really) with the given status.
  static FakeReply json(std::string body, int status = 200);
  // A redirect: the status (302 unless given) and a Location header.
  static FakeReply redirect(std::string location, int status = 302);
  // `body` gzip-compressed, with "Content-Encoding: gzip".
  static FakeReply gzipped(std::string_view body);
  // The request is read, then the connection is closed without an answer.
  static FakeReply dropped();
};

// A request as the service received it.
struct RecordedRequest {
  std::string method;
  std::string target;           // the raw request target, e.g. "/api/x?token=a%20b"
  std::vector<Header> headers;  // in the order received, names as sent

  // The target up to '?' (for a proxy's absolute-form target, the whole URL up to '?').
  std::string path() const;
  // The target after '?', still percent-encoded; empty when there is none.
  std::string query() const;
  // The first header of that name (letter case ignored), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The names of all headers, lower-cased, in the order received.
  std::vector<std::string> headerNames() const;
  // The raw (still percent-encoded) value of the first query parameter of that name.
  std::optional<std::string> queryParameter(std::string_view name) const;
};

class FakeService {
 public:
  struct Tls {
    std::string certificatePem;  // the server certificate (chain), PEM
    std::string privateKeyPem;   // its key, PEM
  };

  FakeService();                  // plain HTTP
  explicit FakeService(Tls tls);  // HTTPS
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string baseUrl() const;
  std::uint16_t port() const;

  // The standing answer for `path`, replacing an earlier one.
  void reply(std::string path, FakeReply reply);
  // An answer for the next request to `path` only; several queue up in order.
  void enqueue(std::string path, FakeReply reply);
  // Computes the answer for each request to `path`. Runs on the service's thread, without the
  // service's lock held, so it may call the service's own functions.
  void handle(std::string path, std::function<FakeReply(const RecordedRequest&)> handler);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Those whose path() equals `path`.
  std::vector<RecordedRequest> requests(std::string_view path) const;
  void clearRequests();

  // TCP connections accepted since the start (TLS or not).
  std::size_t connectionsAccepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port with a listening socket that never accepts: connections are made (by the
// kernel) but nothing is ever read or answered, neither HTTP nor a TLS hand-shake.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that refuses connections, for as long as the object lives (a socket is bound
// to it but does not listen, so no other program takes the port meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// `data` gzip-compressed.
std::string gzip(std::string_view data);

}  // namespace test_support
