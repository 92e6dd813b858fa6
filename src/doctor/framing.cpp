/*
 * Decides from raw header texts whether the site may frame the editor. judgeFraming cuts each
 * Content-Security-Policy value into policies, frameAncestors extracts a policy's source list, and
 * sourceMatches tries its sources against the site's origin until one fits. X-Frame-Options is
 * looked at only when no policy held such a list. The pieces passed between these steps are views
 * into the caller's header strings, so they must not outlive them.
 */
#include "doctor/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "text/ascii.hpp"

namespace doctor {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f";

std::string_view trim(std::string_view text) {
  // Text of blanks only has no first character to keep and gives an empty view. Once this search
  // succeeds, the one from the end must succeed too: "  a b " has its ends at 2 and 4, so 3
  // characters remain.
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Splits on `separator`, trimming each piece and dropping empty ones.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further separator find gives npos, which min turns into the text's end; start then
    // becomes size + 1 and ends the loop. After a trailing separator start equals size, which
    // substr accepts, giving an empty piece that is dropped.
    const size_t end = std::min(text.find(separator, start), text.size());
    if (const std::string_view piece = trim(text.substr(start, end - start)); !piece.empty()) {
      pieces.push_back(piece);
    }
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = text.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    const size_t end = text.find_first_of(kBlanks, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    // npos doubles as the loop's end mark. Searching on from `end` skips a whole run of blanks, so
    // no piece is ever empty; sourceMatches relies on that.
    start = end == std::string_view::npos ? end : text.find_first_not_of(kBlanks, end);
  }
  return pieces;
}

// Per CSP's scheme-part matching: an http source also admits https (the secure upgrade).
bool schemeMatches(std::string_view sourceScheme, std::string_view scheme) {
  if (sourceScheme == scheme) return true;
  // One way only: an https source does not admit an http page.
  return sourceScheme == "http" && scheme == "https";
}

bool sameOrigin(const Origin& a, const Origin& b) {
  return a == b;
}

// One source expression of frame-ancestors against the framing page's origin.
bool sourceMatches(std::string_view expression, const Origin& site, const Origin& editor) {
  // Lower-cased so that case does not matter in the source; site.host is compared as it stands and
  // has to be in lower case already. The views cut below point into this string, so it must live
  // as long as they do.
  const std::string source = text::lowerCase(expression);
  if (source == "*") return true;  // every http(s) origin
  if (source == "'self'") {
    return sameOrigin(site, editor) ||
           (editor.scheme == "http" && site.scheme == "https" && site.host == editor.host);
  }
  if (source.front() == '\'') return false;  // other keywords, nonces and hashes
  std::string_view rest = source;
  std::optional<std::string_view> scheme;
  // Looks for "://" and not just a colon, so that "example.com:8443" is not taken to have the
  // scheme "example.com".
  if (const size_t colon = rest.find(':');
      colon != std::string_view::npos && rest.substr(colon).starts_with("://")) {
    scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 3);
  } else if (!rest.empty() && rest.back() == ':' && rest.find(':') == rest.size() - 1) {
    return schemeMatches(rest.substr(0, rest.size() - 1), site.scheme);  // "https:"
  }
  // A source without a scheme takes the editor's: for an https editor, "example.com" refuses an
  // http page, while for an http editor it admits both schemes.
  if (!schemeMatches(scheme.value_or(editor.scheme), site.scheme)) return false;

  rest = rest.substr(0, rest.find('/'));  // a path does not restrict ancestors' origins
  std::string_view host = rest;
  std::optional<std::string_view> port;
  // The last colon starts a port only if there are no brackets, because an IPv6 address has colons
  // of its own. "[::1]:9000" takes the second branch and gives host "[::1]" and port "9000"; the
  // brackets come off afterwards for the comparison with site.host.
  if (const size_t colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else if (const size_t bracket = rest.find("]:"); bracket != std::string_view::npos) {
    host = rest.substr(0, bracket + 1);
    port = rest.substr(bracket + 2);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.starts_with("*.")) {
    // Keeping the dot stops "badexample.com" from matching "*.example.com". The host must also be
    // longer than this suffix, so "example.com" itself does not match, but "a.example.com" does.
    const std::string_view parent = host.substr(1);  // ".example.com"
    if (site.host.size() <= parent.size() || !std::string_view(site.host).ends_with(parent)) {
      return false;
    }
  } else if (host != site.host) {
    return false;
  }
  if (!port) return site.port == (site.scheme == "https" ? 443 : 80);
  if (*port == "*") return true;
  return *port == std::to_string(site.port);
}

// The frame-ancestors source list of one policy, if the policy has the directive.
std::optional<std::vector<std::string_view>> frameAncestors(std::string_view policy) {
  for (const std::string_view directive : split(policy, ';')) {
    const std::vector<std::string_view> tokens = splitBlanks(directive);
    if (tokens.empty()) continue;
    // Only the first occurrence of a directive counts; so only the first frame-ancestors.
    if (text::lowerCase(tokens.front()) == "frame-ancestors") {
      // A directive without sources gives an empty list, which sourceListAllows refuses; nullopt
      // instead means that this policy says nothing about framing. The two must stay distinct.
      return std::vector<std::string_view>(tokens.begin() + 1, tokens.end());
    }
  }
  return std::nullopt;
}

bool sourceListAllows(const std::vector<std::string_view>& sources, const Origin& site,
                      const Origin& editor) {
  if (sources.empty()) return false;
  // 'none' counts only when it stands alone. Beside other sources it reaches sourceMatches, where
  // its leading quote makes it match nothing, and the others decide.
  if (sources.size() == 1 && text::lowerCase(sources.front()) == "'none'") return false;
  return std::any_of(sources.begin(), sources.end(),
                     [&](std::string_view source) { return sourceMatches(source, site, editor); });
}

std::string joined(const std::vector<std::string_view>& sources) {
  return fmt::format("{}", fmt::join(sources, " "));
}

}  // namespace

FramingVerdict judgeFraming(const std::vector<std::string>& frameOptions,
                            const std::vector<std::string>& securityPolicies, const Origin& editor,
                            const Origin& site) {
  // Each header may carry several policies, separated by commas; every one is enforced.
  bool sawFrameAncestors = false;
  for (const std::string& header : securityPolicies) {
    for (const std::string_view policy : split(header, ',')) {
      const auto sources = frameAncestors(policy);
      if (!sources) continue;
      // One refusing policy returns at once, so if this is set when the loops end, each policy
      // with the directive admitted the site.
      sawFrameAncestors = true;
      if (!sourceListAllows(*sources, site, editor)) {
        return {false, fmt::format("its Content-Security-Policy \"frame-ancestors {}\" does not "
                                   "admit {}",
                                   joined(*sources), site.text())};
      }
    }
  }
  if (sawFrameAncestors) {
    return {true,
            fmt::format("its Content-Security-Policy frame-ancestors admits {}", site.text())};
  }

  // A set in lower case, so repeats collapse: "DENY, deny" is one value and not a conflict.
  std::set<std::string> values;
  for (const std::string& header : frameOptions) {
    for (const std::string_view value : split(header, ',')) values.insert(text::lowerCase(value));
  }
  const auto has = [&](std::string_view value) { return values.count(std::string(value)) > 0; };
  // A conflict takes two or more different values of which at least one is known, so "sameorigin,
  // foo" is refused. Several unknown values alone pass on to the last return.
  if (values.size() > 1 && (has("deny") || has("allowall") || has("sameorigin"))) {
    return {false, "its X-Frame-Options carries conflicting values, which browsers treat as DENY"};
  }
  if (values.size() == 1 && has("deny")) {
    return {false, "its X-Frame-Options: DENY forbids framing by any page"};
  }
  if (values.size() == 1 && has("sameorigin") && !sameOrigin(site, editor)) {
    return {false, fmt::format("its X-Frame-Options: SAMEORIGIN allows framing only by pages of "
                               "{}, not {}",
                               editor.text(), site.text())};
  }
  if (values.empty()) return {true, "no X-Frame-Options or CSP frame-ancestors restricts framing"};
  if (values.size() == 1 && has("allowall")) {
    return {true, "its X-Frame-Options: ALLOWALL allows framing by any page"};
  }
  if (values.size() == 1 && has("sameorigin")) {
    return {true, fmt::format("its X-Frame-Options: SAMEORIGIN admits {}", site.text())};
  }
  // Only unknown values are left here, and the empty set has already returned, so begin() is
  // valid; of several values it gives the first in sorted order.
  return {true, fmt::format("browsers ignore its X-Frame-Options value \"{}\"", *values.begin())};
}

}  // namespace doctor
