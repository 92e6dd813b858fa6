/*
 * Escapes text for log lines and terminals by consuming it from the front: ASCII one byte at a
 * time, anything else one decoded UTF-8 sequence at a time. appendLogValue and appendInertValue
 * share one loop and differ in the Quotes they pass, while appendJsonEscaped has its own, wider
 * set of escapes. Output is appended, so what the caller already wrote stays.
 */
#include "text/json_string.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace text {

void appendJsonEscaped(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const auto byte = static_cast<unsigned char>(value[0]);
    if (byte < 0x80) {
      value.remove_prefix(1);
      switch (byte) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(byte));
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
        default:
          // Angle brackets and ampersands are escaped too, so a line pasted into HTML stays
          // inert.
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            out += "\\u00";
            appendHexByte(out, byte);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      continue;
    }
    const DecodedRune rune = decodeRune(value);
    if (!rune.valid) {
      // An invalid rune has length 1, so two bad bytes in a row give two replacements.
      out += "\\ufffd";
    } else if (rune.codePoint == 0x2028 || rune.codePoint == 0x2029) {
      // JavaScript treats these as line ends inside string literals.
      out += "\\u";
      appendHexDigits(out, rune.codePoint, 4);
    } else {
      out += value.substr(0, rune.length);
    }
    value.remove_prefix(rune.length);
  }
}

namespace {

// Decides both whether quotes and backslashes get a backslash and whether DEL is escaped.
enum class Quotes { escaped, kept };

void appendWithControlsEscaped(std::string& out, std::string_view value, Quotes quotes) {
  while (!value.empty()) {
    const auto byte = static_cast<unsigned char>(value[0]);
    if (byte < 0x80) {
      if ((byte == '"' || byte == '\\') && quotes == Quotes::escaped) {
        out.push_back('\\');
        out.push_back(static_cast<char>(byte));
      } else if (byte < 0x20 || (byte == 0x7F && quotes == Quotes::kept)) {
        out += "\\u00";
        appendHexByte(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      value.remove_prefix(1);
      continue;
    }
    const DecodedRune rune = decodeRune(value);
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (rune.codePoint <= 0x9F) {
      out += "\\u00";
      appendHexByte(out, static_cast<unsigned char>(rune.codePoint));
    } else {
      out += value.substr(0, rune.length);
    }
    value.remove_prefix(rune.length);
  }
}

}  // namespace

void appendLogValue(std::string& out, std::string_view value) {
  appendWithControlsEscaped(out, value, Quotes::escaped);
}

void appendInertValue(std::string& out, std::string_view value) {
  appendWithControlsEscaped(out, value, Quotes::kept);
}

}  // namespace text
