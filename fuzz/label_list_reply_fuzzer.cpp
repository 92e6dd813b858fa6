// Decoding of the label list reply.
#include <cstdint>

#include "fuzz_support.hpp"
#include "reply_checks.hpp"
#include "sdk/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  const auto [reply, err] = sdk::decodeLabelListReply(body);
  const auto value = fuzz::checkSyntaxVerdict(body, err);
  fuzz::checkNonObjectReply(value, err, body);
  // An error must come with a wholly empty reply, the list included, so that no partly decoded
  // labels reach a caller.
  if (err) {
    fuzz::check(reply.Rc.empty() && reply.Errmsg.empty() && reply.Data.empty(),
                "fields filled despite an error", body);
    return 0;
  }
  fuzz::check(fuzz::isValidUtf8(reply.Rc) && fuzz::isValidUtf8(reply.Errmsg),
              "a decoded field is not UTF-8", body);
  // Checked label by label, since the reply's own fields say nothing about the text inside the
  // list.
  for (const sdk::TpInfo& label : reply.Data) {
    fuzz::check(fuzz::isValidUtf8(label.Name) && fuzz::isValidUtf8(label.Subclass) &&
                    fuzz::isValidUtf8(label.Id),
                "a decoded label is not UTF-8", body);
  }
  if (value->is_null()) {
    fuzz::check(reply.Rc.empty() && reply.Errmsg.empty() && reply.Data.empty(),
                "a null reply filled fields", body);
  }
  // With one member per name, spelled exactly, the decoder must give what the value holds.
  if (const auto* object = value->if_object()) {
    const auto* data = object->if_contains("data");
    const auto* array = data != nullptr ? data->if_array() : nullptr;
    const bool spelledOnce = body.find("\"data\"") == body.rfind("\"data\"") &&
                             body.find("\\u") == std::string_view::npos;
    // A size of 1 also excludes a second member whose name differs only in case, such as "Data",
    // which the decoder might take for the list.
    if (array != nullptr && object->size() == 1 && spelledOnce) {
      fuzz::check(reply.Data.size() == array->size(), "label count differs", body);
    }
  }
  return 0;
}
