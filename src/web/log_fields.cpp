/*
 * Formats values for a log line: timestamps, durations and the client's address. The time
 * formatters append to the caller's string and share two helpers, one for padded decimals and one
 * that splits off a fraction, working in integers so that no digit is lost to rounding. The
 * address functions return views into the text they were given, so that text must outlive the
 * result.
 */
#include "web/log_fields.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace web {
namespace {

using text::DecodedRune;
using text::decodeRune;

// Decimal digits of `value`, zero-padded on the left to `minimumWidth`.
void appendDecimal(std::string& out, std::uint64_t value, std::size_t minimumWidth = 1) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are collected lowest
  // first and written out in reverse.
  std::array<char, 20> digits{};
  std::size_t count = 0;
  // Runs at least once, so 0 gives "0" rather than nothing; 7 with a width of 2 gives "07".
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (count < minimumWidth) out.append(minimumWidth - count, '0');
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
      return codePoint >= 0x2000 && codePoint <= 0x200A;
  }
}

// Length in bytes of the white space that ends `text` (valid UTF-8 sequences only).
std::size_t trailingWhiteSpace(std::string_view text) {
  std::size_t kept = text.size();
  while (kept > 0) {
    // Walks back over at most three continuation bytes to where the last character may start, as a
    // UTF-8 sequence is at most four bytes long.
    std::size_t start = kept - 1;
    while (start > 0 && kept - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const DecodedRune rune = decodeRune(text.substr(start, kept - start));
    // The sequence must reach exactly to the end: a space followed by a stray continuation byte
    // decodes as a valid space, but covers only one of the two bytes, so trimming stops.
    if (!rune.valid || rune.length != kept - start || !isWhiteSpace(rune.codePoint)) break;
    kept = start;
  }
  return text.size() - kept;
}

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune rune = decodeRune(text);
    if (!rune.valid || !isWhiteSpace(rune.codePoint)) break;
    text.remove_prefix(rune.length);
  }
  text.remove_suffix(trailingWhiteSpace(text));
  return text;
}

std::string_view trimBrackets(std::string_view text) {
  if (text.starts_with('[')) text.remove_prefix(1);
  if (text.ends_with(']')) text.remove_suffix(1);
  return text;
}

// The `precision` low decimal digits of a value as a fraction, trailing zeros dropped (empty
// when they are all zero), and the value's remaining high part.
struct SplitFraction {
  // Room for the point and nine digits, so the precision must not exceed 9.
  std::array<char, 10> text{};
  std::size_t length = 0;
  std::uint64_t whole = 0;

  std::string_view view() const { return {text.data(), length}; }
};

// For example 1500000 with precision 6 reads the digits 0, 0, 0, 0, 0, 5 and gives ".5" with a
// whole part of 1; precision 0 gives no fraction and leaves the value whole.
SplitFraction splitFraction(std::uint64_t value, int precision) {
  SplitFraction split;
  std::size_t end = split.text.size();
  bool significant = false;
  for (int place = 0; place < precision; ++place) {
    const auto digit = static_cast<char>(value % 10);
    significant = significant || digit != 0;
    if (significant) split.text[--end] = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (significant) split.text[--end] = '.';
  split.length = split.text.size() - end;
  std::copy(split.text.begin() + static_cast<std::ptrdiff_t>(end), split.text.end(),
            split.text.begin());
  split.whole = value;
  return split;
}

}  // namespace

void appendRfc3339(std::string& out, std::chrono::system_clock::time_point when) {
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970: -0.5 s
  // becomes second -1 and 500000000 ns.
  const auto sinceEpoch = floor<nanoseconds>(when.time_since_epoch());
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const auto fraction = static_cast<std::uint64_t>((sinceEpoch - wholeSeconds).count());

  const auto unixSeconds = static_cast<time_t>(wholeSeconds.count());
  struct tm local {};
  // Cannot fail: every second a nanosecond clock can hold is within the C library's range.
  localtime_r(&unixSeconds, &local);
  // Years 1677 to 2262 only, so every field is non-negative.
  appendDecimal(out, static_cast<std::uint64_t>(local.tm_year + 1900), 4);
  out.push_back('-');
  appendDecimal(out, static_cast<std::uint64_t>(local.tm_mon + 1), 2);
  out.push_back('-');
  appendDecimal(out, static_cast<std::uint64_t>(local.tm_mday), 2);
  out.push_back('T');
  appendDecimal(out, static_cast<std::uint64_t>(local.tm_hour), 2);
  out.push_back(':');
  appendDecimal(out, static_cast<std::uint64_t>(local.tm_min), 2);
  out.push_back(':');
  appendDecimal(out, static_cast<std::uint64_t>(local.tm_sec), 2);
  out += splitFraction(fraction, 9).view();

  const long offsetSeconds = local.tm_gmtoff;
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // Odd seconds of the offset are dropped. The sign comes off before the split so that hours and
  // minutes are both non-negative: -12600 s is -210 minutes, written "-03:30".
  long offsetMinutes = offsetSeconds / 60;
  if (offsetMinutes < 0) {
    out.push_back('-');
    offsetMinutes = -offsetMinutes;
  } else {
    out.push_back('+');
  }
  appendDecimal(out, static_cast<std::uint64_t>(offsetMinutes / 60), 2);
  out.push_back(':');
  appendDecimal(out, static_cast<std::uint64_t>(offsetMinutes % 60), 2);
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
  // Taken out first, as the branch below would write "0ns".
  if (magnitude == 0) {
    out += "0s";
    return;
  }
  if (magnitude < kSecond) {
    // The precision is the number of decimal digits between a nanosecond and the unit: 1500 is
    // below a millisecond, so precision 3 gives "1.5µs".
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
  // 3725500000000 ns splits into 3725 whole seconds and ".5"; that is 62 minutes, so "1h2m5.5s" is
  // written. Once there are hours, the minutes are written even when 0.
  const SplitFraction split = splitFraction(magnitude, 9);
  const std::uint64_t wholeSeconds = split.whole;
  const std::uint64_t totalMinutes = wholeSeconds / 60;
  if (totalMinutes > 0) {
    const std::uint64_t hours = totalMinutes / 60;
    if (hours > 0) {
      appendDecimal(out, hours);
      out.push_back('h');
    }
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
    if (comma != std::string_view::npos && comma > 0) {
      return trimBrackets(trimWhiteSpace(xForwardedFor.substr(0, comma)));
    }
    return xForwardedFor;
  }
  if (!xRealIp.empty()) return trimBrackets(xRealIp);
  return peerHost;
}

}  // namespace web
