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
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk {

// An error value: one line of text. Texts are the service's own message (errmsg) when it
// refused, otherwise the HTTP client's or the JSON decoder's. A request URL quoted in an
// error text carries the password and the token masked.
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

class ThirdApp {
 public:
  ThirdApp(std::string host, std::string uid, std::string pass);

  // Creates a label and returns the id the service assigned (which may be empty). Prints the
  // request URL, token masked, as one line on standard output before sending it.
  std::pair<std::string, Err> NewLabel(std::string_view name, std::int64_t width,
                                       std::int64_t height, std::int64_t dpi,
                                       std::string_view subclass, std::string_view refid);
  // Deletes the label with that id.
  Err DelLabel(std::string_view id);
  // The labels of a subclass in the service's order (all labels for an empty subclass). On
  // failure the list is absent, which tells it apart from an empty one.
  std::pair<std::optional<std::vector<TpInfo>>, Err> GetList(std::string_view subclass);
  // The URL of the service's editor for label tpid (a new label when empty), carrying the
  // token. Sends nothing unless a token exchange is due.
  std::pair<std::string, Err> GetEditUrl(std::string_view subclass, std::string_view tpid);

  // Base URL of the service (scheme, host, port; no trailing slash) and the account.
  // Set once, never changed.
  const std::string Host;
  const std::string Uid;
  const std::string Pass;

 private:
  friend struct ThirdAppTestAccess;
  // The cached token while it is valid, else a new one from the service.
  std::pair<std::string, Err> getAccessToken();

  std::mutex tokenMutex_;  // guards Token and Expired_time, held across an exchange
  std::string Token;
  std::int64_t Expired_time = 0;  // Unix seconds from which Token is no longer used
};

// A record with no token; sends nothing.
std::unique_ptr<ThirdApp> NewThirdApp(std::string host, std::string uid, std::string pass);

// Percent-encodes a query component: RFC 3986 unreserved bytes kept, every other byte as %XX
// with upper-case hex.
std::string queryEscape(std::string_view value);

}  // namespace sdk
