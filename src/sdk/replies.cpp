#include "sdk/replies.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace sdk {
namespace json = boost::json;
using boost::system::error_code;

namespace {

// ---- Texts from the service ----------------------------------------------------------------

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one. A copy
// of text::isValidUtf8's rule: the sdk depends on nothing of src/text, so that it lifts out alone.
std::size_t validSequenceLength(std::string_view text) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byteAt(1) < low || byteAt(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byteAt(i) < 0x80 || byteAt(i) > 0xBF) return 0;
  }
  return length;
}

// Every byte that is not part of valid UTF-8 becomes U+FFFD, as JSON decoders commonly read
// such text: one bad byte in one label name must not fail the whole list.
void replaceInvalidUtf8(std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  if (at == text.size()) return;
  std::string repaired(text, 0, at);
  std::string_view rest = std::string_view(text).substr(at);
  while (!rest.empty()) {
    if (static_cast<unsigned char>(rest[0]) < 0x80) {
      repaired.push_back(rest[0]);
      rest.remove_prefix(1);
    } else if (const std::size_t length = validSequenceLength(rest); length > 0) {
      repaired.append(rest.substr(0, length));
      rest.remove_prefix(length);
    } else {
      repaired.append("\xEF\xBF\xBD");
      rest.remove_prefix(1);
    }
  }
  text = std::move(repaired);
}

json::parse_options replyParseOptions() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // repaired afterwards, text by text
  return options;
}

// ---- Decoder errors ---------------------------------------------------------------------

constexpr std::string_view kJsonBlanks = " \t\r\n";

bool canBeginValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

// A byte as Go's %q shows it, in single quotes: bytes from 0x80 up stand for U+0080..U+00FF.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // U+0080..U+00A0 and the soft hyphen are not printable.
  if (c <= 0xa0 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  const char utf8[] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

std::optional<char> firstNonBlankOf(std::string_view text) {
  const size_t first = text.find_first_not_of(kJsonBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  return text[first];
}

// Only the body's first non-blank byte matters beside the parser's error.
std::string decodeErrorText(std::optional<char> firstNonBlank, const error_code& ec) {
  if (!firstNonBlank) return "EOF";
  if (!canBeginValue(*firstNonBlank)) {
    return fmt::format("invalid character {} looking for beginning of value",
                       quoteChar(static_cast<unsigned char>(*firstNonBlank)));
  }
  if (ec == json::error::incomplete) return "unexpected EOF";
  return ec.message();
}

std::string decodeErrorText(std::string_view body, const error_code& ec) {
  return decodeErrorText(firstNonBlankOf(body), ec);
}

std::string_view withArticle(std::string_view kind) {
  if (kind == "object") return "an object";
  if (kind == "array") return "an array";
  if (kind == "number") return "a number";
  if (kind == "string") return "a string";
  if (kind == "bool") return "a bool";
  return "null";
}

// ---- Label replies ----------------------------------------------------------------------

// Letter case aside, as Unicode simple case folding has it: ASCII letters, plus the two
// non-ASCII letters that fold onto ASCII ones, U+017F (long s) and U+212A (Kelvin sign).
// `name` is lower-case ASCII. Its own, not text::equalsIgnoringCase: the two letters beyond
// ASCII, and the sdk depends on nothing of src/text.
bool sameApartFromCase(std::string_view key, std::string_view name) {
  size_t at = 0;
  for (const char wanted : name) {
    if (at >= key.size()) return false;
    char c = key[at];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == wanted) {
      ++at;
    } else if (wanted == 's' && key.substr(at, 2) == "\xc5\xbf") {
      at += 2;
    } else if (wanted == 'k' && key.substr(at, 3) == "\xe2\x84\xaa") {
      at += 3;
    } else {
      return false;
    }
  }
  return at == key.size();
}

// Where a reply's listed members go; null for a member the reply does not list.
struct ReplyFields {
  std::string* rc = nullptr;
  std::string* errmsg = nullptr;
  std::string* id = nullptr;
  std::vector<TpInfo>* data = nullptr;
  std::size_t maxLabels = kMaxListedLabels;
};

// Reads a label reply straight from the parser's events, in document order, so that the last
// of several matching members wins just as it stands in the body. A member of the wrong type is
// remembered and skipped: a syntax error further on still takes precedence, as it would for a
// decoder that checks the whole value first.
class ReplyHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit ReplyHandler(ReplyFields fields) : fields_(fields) {}

  const std::string& typeMismatch() const { return typeMismatch_; }
  bool tooManyLabels() const { return tooManyLabels_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
    } else if (slot_ == Slot::reply) {
      places_.push_back(Place::reply);
      slot_ = Slot::ignored;
    } else if (slot_ == Slot::label) {
      if (!addLabel(ec)) return false;
      places_.push_back(Place::label);
      slot_ = Slot::ignored;
    } else {
      mismatch("object");
      skipDepth_ = 1;
    }
    return true;
  }

  bool on_object_end(std::size_t, error_code&) { return closeContainer(); }

  bool on_array_begin(error_code&) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
    } else if (slot_ == Slot::labels) {
      fields_.data->clear();
      places_.push_back(Place::labels);
      slot_ = Slot::label;
    } else {
      mismatch("array");
      skipDepth_ = 1;
    }
    return true;
  }

  bool on_array_end(std::size_t, error_code&) { return closeContainer(); }

  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    if (skipDepth_ == 0) key_.append(part.data(), part.size());
    return true;
  }

  bool on_key(json::string_view part, std::size_t, error_code&) {
    if (skipDepth_ > 0) return true;
    key_.append(part.data(), part.size());
    chooseSlot();
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, error_code&) {
    if (skipDepth_ == 0) appendText(part);
    return true;
  }

  bool on_string(json::string_view part, std::size_t, error_code&) {
    if (skipDepth_ > 0) return true;
    appendText(part);
    valueDone();
    return true;
  }

  bool on_number_part(json::string_view, error_code&) {
    if (skipDepth_ == 0 && !numberStarted_) {
      numberStarted_ = true;
      scalar("number");
    }
    return true;
  }
  bool on_int64(std::int64_t, json::string_view, error_code&) { return number(); }
  bool on_uint64(std::uint64_t, json::string_view, error_code&) { return number(); }
  bool on_double(double, json::string_view, error_code&) { return number(); }

  bool on_bool(bool, error_code&) {
    if (skipDepth_ == 0) {
      scalar("bool");
      valueDone();
    }
    return true;
  }

  bool on_null(error_code& ec) {
    if (skipDepth_ > 0) return true;
    switch (slot_) {
      case Slot::text:
        text_->clear();
        break;
      case Slot::labels:
        fields_.data->clear();
        break;
      case Slot::label:
        if (!addLabel(ec)) return false;
        break;
      case Slot::reply:
      case Slot::ignored:
        break;
    }
    valueDone();
    return true;
  }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  enum class Slot { reply, ignored, text, labels, label };  // what the next value fills
  enum class Place { reply, labels, label };                // an open container being read

  // One more label, unless the list is at its limit: then parsing stops here.
  bool addLabel(error_code& ec) {
    if (fields_.data->size() >= fields_.maxLabels) {
      tooManyLabels_ = true;
      ec = boost::system::errc::make_error_code(boost::system::errc::value_too_large);
      return false;
    }
    fields_.data->emplace_back();
    return true;
  }

  void chooseSlot() {
    slot_ = Slot::ignored;
    if (places_.back() == Place::reply) {
      if (fields_.rc && sameApartFromCase(key_, "rc")) return expectText(fields_.rc, "rc");
      if (fields_.errmsg && sameApartFromCase(key_, "errmsg"))
        return expectText(fields_.errmsg, "errmsg");
      if (fields_.id && sameApartFromCase(key_, "id")) return expectText(fields_.id, "id");
      if (fields_.data && sameApartFromCase(key_, "data")) {
        slot_ = Slot::labels;
        slotName_ = "data";
      }
      return;
    }
    if (places_.back() == Place::label) {
      TpInfo& label = fields_.data->back();
      if (sameApartFromCase(key_, "name")) return expectText(&label.Name, "name");
      if (sameApartFromCase(key_, "subclass")) return expectText(&label.Subclass, "subclass");
      if (sameApartFromCase(key_, "id")) return expectText(&label.Id, "id");
    }
  }

  void expectText(std::string* field, std::string_view name) {
    slot_ = Slot::text;
    text_ = field;
    slotName_ = name;
  }

  void appendText(json::string_view part) {
    if (slot_ == Slot::text) {
      if (!textStarted_) {
        text_->clear();
        textStarted_ = true;
      }
      text_->append(part.data(), part.size());
    } else if (slot_ != Slot::ignored && !textStarted_) {
      textStarted_ = true;  // report once, however many parts the string comes in
      scalar("string");
    }
  }

  bool number() {
    if (skipDepth_ > 0) return true;
    if (!numberStarted_) scalar("number");
    numberStarted_ = false;
    valueDone();
    return true;
  }

  // A scalar where the slot wants a string, a list or an object.
  void scalar(std::string_view kind) {
    if (slot_ != Slot::ignored) mismatch(kind);
  }

  void mismatch(std::string_view kind) {
    if (!typeMismatch_.empty()) return;
    std::string_view want = "a string";
    std::string where;
    switch (slot_) {
      case Slot::reply:
        typeMismatch_ = fmt::format("json: reply is {}, want an object", withArticle(kind));
        return;
      case Slot::labels:
        want = "an array";
        where = "data";
        break;
      case Slot::label:
        want = "an object";
        where = fmt::format("data[{}]", fields_.data->size());
        break;
      case Slot::text:
        where = places_.back() == Place::label
                    ? fmt::format("data[{}].{}", fields_.data->size() - 1, slotName_)
                    : std::string(slotName_);
        break;
      case Slot::ignored:
        return;
    }
    typeMismatch_ = fmt::format("json: \"{}\" is {}, want {}", where, withArticle(kind), want);
  }

  bool closeContainer() {
    if (skipDepth_ > 0) {
      if (--skipDepth_ == 0) valueDone();
      return true;
    }
    places_.pop_back();
    valueDone();
    return true;
  }

  // A value has ended: inside the label list the next value is a label, elsewhere a key
  // comes first.
  void valueDone() {
    textStarted_ = false;
    slot_ = (!places_.empty() && places_.back() == Place::labels) ? Slot::label : Slot::ignored;
  }

  ReplyFields fields_;
  Slot slot_ = Slot::reply;
  std::string* text_ = nullptr;
  std::string_view slotName_;
  std::vector<Place> places_;
  int skipDepth_ = 0;
  bool textStarted_ = false;
  bool numberStarted_ = false;
  std::string key_;
  std::string typeMismatch_;
  bool tooManyLabels_ = false;
};

// What a parse that has ended leaves: its error, a member of the wrong type, or the fields with
// invalid UTF-8 repaired.
Err settleReply(const json::basic_parser<ReplyHandler>& parser, const error_code& ec,
                std::optional<char> firstNonBlank, ReplyFields fields) {
  if (parser.handler().tooManyLabels()) return Error{tooManyLabelsText(fields.maxLabels)};
  if (ec) return Error{decodeErrorText(firstNonBlank, ec)};
  if (!parser.handler().typeMismatch().empty()) return Error{parser.handler().typeMismatch()};
  for (std::string* text : {fields.rc, fields.errmsg, fields.id}) {
    if (text != nullptr) replaceInvalidUtf8(*text);
  }
  if (fields.data != nullptr) {
    for (TpInfo& label : *fields.data) {
      replaceInvalidUtf8(label.Name);
      replaceInvalidUtf8(label.Subclass);
      replaceInvalidUtf8(label.Id);
    }
  }
  return std::nullopt;
}

Err decodeReplyInto(std::string_view body, ReplyFields fields) {
  json::basic_parser<ReplyHandler> parser(replyParseOptions(), fields);
  error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  return settleReply(parser, ec, firstNonBlankOf(body), fields);
}

// ---- Token reply ------------------------------------------------------------------------

std::string_view kindOf(const json::value& value) {
  switch (value.kind()) {
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// The member, or the reason it cannot be used.
template <class Check>
std::pair<const json::value*, Err> takeMember(const json::object& reply, std::string_view name,
                                              std::string_view want, Check hasWantedType) {
  const json::value* member = reply.if_contains(name);
  if (member == nullptr) {
    return {nullptr, Error{fmt::format("access token reply: \"{}\" is missing", name)}};
  }
  if (!hasWantedType(*member)) {
    return {nullptr, Error{fmt::format("access token reply: \"{}\" is {}, want {}", name,
                                       withArticle(kindOf(*member)), want)}};
  }
  return {member, std::nullopt};
}

const auto isString = [](const json::value& v) { return v.is_string(); };
const auto isNumber = [](const json::value& v) { return v.is_number(); };

std::string textOf(const json::value& member) {
  const json::string& text = member.get_string();
  std::string copy(text.data(), text.size());
  replaceInvalidUtf8(copy);
  return copy;
}

// A lifetime longer than this, or one that is not a finite number, is no lifetime a service
// means: cached, such a token would never be exchanged again, even once revoked.
constexpr double kLongestLifetimeSeconds = 10.0 * 365 * 24 * 60 * 60;

bool plausibleLifetime(const json::value& number) {
  const double seconds = number.to_number<double>();
  // Boost.JSON reads a zero with a huge exponent ("0e400") as NaN: that is a zero.
  return std::isnan(seconds) || (std::isfinite(seconds) && seconds <= kLongestLifetimeSeconds);
}

std::int64_t wholeSeconds(const json::value& number) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (const auto* value = number.if_int64()) return *value;
  if (const auto* value = number.if_uint64()) {
    return *value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*value);
  }
  const double truncated = std::trunc(number.get_double());
  // Boost.JSON turns "0e400" into NaN; the value written is a zero.
  if (std::isnan(truncated)) return 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (truncated >= kTwoTo63) return kMax;
  if (truncated < -kTwoTo63) return kMin;
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::string tooManyLabelsText(std::size_t limit) {
  return fmt::format("label list longer than {} labels, the most one page shows", limit);
}

std::pair<NewLabelReply, Err> decodeNewLabelReply(std::string_view body) {
  NewLabelReply reply;
  Err err = decodeReplyInto(body, {.rc = &reply.Rc, .errmsg = &reply.Errmsg, .id = &reply.Id});
  if (err) return {NewLabelReply{}, std::move(err)};
  return {std::move(reply), std::nullopt};
}

std::pair<DelLabelReply, Err> decodeDelLabelReply(std::string_view body) {
  DelLabelReply reply;
  Err err = decodeReplyInto(body, {.rc = &reply.Rc, .errmsg = &reply.Errmsg});
  if (err) return {DelLabelReply{}, std::move(err)};
  return {std::move(reply), std::nullopt};
}

std::pair<LabelListReply, Err> decodeLabelListReply(std::string_view body) {
  LabelListDecoder decoder;
  decoder.write(body, body.size());
  return decoder.finish();
}

struct LabelListDecoder::State {
  explicit State(std::size_t maxLabels)
      : fields{.rc = &reply.Rc,
               .errmsg = &reply.Errmsg,
               .data = &reply.Data,
               .maxLabels = maxLabels} {}

  LabelListReply reply;
  ReplyFields fields;
  json::basic_parser<ReplyHandler> parser{replyParseOptions(), fields};
  error_code ec;
  std::optional<char> firstNonBlank;
  bool sized = false;
};

LabelListDecoder::LabelListDecoder(std::size_t maxLabels)
    : state_(std::make_unique<State>(maxLabels)) {}
LabelListDecoder::~LabelListDecoder() = default;

void LabelListDecoder::write(std::string_view part, std::size_t announcedLength) {
  State& state = *state_;
  if (!state.sized) {
    // Room for as many labels as the body could hold (a label object with its three members
    // takes more bytes than this), so a long list is not moved at every regrowth. Pages of a
    // large reservation that are never written cost nothing.
    constexpr std::size_t kFewestBytesPerLabel = 32;
    state.reply.Data.reserve(std::min(std::max(announcedLength, part.size()) / kFewestBytesPerLabel,
                                      state.fields.maxLabels));
    state.sized = true;
  }
  if (!state.firstNonBlank) state.firstNonBlank = firstNonBlankOf(part);
  // Whatever follows the first value, or an error, is not read.
  if (state.ec || state.parser.done()) return;
  state.parser.write_some(true, part.data(), part.size(), state.ec);
}

std::pair<LabelListReply, Err> LabelListDecoder::finish() {
  State& state = *state_;
  if (!state.ec && !state.parser.done()) {
    static constexpr char kNoMore[1] = {};
    state.parser.write_some(false, kNoMore, 0, state.ec);
  }
  if (Err err = settleReply(state.parser, state.ec, state.firstNonBlank, state.fields)) {
    return {LabelListReply{}, std::move(err)};
  }
  return {std::move(state.reply), std::nullopt};
}

std::pair<TokenGrant, Err> decodeTokenReply(std::string_view body) {
  json::stream_parser parser({}, replyParseOptions());
  error_code ec;
  // Stops at the end of the first value. Only a value that runs to the end of the body (a
  // bare number, or one cut short) needs finish(); after a complete value it would fail.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return {{}, Error{decodeErrorText(body, ec)}};
  const json::value value = parser.release();
  if (!value.is_null() && !value.is_object()) {
    return {{},
            Error{fmt::format("json: reply is {}, want an object", withArticle(kindOf(value)))}};
  }
  static const json::object kNoMembers;
  const json::object& reply = value.is_null() ? kNoMembers : value.get_object();

  auto [rc, rcErr] = takeMember(reply, "rc", "a string", isString);
  if (rcErr) return {{}, std::move(rcErr)};
  if (rc->get_string() != "OK") {
    auto [errmsg, errmsgErr] = takeMember(reply, "errmsg", "a string", isString);
    if (errmsgErr) return {{}, std::move(errmsgErr)};
    return {TokenGrant{{}, 0, true}, Error{textOf(*errmsg)}};
  }
  auto [expirt, expirtErr] = takeMember(reply, "expirt", "a number", isNumber);
  if (expirtErr) return {{}, std::move(expirtErr)};
  if (!plausibleLifetime(*expirt)) {
    return {{}, Error{"access token reply: \"expirt\" is out of range, want at most ten years"}};
  }
  auto [token, tokenErr] = takeMember(reply, "token", "a string", isString);
  if (tokenErr) return {{}, std::move(tokenErr)};
  return {TokenGrant{textOf(*token), wholeSeconds(*expirt)}, std::nullopt};
}

}  // namespace sdk
