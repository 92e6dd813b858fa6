/*
 * Splits a request target into its parts and decodes a raw query into pairs. splitTarget only cuts
 * views out of the caller's text, so its results last no longer than that text, while decodeQuery
 * copies into strings the caller owns. Neither reports an error: a malformed piece of a query is
 * left out.
 */
#include "web/query.hpp"

#include "text/ascii.hpp"

namespace web {
namespace {

// Percent-decodes one query component into `out`; false on a malformed escape.
bool unescapeQueryComponent(std::string_view encoded, std::string& out) {
  out.clear();
  // Decoding never makes the text longer, so one reserve is enough.
  out.reserve(encoded.size());
  for (std::size_t index = 0; index < encoded.size(); ++index) {
    const char current = encoded[index];
    if (current == '+') {
      out.push_back(' ');
    } else if (current == '%') {
      // Both digits must be present: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (index + 2 >= encoded.size()) return false;
      const int high = text::hexValue(encoded[index + 1]);
      const int low = text::hexValue(encoded[index + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      index += 2;
    } else {
      out.push_back(current);
    }
  }
  return true;
}

}  // namespace

void decodeQuery(std::string_view rawQuery, QueryPairs& out) {
  // Strings of earlier pairs are overwritten in place, so a vector kept across requests
  // stops allocating once it has seen queries of a similar size.
  std::size_t used = 0;
  while (!rawQuery.empty()) {
    const std::size_t ampersand = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, ampersand);
    // The piece is removed before any check, so each continue below still moves on to the next
    // one.
    rawQuery.remove_prefix(ampersand == std::string_view::npos ? rawQuery.size() : ampersand + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t equals = piece.find('=');
    const std::string_view rawName = piece.substr(0, equals);
    const std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    if (used == out.size()) out.emplace_back();
    auto& [name, value] = out[used];
    // A failed piece can leave half-decoded text in this slot. As used stays put, the next piece
    // overwrites it or the final resize drops it.
    if (!unescapeQueryComponent(rawName, name) || !unescapeQueryComponent(rawValue, value)) {
      continue;
    }
    ++used;
  }
  out.resize(used);
}

TargetParts splitTarget(std::string_view target) {
  TargetParts parts;
  const auto mark = target.find('?');
  if (mark != std::string_view::npos) parts.query = target.substr(mark + 1);
  std::string_view rest = target;
  if (!target.empty() && target.front() != '/') {
    // Absolute form, "http://user@host:8000/path?query".
    auto schemeEnd = target.find("://");
    if (schemeEnd != std::string_view::npos) {
      rest = target.substr(schemeEnd + 3);
      // Cutting the authority out first keeps an "@" in the path or query from being taken for the
      // end of the user part.
      std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
      auto userEnd = authority.rfind('@');
      if (userEnd != std::string_view::npos) authority.remove_prefix(userEnd + 1);
      parts.host = authority;
      auto pathStart = rest.find_first_of("/?");
      rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    }
  }
  parts.path = rest.substr(0, rest.find('?'));
  return parts;
}

}  // namespace web
