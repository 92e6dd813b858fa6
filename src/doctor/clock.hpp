// The service's clock against this machine's, from the Date header of an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace doctor {

// An HTTP date in the preferred form, "Sun, 06 Nov 1994 08:49:37 GMT", as Unix seconds.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// The service's clock minus this machine's, in seconds, from a Date header and the local times
// at which the request went out and the answer came in (Unix seconds with fractions). The
// header is written somewhere in between, truncated to the second: the middle of both
// intervals is the best estimate.
double clockOffset(std::int64_t serviceDate, double requestSent, double answerReceived);

enum class ClockJudgement { inStep, off, farOff };

// Two clocks this far apart, or less, are in step; up to kOffSeconds they are off, beyond
// that far off.
inline constexpr std::int64_t kInStepSeconds = 30;
inline constexpr std::int64_t kOffSeconds = 300;

ClockJudgement judgeClockOffset(double offsetSeconds);

// "this machine's clock is 312 s behind the service's"; "... in step with ..." within a second.
std::string describeClockOffset(double offsetSeconds);

}  // namespace doctor
