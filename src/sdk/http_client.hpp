// The HTTP client behind the service client: plain GET requests over libcurl, safe for
// concurrent use, reusing connections across threads. libcurl stays inside http_client.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/plinqo.hpp"

namespace sdk {

// What the environment asks of the client, read once when a client is made.
struct HttpSettings {
  std::string httpProxy;   // http_proxy, else HTTP_PROXY (ignored in a CGI environment)
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
  std::string caFile;      // SSL_CERT_FILE: trust store in place of the system's
  std::string caDir;       // SSL_CERT_DIR

  static HttpSettings fromEnvironment();
};

struct HttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // name look-up included
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
  // From the moment the request has gone out until the whole reply body is in.
  std::chrono::milliseconds reply{std::chrono::seconds(30)};
  // A connection idle this long is closed, also when no further request comes.
  std::chrono::seconds idleConnection{90};
  std::size_t maxBodyBytes = std::size_t{16} << 20;  // after gzip is undone
  // Requests under way at once; more wait in line, first come, first served, and fail when no
  // place comes free in time. The wait is as long as the reply limit: a request behind a
  // client that keeps hundreds of requests under way still gets its turn. (A service that
  // redirects back to the site no longer multiplies a page view: the client never connects
  // to the site's own port, see HttpClient::refuseOwnPort.)
  std::size_t maxInFlight = 256;
  std::chrono::milliseconds inFlightWait{std::chrono::seconds(30)};
  // Idle handles (each with its connections) kept for reuse; more are closed when given back.
  std::size_t maxIdleHandles = 64;
};

struct HttpReply {
  long status = 0;  // reported, never judged by the service client
  std::string body;
};

// Takes the reply body as it arrives, in order, instead of HttpReply::body; with each part, the
// length the reply announced (0 when it announced none). Parts of a reply that then fails are
// delivered too: the request's error says so.
using BodySink = std::function<void(std::string_view part, std::size_t announcedLength)>;

struct RequestOptions {
  // A new connection for this request. libcurl sends a request again, unasked, when a reused
  // connection turns out dead before any reply byte; a request that acts must not risk that.
  bool freshConnection = false;
  BodySink onBody = nullptr;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = HttpSettings::fromEnvironment(),
                      HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The one client of the process. The first call initialises libcurl, so make it on the main
  // thread before other threads start (NewThirdApp does).
  static HttpClient& shared();

  // GET without a body; redirects followed (nine at most). On failure the error text is
  // `Get "URL": cause`, or `parse "URL": cause` when the URL cannot be parsed, with the values
  // of passwd and token masked. Thread-safe.
  std::pair<HttpReply, Err> get(const std::string& url, RequestOptions options = {});

  // The port on which this process's own web server listens. Connections to it on any address
  // of this machine are refused before a request is sent, so that a service that sends the
  // client back to the site (by a redirect, or as its base URL) cannot make a page view call
  // the site again and again. 0: none.
  void refuseOwnPort(std::uint16_t port) { ownPort_ = port; }

  // Requests waiting in line for a place now.
  std::size_t requestsWaiting() const;

 private:
  struct Pool;
  HttpSettings settings_;
  HttpLimits limits_;
  std::atomic<std::uint16_t> ownPort_ = 0;
  std::unique_ptr<Pool> pool_;
};

// The one mask for secrets shown on the console or in error texts.
inline constexpr std::string_view kSecretMask = "xxxxx";

// `url` with the values of its passwd and token query parameters replaced by kSecretMask.
std::string maskSecrets(std::string_view url);

}  // namespace sdk
