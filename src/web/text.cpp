/*
 * Decodes query strings and writes log text, JSON string content, times and spans, and picks a
 * client's address. The escaping and trimming code walks its input through decodeRune, which
 * consumes one character or one bad byte per call, so a loop that advances by the returned length
 * always ends. The append functions add to the caller's string and keep what it already holds,
 * while decodeQuery replaces its output. Times and short or long spans both take their decimals
 * from splitFraction. The trimming functions and remoteIp copy nothing: they return views into
 * their arguments, which must outlive the result.
 */
#include "web/text.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace web::text {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

// One decoded UTF-8 sequence. Invalid input decodes one byte at a time, so that every bad byte
// is reported on its own, as the consumers of these lines expect.
struct DecodedRune {
  // U+FFFD when invalid, though the callers here test `valid` and write their own replacement.
  char32_t codePoint;
  std::size_t length;  // bytes consumed; 1 when invalid
  bool valid;
};

// Decodes the sequence at the front of `text`, which must not be empty, since the first byte is
// read unchecked. For E2 82 AC the lead gives 2, the second byte makes (2 << 6) | 2 = 0x82, and
// the third makes (0x82 << 6) | 0x2C = U+20AC, with length 3.
DecodedRune decodeRune(std::string_view text) {
  const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) return {lead, 1, true};
  const DecodedRune invalid{0xFFFD, 1, false};

  std::size_t length = 0;
  // The range allowed for the second byte. Some leads narrow it below, which rejects bad code
  // points before they are assembled.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  char32_t codePoint = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They end in the
  // last branch, as do stray continuation bytes (80 to BF) and F5 to FF.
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
  // A sequence cut off by the end of the text is invalid too. Only its lead is consumed, so the
  // bytes after it are decoded afresh.
  if (text.size() < length) return invalid;
  for (std::size_t index = 1; index < length; ++index) {
    const unsigned char next = byteAt(index);
    const unsigned char low = index == 1 ? secondLow : 0x80;
    const unsigned char high = index == 1 ? secondHigh : 0xBF;
    if (next < low || next > high) return invalid;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return {codePoint, length, true};
}

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Valid code points that are not letters, marks, numbers, punctuation or symbols. Only the
// assigned non-printable characters are listed; code points still unassigned count as printable.
constexpr std::array kNonPrintable = {
    CodePointRange{0x0000, 0x001F},   CodePointRange{0x007F, 0x00A0},
    CodePointRange{0x00AD, 0x00AD},   CodePointRange{0x0600, 0x0605},
    CodePointRange{0x061C, 0x061C},   CodePointRange{0x06DD, 0x06DD},
    CodePointRange{0x070F, 0x070F},   CodePointRange{0x0890, 0x0891},
    CodePointRange{0x08E2, 0x08E2},   CodePointRange{0x1680, 0x1680},
    CodePointRange{0x180E, 0x180E},   CodePointRange{0x2000, 0x200F},
    CodePointRange{0x2028, 0x202F},   CodePointRange{0x205F, 0x2064},
    CodePointRange{0x2066, 0x206F},   CodePointRange{0x3000, 0x3000},
    CodePointRange{0xD800, 0xF8FF},   CodePointRange{0xFEFF, 0xFEFF},
    CodePointRange{0xFFF0, 0xFFF8},   CodePointRange{0xFFFE, 0xFFFF},
    CodePointRange{0x110BD, 0x110BD}, CodePointRange{0x110CD, 0x110CD},
    CodePointRange{0x13430, 0x1343F}, CodePointRange{0x1BCA0, 0x1BCA3},
    CodePointRange{0x1D173, 0x1D17A}, CodePointRange{0xE0001, 0xE0001},
    CodePointRange{0xE0020, 0xE007F}, CodePointRange{0xF0000, 0x10FFFF},
};

// Relies on kNonPrintable being sorted and free of overlaps: the first range that starts above the
// code point ends the search. For 'A' (0x41) the range to 0x1F is passed, and the next starts at
// 0x7F, so the answer is true. A new range must go in at its place in the order.
bool isPrintable(char32_t codePoint) {
  for (const CodePointRange& range : kNonPrintable) {
    if (codePoint < range.first) return true;
    if (codePoint <= range.last) return false;
  }
  return true;
}

void appendHexByte(std::string& out, unsigned char byte) {
  out.push_back(kLowerHex[byte >> 4]);
  out.push_back(kLowerHex[byte & 0x0F]);
}

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0xAD with 4 digits gives
// "00ad". Higher digits would be dropped silently, so callers pick a width that holds the value.
void appendHexDigits(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0x0F]);
  }
}

// Returns -1 for a character that is not a hex digit, which callers must check before doing
// arithmetic with it.
int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// Percent-decodes one query component into `out`; false on a malformed escape.
bool unescapeQueryComponent(std::string_view encoded, std::string& out) {
  // On failure `out` keeps whatever was decoded up to the bad escape, so it may be used only after
  // a true result.
  out.clear();
  // Decoding never lengthens the text, as three bytes of an escape become one, so this one
  // reservation is enough.
  out.reserve(encoded.size());
  for (std::size_t index = 0; index < encoded.size(); ++index) {
    const char current = encoded[index];
    if (current == '+') {
      out.push_back(' ');
    } else if (current == '%') {
      // Both digits must lie inside the text. "%4" has size 2, and 0 + 2 >= 2 rejects it; "%41"
      // has size 3 and passes, giving 4 * 16 + 1 = 65, 'A'.
      if (index + 2 >= encoded.size()) return false;
      const int high = hexValue(encoded[index + 1]);
      const int low = hexValue(encoded[index + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own increment steps past the percent sign.
      index += 2;
    } else {
      out.push_back(current);
    }
  }
  return true;
}

void appendDecimal(std::string& out, std::uint64_t value) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are collected lowest
  // first and written out backwards.
  std::array<char, 20> digits{};
  std::size_t count = 0;
  // The body runs before the test so that zero still yields one digit.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

// `width` is a minimum number of digits: longer values are written whole, and a minus sign is not
// counted. So 7 with width 2 gives "07", and -5 with width 4 gives "-0005".
void appendPadded(std::string& out, long value, int width) {
  std::array<char, 20> digits{};
  int count = 0;
  auto magnitude = static_cast<unsigned long>(value < 0 ? -value : value);
  if (value < 0) out.push_back('-');
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int pad = count; pad < width; ++pad) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

bool isWhiteSpace(char32_t codePoint) {
  switch (codePoint) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero-width space, which is therefore not trimmed.
      return codePoint >= 0x2000 && codePoint <= 0x200A;
  }
}

// Length in bytes of the white space that ends `text` (valid UTF-8 sequences only).
std::size_t trailingWhiteSpace(std::string_view text) {
  std::size_t kept = text.size();
  while (kept > 0) {
    // UTF-8 can't be decoded backwards directly, so this steps back over at most three
    // continuation bytes to a possible lead and decodes forwards from there. With "a" followed by
    // E3 80 80 (U+3000), `start` moves from 3 to 1, the three bytes decode as white space, and
    // `kept` becomes 1.
    std::size_t start = kept - 1;
    while (start > 0 && kept - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const DecodedRune rune = decodeRune(text.substr(start, kept - start));
    // The sequence must reach exactly to `kept`. Without the length test, a space followed by a
    // stray 0x80 would decode as a one-byte space and the stray byte would be cut off with it.
    if (!rune.valid || rune.length != kept - start || !isWhiteSpace(rune.codePoint)) break;
    kept = start;
  }
  return text.size() - kept;
}

// Trims both ends. Invalid UTF-8 counts as content, so trimming stops at it.
std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune rune = decodeRune(text);
    if (!rune.valid || !isWhiteSpace(rune.codePoint)) break;
    text.remove_prefix(rune.length);
  }
  text.remove_suffix(trailingWhiteSpace(text));
  return text;
}

// Removes at most one bracket at each end, and each end on its own: "[::1]" becomes "::1", and
// "[::1" does too.
std::string_view trimBrackets(std::string_view text) {
  if (text.starts_with('[')) text.remove_prefix(1);
  if (text.ends_with(']')) text.remove_suffix(1);
  return text;
}

// The `precision` low decimal digits of a value as a fraction, trailing zeros dropped (empty
// when they are all zero), and the value's remaining high part.
struct SplitFraction {
  // Room for nine digits and the point, which limits `precision` to 9.
  std::array<char, 10> text{};
  std::size_t length = 0;
  std::uint64_t whole = 0;

  std::string_view view() const { return {text.data(), length}; }
};

// Takes digits from the low end and fills the buffer from its back. For 1500 with precision 3 the
// two zeros are skipped, 5 is stored, the point goes before it, and `whole` is left as 1: "1" and
// ".5".
SplitFraction splitFraction(std::uint64_t value, int precision) {
  SplitFraction split;
  std::size_t end = split.text.size();
  bool significant = false;
  for (int place = 0; place < precision; ++place) {
    const auto digit = static_cast<char>(value % 10);
    // Stays true once a non-zero digit was seen, so only trailing zeros are dropped; 1050 with
    // precision 3 keeps the inner zero and gives ".05".
    significant = significant || digit != 0;
    if (significant) split.text[--end] = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (significant) split.text[--end] = '.';
  split.length = split.text.size() - end;
  // The text sits at the back of the buffer; moving it to the front lets view() start at data().
  std::copy(split.text.begin() + static_cast<std::ptrdiff_t>(end), split.text.end(),
            split.text.begin());
  split.whole = value;
  return split;
}

}  // namespace

void decodeQuery(std::string_view rawQuery, QueryPairs& out) {
  out.clear();
  // Declared outside the loop so their storage is reused; emplace_back copies them into the pair.
  std::string name;
  std::string value;
  while (!rawQuery.empty()) {
    const std::size_t ampersand = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, ampersand);
    // Drops the piece together with its "&". Without an "&" the piece was the whole rest, and the
    // loop ends.
    rawQuery.remove_prefix(ampersand == std::string_view::npos ? rawQuery.size() : ampersand + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t equals = piece.find('=');
    const std::string_view rawName = piece.substr(0, equals);
    // Later equals signs belong to the value: "a=b=c" gives "a" and "b=c". A piece such as "=x" is
    // kept with an empty name.
    const std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    // Both halves must decode before anything is stored, so a bad value also discards its good
    // name.
    if (!unescapeQueryComponent(rawName, name) || !unescapeQueryComponent(rawValue, value)) {
      continue;
    }
    out.emplace_back(name, value);
  }
}

void appendLogQuoted(std::string& out, std::string_view message) {
  out.push_back('"');
  while (!message.empty()) {
    const DecodedRune rune = decodeRune(message);
    // Taken before the prefix is removed, because the bytes are still needed to copy or escape the
    // character.
    const std::string_view encoded = message.substr(0, rune.length);
    message.remove_prefix(rune.length);
    if (!rune.valid) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(encoded[0]));
      continue;
    }
    const char32_t codePoint = rune.codePoint;
    // Must come before the printable test, as both characters are printable and would otherwise go
    // out unescaped.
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

void appendJsonEscaped(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const auto byte = static_cast<unsigned char>(value[0]);
    // ASCII is handled byte by byte; only bytes from 0x80 on need the UTF-8 decoder.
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
      // Writes the six-character escape, not the character U+FFFD itself, once for each bad byte.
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

void appendRfc3339(std::string& out, std::chrono::system_clock::time_point when) {
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto sinceEpoch = floor<nanoseconds>(when.time_since_epoch());
  // Rounds down rather than towards zero, so the fraction is never negative. A time 0.25 s before
  // the epoch becomes second -1 plus 750000000 ns.
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const auto fraction = static_cast<std::uint64_t>((sinceEpoch - wholeSeconds).count());

  const auto unixSeconds = static_cast<time_t>(wholeSeconds.count());
  struct tm local {};
  // Cannot fail: every second a nanosecond clock can hold is within the C library's range.
  localtime_r(&unixSeconds, &local);
  // The C library counts years from 1900 and, below, months from 0.
  appendPadded(out, static_cast<long>(local.tm_year) + 1900, 4);
  out.push_back('-');
  appendPadded(out, local.tm_mon + 1, 2);
  out.push_back('-');
  appendPadded(out, local.tm_mday, 2);
  out.push_back('T');
  appendPadded(out, local.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, local.tm_min, 2);
  out.push_back(':');
  appendPadded(out, local.tm_sec, 2);
  // The fraction is under 1000000000, so nine places use it up and `whole` is 0. A quarter of a
  // second adds ".25", a full second adds nothing.
  out += splitFraction(fraction, 9).view();

  const long offsetSeconds = local.tm_gmtoff;
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written by hand and the offset made positive, so that division and remainder give
  // plain hours and minutes. An offset of -12600 seconds is -210 minutes and comes out as
  // "-03:30".
  long offsetMinutes = offsetSeconds / 60;
  if (offsetMinutes < 0) {
    out.push_back('-');
    offsetMinutes = -offsetMinutes;
  } else {
    out.push_back('+');
  }
  appendPadded(out, offsetMinutes / 60, 2);
  out.push_back(':');
  appendPadded(out, offsetMinutes % 60, 2);
}

void appendHumanDuration(std::string& out, std::chrono::nanoseconds span) {
  const std::int64_t count = span.count();
  const bool negative = count < 0;
  // Unsigned negation keeps the most negative count representable.
  std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                                     : static_cast<std::uint64_t>(count);
  if (negative) out.push_back('-');

  constexpr std::uint64_t kMicrosecond = 1'000;
  constexpr std::uint64_t kMillisecond = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (magnitude == 0) {
    out += "0s";
    return;
  }
  if (magnitude < kSecond) {
    // `precision` is the number of decimal places between a nanosecond and the unit. 12345000 ns
    // stays in milliseconds, splits at six places into 12 and ".345", and gives "12.345ms".
    int precision = 6;
    std::string_view unit = "ms";
    if (magnitude < kMicrosecond) {
      precision = 0;
      unit = "ns";
    } else if (magnitude < kMillisecond) {
      precision = 3;
      unit = "\u00B5s";
    }
    const SplitFraction split = splitFraction(magnitude, precision);
    appendDecimal(out, split.whole);
    out += split.view();
    out += unit;
    return;
  }
  const SplitFraction split = splitFraction(magnitude, 9);
  const std::uint64_t wholeSeconds = split.whole;
  const std::uint64_t totalMinutes = wholeSeconds / 60;
  if (totalMinutes > 0) {
    const std::uint64_t hours = totalMinutes / 60;
    if (hours > 0) {
      appendDecimal(out, hours);
      out.push_back('h');
    }
    // Minutes follow whenever hours were written, even if zero: 7200 s is 120 minutes, so "2h",
    // "0m" and then "0s". 90 s has one minute and no hours, giving "1m30s".
    appendDecimal(out, totalMinutes % 60);
    out.push_back('m');
  }
  appendDecimal(out, wholeSeconds % 60);
  out += split.view();
  out.push_back('s');
}

std::string_view remoteIp(std::string_view xForwardedFor, std::string_view xRealIp,
                          std::string_view peerHost) {
  if (!xForwardedFor.empty()) {
    const std::size_t comma = xForwardedFor.find(',');
    // A comma in first place leaves nothing before it, so such a value is returned whole, as is
    // one without a comma; neither is trimmed nor loses brackets.
    if (comma != std::string_view::npos && comma > 0) {
      return trimBrackets(trimWhiteSpace(xForwardedFor.substr(0, comma)));
    }
    return xForwardedFor;
  }
  if (!xRealIp.empty()) return trimBrackets(xRealIp);
  return peerHost;
}

}  // namespace web::text
