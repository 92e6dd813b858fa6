/*
 * Parses URLs with Boost.URL, reduces them to scheme, host and port, and words what is wrong with
 * them. The three public checks share one reduction, which stops at the first fault and explains
 * it only if given somewhere to write. The site-origin check then refuses whatever goes beyond an
 * origin, one reason at a time, while the base-URL check keeps the origin and collects every
 * further problem. Credentials are masked or extracted through the sdk.
 */
#include "doctor/urls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "sdk/http_client.hpp"
#include "text/ascii.hpp"

namespace doctor {
namespace {

namespace urls = boost::urls;

std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// The origin of a parsed URL, or why there is none.
std::optional<Origin> originOfParsed(const urls::url_view& url, std::string* problem) {
  const std::string scheme = text::lowerCase(url.scheme());
  if (scheme != "http" && scheme != "https") {
    if (problem) *problem = fmt::format("its scheme is \"{}\", not http or https", url.scheme());
    return std::nullopt;
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    if (problem) *problem = "it names no host";
    return std::nullopt;
  }
  Origin origin{scheme, text::lowerCase(url.host_address()), defaultPort(scheme)};
  if (url.has_port()) {
    const std::string_view port = url.port();
    unsigned value = 0;
    const bool numeric =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) value = static_cast<unsigned>(std::stoul(std::string(port)));
    if (!numeric || value == 0 || value > 65535) {
      if (problem) *problem = fmt::format("its port \"{}\" is not a port number", port);
      return std::nullopt;
    }
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

}  // namespace

std::string Origin::text() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string written = fmt::format("{}://{}{}{}", scheme, ipv6 ? "[" : "", host, ipv6 ? "]" : "");
  if (port != defaultPort(scheme)) written += fmt::format(":{}", port);
  return written;
}

std::optional<Origin> originOf(std::string_view url) {
  const auto parsed = urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  return originOfParsed(*parsed, nullptr);
}

SiteOriginCheck checkSiteOrigin(std::string_view text) {
  const auto parsed = urls::parse_uri(text);
  if (!parsed) return {std::nullopt, "it is not a URL such as https://labels.example.com"};
  std::string problem;
  std::optional<Origin> origin = originOfParsed(*parsed, &problem);
  if (!origin) return {std::nullopt, std::move(problem)};
  if (parsed->has_userinfo()) return {std::nullopt, "an origin carries no user name or password"};
  if ((parsed->encoded_path() != "" && parsed->encoded_path() != "/") || parsed->has_query() ||
      parsed->has_fragment()) {
    return {std::nullopt, "an origin has no path, query or fragment"};
  }
  return {std::move(origin), {}};
}

BaseUrlCheck checkBaseUrl(std::string_view url) {
  BaseUrlCheck check;
  // What the site's "http://%s:9011" makes of an IPv6 address written without brackets.
  const bool bareIpv6 = url.find("://") != std::string_view::npos &&
                        std::count(url.begin(), url.end(), ':') > 2 &&
                        url.find('[') == std::string_view::npos;
  // Returns a copy of check, so a caller can leave with it at once; both uses come while the
  // origin is still empty.
  const auto unusable = [&](std::string problem) {
    if (bareIpv6) problem += " (an IPv6 address has to be written in square brackets: -ip [::1])";
    check.problems.push_back(std::move(problem));
    return check;
  };
  const auto parsed = urls::parse_uri(url);
  if (!parsed) return unusable("it is not a URL such as https://labels.example.com");
  std::string problem;
  check.origin = originOfParsed(*parsed, &problem);
  if (!check.origin) return unusable(std::move(problem));
  // The origin is known from here on, so problems add up instead of ending the check.
  if (parsed->has_userinfo()) {
    check.problems.push_back(
        "it carries a user name or password, which belong in PLINQO_DEMO_UID and "
        "PLINQO_DEMO_PASS");
  }
  const std::string_view path = parsed->encoded_path();
  if (path == "/") {
    check.problems.push_back(
        fmt::format("it ends with \"/\", so the site would request {}//api/get-access-token",
                    withoutCredentials(url.substr(0, url.size() - 1))));
  } else if (!path.empty()) {
    check.problems.push_back(fmt::format(
        "it has the path \"{}\", but the site adds the service's paths (/api/...) to the "
        "scheme, host and port only",
        path));
  }
  if (parsed->has_query() || parsed->has_fragment()) {
    check.problems.push_back("it has a query or fragment, which the site's paths would follow");
  }
  return check;
}

std::string withoutCredentials(std::string_view url) {
  return sdk::maskSecrets(url);
}

std::string credentialsSecret(std::string_view url) {
  const auto info = sdk::userInfoOf(url);
  if (!info) return {};
  return std::string(info->password.value_or(info->user));
}

}  // namespace doctor
