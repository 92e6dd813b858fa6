/*
 * Decodes UTF-8 by letting the lead byte fix the sequence length and the allowed range of the
 * second byte, then adding six bits per continuation byte. isValidUtf8 repeats this until the text
 * is used up or a sequence fails, so empty text is valid.
 */
#include "text/utf8.hpp"

namespace text {

DecodedRune decodeRune(std::string_view text) {
  const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) return {lead, 1, true};
  // The length of 1 lets callers that skip by it always move forward.
  const DecodedRune invalid{0xFFFD, 1, false};

  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  char32_t codePoint = 0;
  // C0 and C1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;   // no overlong forms
    if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;   // no overlong forms
    if (lead == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the text is invalid, even if its bytes so far are right.
  if (text.size() < length) return invalid;
  for (std::size_t index = 1; index < length; ++index) {
    const unsigned char next = byteAt(index);
    const unsigned char low = index == 1 ? secondLow : 0x80;
    const unsigned char high = index == 1 ? secondHigh : 0xBF;
    if (next < low || next > high) return invalid;
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return {codePoint, length, true};
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune rune = decodeRune(text);
    if (!rune.valid) return false;
    text.remove_prefix(rune.length);
  }
  return true;
}

}  // namespace text
