// Client of the Plinqo label service, acting as one account.
//
// A ThirdApp holds the service's base URL, the account's credentials and a cached access
// token. Every operation first obtains a valid token (exchanging the credentials when none is
// cached or the cached one has expired), then talks to the service with plain GET requests.
// Results and errors come back side by side: the result counts only when the error is empty.
//
// Thread safety: one ThirdApp may be used from any number of threads at once. Token exchanges
// of one record are serialised (at most one in flight); label requests run in parallel over
// one process-wide HTTP client that reuses its connections.
//
// Errors of every operation, as texts:
//   - the service refused: its errmsg as received (empty when it sent none), except that the
//     secrets are masked wherever the message echoes them (below), and bytes that are not
//     UTF-8 read as U+FFFD;
//   - no reply: `Get "URL": cause` (`parse "URL": cause` for a malformed Host), the values of
//     passwd and token masked in URL, the secrets in the cause. Causes include libcurl's own
//     texts, "stopped after 10
//     redirects", "TLS handshake timeout", "no complete reply within 30000 ms" and "reply body
//     larger than 16777216 bytes";
//   - a reply that does not decode: "EOF", "unexpected EOF", "invalid character 'c' looking for
//     beginning of value", or a "json: ..." text naming a member of the wrong type;
//   - an access-token reply without a usable member: an "access token reply: ..." text.
// The secrets, masked in every form that Secrets knows: the password, the current token, and
// the user names and passwords of the HTTP client's proxies.
// The HTTP status of a reply is never examined. Nothing is retried.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/secrets.hpp"

namespace sdk {

class ServiceObserver;

// An error value: one line of text. Texts are the service's own message (errmsg) when it
// refused, otherwise the HTTP client's or the JSON decoder's. Neither the password nor the token
// nor a proxy's credentials show in one.
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
using Err = std::optional<Error>;

// One label as the service lists it.
struct TpInfo {
  std::string Name;
  std::string Subclass;
  std::string Id;
  friend bool operator==(const TpInfo&, const TpInfo&) = default;
};

class HttpClient;

// Unix time in whole seconds: what a cached token's expiry is judged by.
using UnixClock = std::function<std::int64_t()>;

class ThirdApp {
 public:
  // Sends its requests through `client` and judges expiry by `clock`; both must outlive the
  // record. NewThirdApp wires the system clock and the process-wide client.
  ThirdApp(std::string host, std::string uid, std::string pass, HttpClient& client,
           UnixClock clock);

  // Creates a label and returns the id the service assigned (which may be empty). Prints the
  // request URL, token masked, as one line on standard output (one write) before sending it;
  // not when the token step fails. On failure: empty id and the error.
  std::pair<std::string, Err> NewLabel(std::string_view name, std::int64_t width,
                                       std::int64_t height, std::int64_t dpi,
                                       std::string_view subclass, std::string_view refid);
  Err DelLabel(std::string_view id);
  // The labels of a subclass in the service's order (all labels for an empty subclass). On
  // failure the list is absent, which tells it apart from an empty one.
  std::pair<std::optional<std::vector<TpInfo>>, Err> GetList(std::string_view subclass);
  // The URL of the service's editor for label tpid (a new label when empty), carrying the
  // token in clear, for the browser. Sends nothing unless a token exchange is due; fails only
  // with the token step's error.
  std::pair<std::string, Err> GetEditUrl(std::string_view subclass, std::string_view tpid);

  // Tells `observer` of every request to the service from now on (none: nobody is told). Set
  // it before the record is shared between threads; it must outlive the record's use.
  void observeWith(ServiceObserver* observer) { observer_ = observer; }
  // The client its requests go through.
  const HttpClient& client() const { return client_; }
  // The cached token's expiry in Unix seconds, 0 before the first exchange. Does not wait for
  // an exchange under way.
  std::int64_t cachedTokenExpiry() const { return expiryShown_.load(std::memory_order_relaxed); }

  // Base URL of the service (scheme, host, port; no trailing slash) and the account.
  // Set once, never changed.
  const std::string Host;
  const std::string Uid;
  const std::string Pass;

 private:
  friend struct ThirdAppTestAccess;
  // The cached token while it is valid, else a new one from the service.
  std::pair<std::string, Err> getAccessToken();
  std::pair<std::string, Err> exchangeCredentials();
  // What a text about a request carrying `token` must not show.
  Secrets secretsWith(std::string_view token) const;

  HttpClient& client_;
  const UnixClock clock_;
  const Secrets secrets_;  // the password and the proxies' credentials
  ServiceObserver* observer_ = nullptr;
  std::atomic<std::uint64_t> exchangesEnded_{0};  // counts attempts, successful or not
  std::atomic<std::int64_t> expiryShown_{0};      // Expired_time, readable without the lock

  std::mutex tokenMutex_;  // guards Token and Expired_time, held across an exchange
  std::string Token;
  std::int64_t Expired_time = 0;  // Unix seconds from which Token is no longer used
};

// A record with no token, on the system clock and the process-wide HTTP client; sends nothing.
// The first call also initialises that client (and libcurl): make it on the main thread
// before other threads start.
std::unique_ptr<ThirdApp> NewThirdApp(std::string host, std::string uid, std::string pass);

// Percent-encodes a query component: RFC 3986 unreserved bytes kept, every other byte as %XX
// with upper-case hex.
std::string queryEscape(std::string_view value);

}  // namespace sdk
