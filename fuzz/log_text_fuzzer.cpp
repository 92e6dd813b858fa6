// The pieces of console lines built from outside text: the JSON escaping of the access log's
// "error", the logger's quoting of its "message", and the client address.
#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "fuzz_support.hpp"
#include "text/json_string.hpp"
#include "text/log_quote.hpp"
#include "web/log_fields.hpp"

namespace {

// Reads the logger's quoting back, as strconv.Unquote reads a double-quoted Go string.
std::optional<std::string> unquote(std::string_view quoted) {
  // The length test comes first because a lone quote is both first and last character and would
  // pass for a pair.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!quoted.empty()) {
    const char c = quoted[0];
    quoted.remove_prefix(1);
    // A bare quote inside would have ended the string early.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (quoted.empty()) return std::nullopt;
    const char kind = quoted[0];
    quoted.remove_prefix(1);
    // Stays 0 until a numeric escape sets it. In the switch, continue goes on to the next
    // character of the string, while break leads to the digit reading below.
    std::size_t digits = 0;
    switch (kind) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (quoted.size() < digits) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int digit = fuzz::hexDigitValue(quoted[i]);
      if (digit < 0) return std::nullopt;
      // Eight hex digits are at most 32 bits, so the value cannot overflow.
      value = value * 16 + static_cast<char32_t>(digit);
    }
    quoted.remove_prefix(digits);
    if (kind == 'x') {
      out += static_cast<char>(value);
    } else {
      // Surrogates and values past U+10FFFF have no UTF-8 form, so they are refused before
      // appendUtf8, which does not check.
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      fuzz::appendUtf8(out, value);
    }
  }
  return out;
}

// The escaper writes no quotes of its own, so they are added here to make a complete JSON string
// that a parser can read.
void checkJsonEscaped(std::string_view value) {
  std::string escaped = "\"";
  text::appendJsonEscaped(escaped, value);
  escaped += '"';
  for (unsigned char c : escaped) {
    fuzz::check(c >= 0x20 && c != '<' && c != '>' && c != '&', "a raw byte in JSON", escaped);
  }
  // These are U+2028 and U+2029. JSON allows them raw, but older JavaScript ends a line at them.
  fuzz::check(escaped.find("\xE2\x80\xA8") == std::string::npos &&
                  escaped.find("\xE2\x80\xA9") == std::string::npos,
              "a raw line separator in JSON", escaped);
  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(escaped, ec);
  fuzz::check(!ec && parsed.is_string(), "not a JSON string", escaped);
  const boost::json::string& text = parsed.get_string();
  // JSON text cannot carry stray bytes, so the value is compared with its repaired copy: "a", FF,
  // "b" must read back as "a", U+FFFD, "b".
  fuzz::check(std::string_view(text) == fuzz::withReplacementCharacters(value),
              "the JSON string does not read back to the value", escaped);
}

// Unlike the JSON escaping, this quoting must lose nothing: the exact bytes of the message have to
// come back, even where they are not UTF-8.
void checkLogQuoted(std::string_view message) {
  std::string quoted;
  text::appendLogQuoted(quoted, message);
  fuzz::check(fuzz::isValidUtf8(quoted), "quoted message is not UTF-8", quoted);
  for (unsigned char c : quoted) {
    fuzz::check(c >= 0x20 && c != 0x7F, "a control byte in the quoted message", quoted);
  }
  const auto readBack = unquote(quoted);
  fuzz::check(readBack.has_value(), "the quoting does not parse", quoted);
  fuzz::check(*readBack == message, "the quoting does not read back to the message", quoted);
}

// Compares addresses, not text, so only a slice of the same buffer passes; a copy with equal
// characters does not. An empty slice at the very end counts as inside.
bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkRemoteIp(std::string_view input) {
  const auto pieces = fuzz::splitAt(input, '\n');
  const std::string_view forwardedFor = pieces[0];
  const std::string_view realIp = pieces.size() > 1 ? pieces[1] : std::string_view{};
  const std::string_view peer = pieces.size() > 2 ? pieces[2] : std::string_view{"127.0.0.1"};
  const std::string_view chosen = web::remoteIp(forwardedFor, realIp, peer);
  // The order is the precedence under test: X-Real-Ip counts only when X-Forwarded-For is empty,
  // and the peer only when both are.
  if (!forwardedFor.empty()) {
    fuzz::check(within(chosen, forwardedFor), "not from X-Forwarded-For", input);
  } else if (!realIp.empty()) {
    fuzz::check(within(chosen, realIp), "not from X-Real-Ip", input);
  } else {
    fuzz::check(chosen == peer, "not the peer", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  checkJsonEscaped(input);
  checkLogQuoted(input);
  checkRemoteIp(input);
  return 0;
}
