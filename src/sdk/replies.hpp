// Decoding of the service's JSON replies. Only the first JSON value of a body is read; whatever
// follows it is ignored. Decoder errors read "EOF" (nothing but blanks), "unexpected EOF" (a value
// cut short), "invalid character 'c' looking for beginning of value" (a body that does not start a
// JSON value), or describe the misfit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/plinqo.hpp"

namespace sdk {

// Label replies: a member matches a field by its exact name or else apart from letter case, the
// last match counting; an absent or null member leaves the field empty; a member of another
// JSON type fails the decoding. A JSON null reply leaves every field empty.
struct NewLabelReply {
  std::string Rc;
  std::string Errmsg;
  std::string Id;
};
struct DelLabelReply {
  std::string Rc;
  std::string Errmsg;
};
struct LabelListReply {
  std::string Rc;
  std::string Errmsg;
  std::vector<TpInfo> Data;  // a null label gives a TpInfo of empty strings
};

std::pair<NewLabelReply, Err> decodeNewLabelReply(std::string_view body);
std::pair<DelLabelReply, Err> decodeDelLabelReply(std::string_view body);
std::pair<LabelListReply, Err> decodeLabelListReply(std::string_view body);

// The most labels one list reply may hold. A reply within the 16 MiB body cap could otherwise
// list 5.6 million empty labels, half a gigabyte as decoded records before any page is made of
// them; 100,000 labels is ten times the largest list measured (bench/RESULTS.md, section 8:
// 10,000 labels make a 4.7 MB page in 11 ms), and decodes into at most about 10 MB of records
// plus their texts. A longer list fails with
// tooManyLabelsText.
inline constexpr std::size_t kMaxListedLabels = 100000;

// The error text of a list longer than the limit, naming it.
std::string tooManyLabelsText(std::size_t limit);

// A label list reply decoded as its body arrives, part by part, so that a long list is never
// held twice (as body and as labels): the same result as decodeLabelListReply on the whole.
// Decoding stops at the first label beyond `maxLabels`, so a longer list never takes more than
// that many records.
class LabelListDecoder {
 public:
  explicit LabelListDecoder(std::size_t maxLabels = kMaxListedLabels);
  ~LabelListDecoder();
  LabelListDecoder(const LabelListDecoder&) = delete;
  LabelListDecoder& operator=(const LabelListDecoder&) = delete;

  // `announcedLength` is what the whole body is said to take (0 when unknown); it sizes the
  // label list once.
  void write(std::string_view part, std::size_t announcedLength = 0);
  // Once, after the last part.
  std::pair<LabelListReply, Err> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A successful token exchange: the token and its lifetime, truncated toward zero to seconds.
struct TokenGrant {
  std::string token;
  std::int64_t lifetimeSeconds = 0;
  bool refused = false;  // on failure: the service answered rc other than "OK"
};

// The token exchange's reply, members looked up by their exact names. rc "OK" needs a numeric
// expirt and a string token; any other rc gives an error whose text is errmsg, unchanged.
std::pair<TokenGrant, Err> decodeTokenReply(std::string_view body);

}  // namespace sdk
