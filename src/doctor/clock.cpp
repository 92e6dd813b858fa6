/*
 * Turns the text of a Date header into Unix seconds, sets it against the local send and receive
 * times, and grades and words the difference. The functions share no state: the offset from
 * clockOffset, in seconds and positive when the service is ahead, is what both the judgement and
 * the wording take.
 */
#include "doctor/clock.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

namespace doctor {
namespace {

std::optional<int> number(std::string_view text) {
  int value = 0;
  // from_chars stops at the first character it cannot use, so without the end check "1x" would
  // pass as 1.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
  constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test comes first: it keeps the fixed indexes and substr calls below within the
  // text.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool knownDay = false;
  for (const std::string_view day : kDays) knownDay = knownDay || text.substr(0, 3) == day;
  int month = -1;
  for (size_t index = 0; index < kMonths.size(); ++index) {
    if (text.substr(8, 3) == kMonths[index]) month = static_cast<int>(index);
  }
  const auto day = number(text.substr(5, 2));
  const auto year = number(text.substr(12, 4));
  const auto hour = number(text.substr(17, 2));
  const auto minute = number(text.substr(20, 2));
  const auto second = number(text.substr(23, 2));
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!knownDay || month < 0 || !day || !year || !hour || !minute || !second || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm fields{};
  // tm counts years from 1900 and months from 0, so Nov 1994 is stored as 94 and 10.
  fields.tm_year = *year - 1900;
  fields.tm_mon = month;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  // timegm reads the fields as UTC, so the machine's time zone has no effect.
  return static_cast<std::int64_t>(timegm(&fields));
}

double clockOffset(std::int64_t serviceDate, double requestSent, double answerReceived) {
  // With date 1000, sent 1000.2 and received 1000.6, this gives 1000.5 - 1000.4 = 0.1.
  return (static_cast<double>(serviceDate) + 0.5) - (requestSent + answerReceived) / 2;
}

ClockJudgement judgeClockOffset(double offsetSeconds) {
  const double distance = std::abs(offsetSeconds);
  // Both limits are inclusive: 30.0 is in step, 300.0 is off.
  if (distance <= static_cast<double>(kInStepSeconds)) return ClockJudgement::inStep;
  if (distance <= static_cast<double>(kOffSeconds)) return ClockJudgement::off;
  return ClockJudgement::farOff;
}

std::string describeClockOffset(double offsetSeconds) {
  // Rounding comes before the zero test: 0.4 reads as agreement, 0.5 as 1 s.
  const long long seconds = std::llround(std::abs(offsetSeconds));
  if (seconds == 0) return "this machine's clock agrees with the service's";
  // A positive offset: the service's clock is ahead, so this machine's is behind.
  return fmt::format("this machine's clock is {} s {} the service's", seconds,
                     offsetSeconds > 0 ? "behind" : "ahead of");
}

}  // namespace doctor
