// The HTTP client behind the service client: plain GET requests, safe for concurrent use. Its
// libcurl implementation reuses connections across threads; libcurl stays inside the .cpp
// files of src/sdk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/observer.hpp"
#include "sdk/plinqo.hpp"
#include "sdk/secrets.hpp"

namespace sdk {

// What the environment asks of the client, read once when a client is made.
struct HttpSettings {
  std::string httpProxy;   // http_proxy, else HTTP_PROXY (ignored in a CGI environment)
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
  std::string caFile;      // SSL_CERT_FILE: trust store in place of the system's
  std::string caDir;       // SSL_CERT_DIR

  static HttpSettings fromEnvironment();
  // The user names and passwords written in the proxy URLs: a proxy's error may quote them.
  Secrets proxyCredentials() const;
};

// The proxy libcurl is given for `url`: https_proxy for https URLs, else http_proxy (libcurl
// still goes direct to hosts that NO_PROXY names). Empty for none.
std::string_view proxyFor(std::string_view url, const HttpSettings& settings);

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
  // to the site's own port, see CurlHttpClient::refuseOwnPort.)
  std::size_t maxInFlight = 256;
  std::chrono::milliseconds inFlightWait{std::chrono::seconds(30)};
  // Idle handles (each with its connections) kept for reuse; more are closed when given back.
  std::size_t maxIdleHandles = 64;
};

struct HttpReply {
  long status = 0;  // reported, never judged by the service client
  std::string body;
  CallOutcome transport = CallOutcome::ok;  // on failure, its kind
};

// What the client holds and has refused, for the operators.
struct HttpClientState {
  std::size_t inFlight = 0;         // requests under way now
  std::size_t waiting = 0;          // requests in line for a place now
  std::size_t idleHandles = 0;      // pooled handles, each keeping its connections
  std::uint64_t boundWaits = 0;     // requests that had to wait for a place under way
  std::uint64_t boundRefusals = 0;  // of those, the ones that found none in time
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
  // Masked, beside the proxies' credentials, in the cause of a failure, which is libcurl's text.
  const Secrets* secrets = nullptr;
};

// What the service client asks of HTTP: a GET, and what the client holds. An interface, so that
// a test can stand in for the network (tests/support/fake_http_client.hpp); CurlHttpClient is
// the one the programs use.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // What the client was made with; the proxies' credentials in it are secrets.
  virtual const HttpSettings& settings() const = 0;

  // GET without a body; redirects followed (nine at most). On failure the error text is
  // `Get "URL": cause`, or `parse "URL": cause` when the URL cannot be parsed, with the values
  // of passwd and token masked, and in the cause the proxies' credentials and
  // `options.secrets`. Thread-safe.
  std::pair<HttpReply, Err> get(const std::string& url, RequestOptions options = {}) {
    return doGet(url, std::move(options));
  }

  // Quick, and safe beside requests under way.
  virtual HttpClientState state() const = 0;

 protected:
  HttpClient() = default;

 private:
  virtual std::pair<HttpReply, Err> doGet(const std::string& url, RequestOptions options) = 0;
};

// The client over libcurl: a pool of easy handles that reuses connections across threads.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpSettings settings = HttpSettings::fromEnvironment(),
                          HttpLimits limits = {});
  ~CurlHttpClient() override;

  // The one client of the process. The first call initialises libcurl, so make it on the main
  // thread before other threads start (NewThirdApp does).
  static CurlHttpClient& shared();

  const HttpSettings& settings() const override { return settings_; }
  HttpClientState state() const override;

  // The port on which this process's own web server listens. Connections to it on any address
  // of this machine are refused before a request is sent, so that a service that sends the
  // client back to the site (by a redirect, or as its base URL) cannot make a page view call
  // the site again and again. 0: none.
  void refuseOwnPort(std::uint16_t port) { ownPort_ = port; }

 private:
  struct Pool;
  std::pair<HttpReply, Err> doGet(const std::string& url, RequestOptions options) override;

  HttpSettings settings_;
  HttpLimits limits_;
  Secrets proxySecrets_;  // from settings_
  std::atomic<std::uint16_t> ownPort_ = 0;
  std::unique_ptr<Pool> pool_;
};

// The version of libcurl in use, e.g. "7.88.1".
std::string_view httpLibraryVersion();

// The one place where a failed request becomes an error text: `operation "URL": cause`, the
// URL's secrets masked, and `secrets` in the cause. Every HttpClient words its failures so.
Error requestError(std::string_view operation, std::string_view url, std::string_view cause,
                   const Secrets& secrets);

}  // namespace sdk
