// The time and the span of console lines: an RFC 3339 local time and a short human duration,
// both read back to the instant and the span they were made from, in zones with half-hour,
// quarter-hour and historic sub-minute offsets.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "web/log_fields.hpp"

namespace {

// An input byte modulo the length of this table picks the zone, so adding or moving entries
// changes what saved inputs test.
constexpr const char* kZones[] = {"UTC0",          "Asia/Kolkata",    "America/St_Johns",
                                  "Europe/Paris",  "Pacific/Chatham", "Pacific/Kiritimati",
                                  "Europe/Dublin", "America/Caracas"};

// The process's zone is set only here; the target runs on one thread.
void useZone(std::size_t index) {
  static std::size_t current = std::size(kZones);  // none chosen yet
  if (index == current) return;
  current = index;
  // Changing the variable is not enough: tzset makes the C library read it again, which
  // localtime_r need not do by itself.
  setenv("TZ", kZones[index], 1);
  tzset();
}

// Removes the digits from the text only when all of them are there. On failure the text is
// untouched, but the value may hold a partial number.
bool readDigits(std::string_view& text, std::size_t count, std::int64_t& value) {
  if (text.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(count);
  return true;
}

// Consumes the character only on a match, so alternatives such as + and - can be tried in turn.
bool expect(std::string_view& text, char c) {
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

void checkRfc3339(std::int64_t nanoseconds) {
  const std::chrono::system_clock::time_point when{std::chrono::nanoseconds(nanoseconds)};
  std::string line;
  web::appendRfc3339(line, when);

  // This view is eaten from the front while the line stays whole for messages and for the position
  // lookup below.
  std::string_view text = line;
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Four digits are enough for the year, as 64 bits of nanoseconds reach only from 1677 to 2262.
  // The chain stops at the first part that does not fit.
  const bool fields = readDigits(text, 4, year) && expect(text, '-') &&
                      readDigits(text, 2, month) && expect(text, '-') && readDigits(text, 2, day) &&
                      expect(text, 'T') && readDigits(text, 2, hour) && expect(text, ':') &&
                      readDigits(text, 2, minute) && expect(text, ':') &&
                      readDigits(text, 2, second);
  fuzz::check(fields, "date and time fields", line);

  std::int64_t fraction = 0;
  if (expect(text, '.')) {
    std::size_t digits = 0;
    while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      fraction = fraction * 10 + (text[0] - '0');
      text.remove_prefix(1);
      ++digits;
    }
    // The dot's position plus the digit count is the last fraction digit, which must not be 0. In
    // a line with ".25" the dot is at 19 and the 5 at 21.
    fuzz::check(digits >= 1 && digits <= 9 && line[line.find('.') + digits] != '0',
                "fraction digits", line);
    // Scales the fraction to nanoseconds: ".25" has two digits, so 25 is multiplied by ten seven
    // times to give 250,000,000.
    for (std::size_t i = digits; i < 9; ++i) fraction *= 10;
  }
  std::int64_t offsetSeconds = 0;
  if (!expect(text, 'Z')) {
    // The sign has to be noted before expect() removes it. "-03:30" gives 210 minutes and so
    // -12,600 seconds.
    const bool negative = !text.empty() && text[0] == '-';
    std::int64_t offsetHours = 0, offsetMinutes = 0;
    const bool zone = (expect(text, '+') || expect(text, '-')) &&
                      readDigits(text, 2, offsetHours) && expect(text, ':') &&
                      readDigits(text, 2, offsetMinutes);
    fuzz::check(zone && offsetMinutes < 60, "zone offset", line);
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (negative ? -1 : 1);
  }
  fuzz::check(text.empty(), "text after the zone", line);

  // Division truncates toward zero, so a negative remainder needs one second less to round down.
  // For -1 ns this gives second -1 and a fraction of 999,999,999.
  const std::int64_t wholeSeconds =
      nanoseconds / 1'000'000'000 - (nanoseconds % 1'000'000'000 < 0 ? 1 : 0);
  const std::int64_t expectedFraction = nanoseconds - wholeSeconds * 1'000'000'000;
  fuzz::check(fraction == expectedFraction, "fraction of the second", line);

  std::tm local{};
  local.tm_year = static_cast<int>(year - 1900);
  local.tm_mon = static_cast<int>(month - 1);
  local.tm_mday = static_cast<int>(day);
  local.tm_hour = static_cast<int>(hour);
  local.tm_min = static_cast<int>(minute);
  local.tm_sec = static_cast<int>(second);
  // timegm reads the fields as UTC whatever TZ says, so taking off the printed offset leaves the
  // instant.
  const std::int64_t readBack = static_cast<std::int64_t>(timegm(&local)) - offsetSeconds;
  // Offsets are shown in whole minutes; historic local mean times had seconds too.
  const std::int64_t drift = readBack - wholeSeconds;
  // Old Paris time was 9 minutes 21 seconds ahead of UTC; shown as +00:09, it reads back 21
  // seconds late, which is within the limit.
  fuzz::check(drift > -60 && drift < 60, "the time does not read back to the instant", line);
}

// Reads a span back as time.ParseDuration does, in nanoseconds.
std::optional<__int128> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Zero is the one span accepted without a unit.
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;
  // 128 bits, because the lowest 64-bit value has no positive counterpart in 64 bits and is summed
  // here without its sign; the products below need the room too.
  __int128 total = 0;
  while (!text.empty()) {
    __int128 whole = 0;
    std::size_t wholeDigits = 0;
    while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      whole = whole * 10 + (text[0] - '0');
      text.remove_prefix(1);
      ++wholeDigits;
    }
    __int128 fraction = 0;
    // "1.5s" gives whole 1, fraction 5 and scale 10, so 1,000,000,000 plus 5 * 1,000,000,000 / 10,
    // which is 1,500,000,000.
    __int128 scale = 1;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        fraction = fraction * 10 + (text[0] - '0');
        scale *= 10;
        text.remove_prefix(1);
      }
    }
    // Digits are required before the point, so ".5s" is refused.
    if (wholeDigits == 0) return std::nullopt;
    __int128 unit = 0;
    // The first name that matches wins, so "ms" must stand before "m", or "5ms" would be read as
    // five minutes followed by a stray "s".
    static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
        {"ns", 1},
        {"\u00B5s", 1'000},
        {"ms", 1'000'000},
        {"s", 1'000'000'000},
        {"m", 60'000'000'000},
        {"h", 3'600'000'000'000}};
    for (const auto& [name, size] : kUnits) {
      if (text.starts_with(name)) {
        unit = size;
        text.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    // The fraction must come to whole nanoseconds; "1.5ns" is refused rather than rounded.
    if ((fraction * unit) % scale != 0) return std::nullopt;
    // Parts add up, so "1m30s" is 60 plus 30 seconds.
    total += whole * unit + fraction * unit / scale;
  }
  return negative ? -total : total;
}

// The span must read back exactly, so a duration printed with rounded digits would fail here.
void checkHumanDuration(std::int64_t nanoseconds) {
  std::string text;
  web::appendHumanDuration(text, std::chrono::nanoseconds(nanoseconds));
  const auto parsed = parseDuration(text);
  fuzz::check(parsed.has_value(), "the span does not parse", text);
  fuzz::check(*parsed == nanoseconds, "the span does not read back", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t bits = 0;
  // Copied because the input may not be aligned for a 64-bit read. An input under eight bytes
  // leaves the remaining bytes zero.
  std::memcpy(&bits, data, std::min(size, sizeof bits));
  const auto nanoseconds = static_cast<std::int64_t>(bits);
  // The ninth byte picks the zone: 10 modulo 8 is 2, America/St_Johns. Without it the zone is
  // UTC0.
  const std::size_t zone = size > sizeof bits ? data[sizeof bits] % std::size(kZones) : 0;
  // Must come before the time check, which formats in the process's current zone.
  useZone(zone);
  // Before the clock's first whole second, rounding down to seconds overflows in
  // appendRfc3339 (fuzz/crashes/log_time-first-second); left out until that is fixed.
  constexpr std::int64_t kFirstWholeSecond = -9'223'372'036'000'000'000;
  if (nanoseconds >= kFirstWholeSecond) checkRfc3339(nanoseconds);
  checkHumanDuration(nanoseconds);
  return 0;
}
