// One GET on a libcurl easy handle, set up the way every request of the service client is set
// up: CurlHttpClient's pooled requests and the diagnostic probes share this, so trust store,
// proxies, limits and error texts cannot drift apart. Internal to the sdk (libcurl stays inside
// src/sdk).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/http_client.hpp"

namespace sdk {

// Equal apart from the letter case of ASCII letters (schemes, header names).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace sdk

namespace sdk::curl {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// libcurl keeps a reference count: every user holds one for its lifetime.
class Global {
 public:
  Global() : initialised_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~Global() {
    if (initialised_) curl_global_cleanup();
  }
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

 private:
  bool initialised_;
};

using Clock = std::chrono::steady_clock;

// One request's state, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const HttpLimits& transferLimits, CURL* curl) : limits(transferLimits), handle(curl) {}

  const HttpLimits& limits;
  CURL* handle;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> tlsStarted;
  std::optional<Clock::time_point> requestSent;
  std::string body;
  const BodySink* sink = nullptr;  // when set, the body goes there instead of into `body`
  std::size_t received = 0;        // body bytes so far
  std::string abortCause;          // why a callback stopped the transfer
  CallOutcome abortOutcome = CallOutcome::other;  // its kind
  // Connections to this port on this machine's own addresses are refused (0: none).
  std::uint16_t refusedPort = 0;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Syntax only: an unsupported scheme is refused when the request is made. The error reads
// `parse "URL": cause`.
Err checkUrlSyntax(const std::string& url);

// Sets the options of one request and keeps the first failure, naming the option, so that a
// request libcurl cannot be set up for fails with a message instead of going out otherwise.
// Every option the sdk sets goes through one of these. After a refusal the options that follow
// are not set: the handle is not used for a request.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* curl) : curl_(curl) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (!failure_) noteResult(option, curl_easy_setopt(curl_, option, value));
  }
  // For an option whose refusal leaves the request as good as before.
  template <typename Value>
  void setUnchecked(CURLoption option, Value value) {
    if (failure_) return;
    [[maybe_unused]] const CURLcode ignored = curl_easy_setopt(curl_, option, value);
  }

  // "setting option CONNECT_ONLY: A libcurl function was given a bad argument", for the first
  // option refused; none when every option took.
  std::optional<std::string> failure() && { return std::move(failure_); }

 private:
  void noteResult(CURLoption option, CURLcode code);

  CURL* curl_;
  std::optional<std::string> failure_;
};

// Sets every option of a GET of `url` on a freshly reset handle, through `options`:
// protocols, redirects (nine followed at most), HTTP/2 over TLS, the limits, gzip, user agent,
// `headers`, the proxy for the URL's scheme, NO_PROXY, the trust store, and the callbacks that
// fill `transfer` and enforce the TLS and reply limits. `transfer` and `headers` must outlive
// the request. A caller sets its own options after these on the same setter, then asks it for
// a failure: a request with a refused option must not go out.
void configureGet(OptionSetter& options, const std::string& url, const HttpSettings& settings,
                  const HttpLimits& limits, curl_slist* headers, Transfer& transfer);

// "30000 ms": a limit as the error texts give it.
std::string describeLimit(std::chrono::milliseconds limit);

// The cause of a failed transfer in words: a callback's reason, else libcurl's.
std::string failureCause(CURLcode code, const Transfer& transfer);

// The kind of failure, from a fixed set, for the observer of the service's calls.
CallOutcome failureOutcome(CURLcode code, const Transfer& transfer);

}  // namespace sdk::curl
