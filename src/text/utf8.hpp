// UTF-8 decoding, one sequence at a time, by the rules of RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// One decoded sequence. Invalid input decodes one byte at a time, so that every bad byte is
// reported on its own.
struct DecodedRune {
  char32_t codePoint;  // U+FFFD when invalid
  std::size_t length;  // bytes consumed; 1 when invalid
  bool valid;
};

// Decodes the sequence at the start of `text`, which must not be empty.
DecodedRune decodeRune(std::string_view text);

bool isValidUtf8(std::string_view text);

}  // namespace text
