// What every reply decoder must agree on with Boost.JSON's own value parser: the first JSON
// value of a body is well-formed exactly when the decoder reports no syntax error.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "fuzz_support.hpp"
#include "sdk/plinqo.hpp"

namespace fuzz {

// The body's first JSON value, read with the same options as the decoders; nothing when it
// is malformed or cut short.
inline std::optional<boost::json::value> firstJsonValue(std::string_view body) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // the decoders repair such text instead of failing
  boost::json::stream_parser parser({}, options);
  boost::json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return std::nullopt;
  return parser.release();
}

// Errors about a member's type start with "json: " or "access token reply: "; any other
// text stands for a malformed body.
inline bool isSyntaxError(const sdk::Err& err) {
  if (!err) return false;
  const std::string_view text = err->text;
  return !text.starts_with("json: ") && !text.starts_with("access token reply: ");
}

// Checks the decoder's verdict against the reference parse; returns the parsed value.
inline std::optional<boost::json::value> checkSyntaxVerdict(std::string_view body,
                                                            const sdk::Err& err) {
  auto value = firstJsonValue(body);
  if (value) {
    check(!isSyntaxError(err), "a well-formed body reported as malformed", body);
  } else {
    check(isSyntaxError(err), "a malformed body decoded", body);
    check(!err->text.empty(), "an empty decoder error", body);
  }
  return value;
}

// A reply that is not an object (or null) is refused with this text, for the label replies.
inline void checkNonObjectReply(const std::optional<boost::json::value>& value, const sdk::Err& err,
                                std::string_view body) {
  if (!value || value->is_object() || value->is_null()) return;
  check(err && err->text.starts_with("json: reply is ") && err->text.ends_with(", want an object"),
        "a reply that is not an object", body);
}

}  // namespace fuzz
