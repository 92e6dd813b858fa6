// The request target as routing, handlers and the access log read it: split into its parts,
// and the query decoded into name/value pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Decodes a raw query (without "?") into name/value pairs in order of appearance: split at
// "&"; empty pieces and pieces holding ";" skipped; split at the first "=" (none: empty value);
// name and value percent-decoded with "+" as a space; a piece with a malformed escape skipped.
// `out` is cleared first (its capacity is kept).
void decodeQuery(std::string_view rawQuery, QueryPairs& out);

// The parts of a target, undecoded.
struct TargetParts {
  std::string_view path;   // what routing matches on: without the query, and without scheme
                           // and authority in the absolute form
  std::string_view query;  // after the first "?", without it
  // The authority of an absolute-form target ("http://user@host:8000/p" gives "host:8000");
  // absent in the origin form.
  std::optional<std::string_view> host;
};

TargetParts splitTarget(std::string_view target);

}  // namespace web
