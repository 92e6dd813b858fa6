// Decoding of the token exchange's reply.
#include <cmath>
#include <cstdint>
#include <limits>

#include "fuzz_support.hpp"
#include "reply_checks.hpp"
#include "sdk/replies.hpp"

namespace {

std::int64_t truncatedSeconds(const boost::json::value& number) {
  if (const auto* value = number.if_int64()) return *value;
  if (const auto* value = number.if_uint64()) {
    return *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(*value);
  }
  const long double truncated = std::trunc(static_cast<long double>(number.get_double()));
  if (std::isnan(truncated)) return 0;  // "0e400" reads as NaN; the value written is a zero
  if (truncated >= 9223372036854775807.0L) return std::numeric_limits<std::int64_t>::max();
  if (truncated <= -9223372036854775808.0L) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(truncated);
}

// Not finite, or longer than ten years: refused like a member of the wrong type.
bool plausibleLifetime(const boost::json::value& number) {
  const double seconds = number.to_number<double>();
  return std::isnan(seconds) || (std::isfinite(seconds) && seconds <= 10.0 * 365 * 24 * 3600);
}

// Text the service sent, as the decoder hands it on: unchanged where it is UTF-8.
bool sameText(std::string_view decoded, std::string_view sent) {
  return fuzz::isValidUtf8(sent) ? decoded == sent : fuzz::isValidUtf8(decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  const auto value = fuzz::firstJsonValue(body);
  const auto [grant, err] = sdk::decodeTokenReply(body);
  // A refusal's text is the service's errmsg, which may read like any other error; so the
  // verdict is checked member by member rather than by the text's form.
  if (!value) {
    fuzz::check(fuzz::isSyntaxError(err), "a malformed body decoded", body);
    return 0;
  }

  const auto* object = value->if_object();
  if (object == nullptr && !value->is_null()) {
    fuzz::check(err && err->text.starts_with("json: reply is "), "a reply that is not an object",
                body);
    return 0;
  }
  const auto* rc = object != nullptr ? object->if_contains("rc") : nullptr;
  if (rc == nullptr || !rc->is_string()) {
    fuzz::check(err && err->text.starts_with("access token reply: \"rc\""),
                "a reply without a string rc", body);
    return 0;
  }
  if (rc->get_string() != "OK") {
    const auto* errmsg = object->if_contains("errmsg");
    if (errmsg != nullptr && errmsg->is_string()) {
      fuzz::check(err && sameText(err->text, errmsg->get_string()),
                  "a refusal does not carry errmsg", body);
    } else {
      fuzz::check(err && err->text.starts_with("access token reply: \"errmsg\""),
                  "a refusal without a string errmsg", body);
    }
    return 0;
  }
  const auto* expirt = object->if_contains("expirt");
  const auto* token = object->if_contains("token");
  const bool usable = expirt != nullptr && expirt->is_number() && plausibleLifetime(*expirt) &&
                      token != nullptr && token->is_string();
  fuzz::check(usable == !err.has_value(), "token verdict", body);
  if (!usable) return 0;
  fuzz::check(sameText(grant.token, token->get_string()), "token text", body);
  fuzz::check(grant.lifetimeSeconds == truncatedSeconds(*expirt), "token lifetime", body);
  return 0;
}
