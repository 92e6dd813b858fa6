// Decoding of the reply to a label deletion.
#include <cstdint>

#include "fuzz_support.hpp"
#include "reply_checks.hpp"
#include "sdk/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  const auto [reply, err] = sdk::decodeDelLabelReply(body);
  // The parsed value is dereferenced further down only after the error return, so a reply decoded
  // without error must have one.
  const auto value = fuzz::checkSyntaxVerdict(body, err);
  fuzz::checkNonObjectReply(value, err, body);
  if (err) {
    // A caller must not find half a reply beside an error, so both fields have to be empty here.
    fuzz::check(reply.Rc.empty() && reply.Errmsg.empty(), "fields filled despite an error", body);
    return 0;
  }
  fuzz::check(fuzz::isValidUtf8(reply.Rc) && fuzz::isValidUtf8(reply.Errmsg),
              "a decoded field is not UTF-8", body);
  if (value->is_null()) {
    fuzz::check(reply.Rc.empty() && reply.Errmsg.empty(), "a null reply filled fields", body);
  }
  return 0;
}
