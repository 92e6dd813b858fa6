/*
 * Quotes a message by decoding one UTF-8 sequence at a time and choosing the first form that
 * applies: byte escape, backslash, unchanged, short escape, then hex escape. The order of the
 * tests matters, since each one relies on the earlier ones having taken their cases.
 */
#include "text/log_quote.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace text {

void appendLogQuoted(std::string& out, std::string_view message) {
  out.push_back('"');
  while (!message.empty()) {
    const DecodedRune rune = decodeRune(message);
    // This views the original buffer, so it stays usable after message moves on.
    const std::string_view encoded = message.substr(0, rune.length);
    message.remove_prefix(rune.length);
    if (!rune.valid) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(encoded[0]));
      continue;
    }
    const char32_t codePoint = rune.codePoint;
    // Must precede the isPrintable test, which is true for both characters and would copy them
    // without a backslash.
    if (codePoint == '"' || codePoint == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(codePoint));
      continue;
    }
    if (isPrintable(codePoint)) {
      out += encoded;
      continue;
    }
    switch (codePoint) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (codePoint < 0x20 || codePoint == 0x7F) {
          out += "\\x";
          appendHexByte(out, static_cast<unsigned char>(codePoint));
        } else if (codePoint < 0x10000) {
          out += "\\u";
          appendHexDigits(out, codePoint, 4);
        } else {
          out += "\\U";
          appendHexDigits(out, codePoint, 8);
        }
    }
  }
  out.push_back('"');
}

}  // namespace text
