// The forms of the two URLs the doctor is given: the service's base URL, which the site puts in
// front of every path it requests, and the site's origin, from which browsers load the site.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

// Scheme, host and port, as browsers compare them.
struct Origin {
  std::string scheme;      // "http" or "https"
  std::string host;        // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;  // the scheme's default when none is written

  // "https://labels.example.com", "http://[::1]:8000": the port only when not the default.
  std::string text() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// An http or https URL, reduced to its origin; nullopt when it is neither or has no host.
// The path and what follows are ignored.
std::optional<Origin> originOf(std::string_view url);

// The --site-origin value: an http or https origin, optionally with one trailing "/". Else a
// sentence saying what is wrong with it.
struct SiteOriginCheck {
  std::optional<Origin> origin;
  std::string problem;
};
SiteOriginCheck checkSiteOrigin(std::string_view text);

// What is wrong with a base URL, one sentence each; empty when the form is right.
struct BaseUrlCheck {
  std::optional<Origin> origin;  // when it can be reached at all
  std::vector<std::string> problems;
};
BaseUrlCheck checkBaseUrl(std::string_view url);

// The URL as it may be shown: the sdk's maskSecrets (the password of its user information, or
// a user name that stands alone, replaced by the mask).
std::string withoutCredentials(std::string_view url);

// The part of a URL's user information that withoutCredentials masks (the password, or a user
// name that stands alone); empty when there is none.
std::string credentialsSecret(std::string_view url);

}  // namespace doctor
