// Helpers shared by the fuzz targets: failing loudly, splitting an input into pieces, and
// plain reference routines for the properties the targets check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Aborts, so libFuzzer saves the input. `detail` is printed with non-printable bytes escaped.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::string shown;
  for (unsigned char c : detail) {
    // A backslash is escaped too, so that a printed \x41 can only stand for an escape of the
    // program's own making and not for four input characters.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      // Room for the four characters of an escape and the closing NUL; c is unsigned, so two hex
      // digits are enough.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  // The precision is passed along because a string_view need not end in NUL.
  std::fprintf(stderr, "fuzz check failed: %.*s\n  %s\n", static_cast<int>(what.size()),
               what.data(), shown.c_str());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// The view borrows the fuzzer's buffer and copies nothing, so it must not outlive the call that
// received the data.
inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Every piece between separators, empty ones included.
inline std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  // "a,,b" split at a comma gives "a", "" and "b". Empty text gives one empty piece, so callers
  // may read the first piece without a check.
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The length of the well-formed UTF-8 sequence at the start of `text` (Unicode table 3-7),
// or nothing. `codePoint` receives its value.
inline std::optional<std::size_t> utf8SequenceAt(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs at least one byte of text; the callers here loop only while some is left.
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  // The bounds for the second byte, which some lead bytes narrow. Later bytes have the full range
  // 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    // A second byte below A0 would be an overlong form of a value under U+0800.
    low = 0xA0;
  } else if (lead == 0xED) {
    length = 3;
    // A second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4;
    // A second byte below 90 would be an overlong form of a value under U+10000.
    low = 0x90;
  } else if (lead == 0xF4) {
    length = 4;
    // A second byte above 8F would pass U+10FFFF, the last code point.
    high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else {
    return std::nullopt;
  }
  // Must come before the continuation bytes are read, or a sequence cut short would be read past
  // its end.
  if (text.size() < length) return std::nullopt;
  if (byte(1) < low || byte(1) > high) return std::nullopt;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return std::nullopt;
  }
  const unsigned char leadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  // The mask, indexed by length, strips the length marker from the lead byte; each later byte adds
  // six bits. E2 82 AC gives 2, then 0x82, then 0x20AC.
  codePoint = lead & leadBits[length];
  for (std::size_t i = 1; i < length; ++i) codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  return length;
}

inline bool isValidUtf8(std::string_view text) {
  char32_t ignored = 0;
  while (!text.empty()) {
    const auto length = utf8SequenceAt(text, ignored);
    if (!length) return false;
    text.remove_prefix(*length);
  }
  return true;
}

// Does not refuse surrogates or values past U+10FFFF, so callers must rule them out first. U+00E9
// takes the second branch and becomes C3 A9.
inline void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string withReplacementCharacters(std::string_view text) {
  std::string out;
  char32_t codePoint = 0;
  while (!text.empty()) {
    if (const auto length = utf8SequenceAt(text, codePoint)) {
      out += text.substr(0, *length);
      text.remove_prefix(*length);
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is dropped, so a cut-off E2 82 becomes two replacement characters, not one.
      text.remove_prefix(1);
    }
  }
  return out;
}

// Takes both letter cases and returns -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace fuzz
