// The text pieces of the framework's log lines and query decoding (the shared text helpers they
// use are tested in tests/text).
#include "text/json_string.hpp"
#include "text/log_quote.hpp"
#include "web/log_fields.hpp"
#include "web/query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/table_rows.hpp"

namespace web {
namespace {

using ::text::appendJsonEscaped;
using ::text::appendLogQuoted;

using std::chrono::nanoseconds;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using test_support::PrintTo;  // failure messages name the row

// The views refer to string literals in the table below, which live as long as the program. The
// pairs are the expected result in order.
struct QueryCase {
  std::string_view name;
  std::string_view rawQuery;
  QueryPairs pairs;
};

class DecodeQueryTest : public ::testing::TestWithParam<QueryCase> {};

// The matcher checks number, order and content, so an extra, missing or swapped pair fails.
TEST_P(DecodeQueryTest, DecodesPairsInOrder) {
  QueryPairs pairs;
  decodeQuery(GetParam().rawQuery, pairs);
  EXPECT_THAT(pairs, ElementsAreArray(GetParam().pairs)) << GetParam().rawQuery;
}

// The query is split at "&" first and decoded afterwards, so a raw semicolon discards its piece
// while "%3B" survives as a character. Only the first "=" separates: "a==b=c" gives the name "a"
// and the value "=b=c". The NUL value is built with a length, because a plain literal would end at
// the NUL and compare as empty. Row names become test names, so they must be unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeQueryTest,
    ::testing::Values(
        QueryCase{"Empty", "", {}}, QueryCase{"OnePair", "tpid=42", {{"tpid", "42"}}},
        QueryCase{"DuplicatesKeptInOrder",
                  "target=old&subclass=user1&target=new",
                  {{"target", "old"}, {"subclass", "user1"}, {"target", "new"}}},
        QueryCase{"PlusIsSpace", "name=a+b+", {{"name", "a b "}}},
        QueryCase{"EscapedPlusIsPlus", "name=a%2Bb%2b", {{"name", "a+b+"}}},
        QueryCase{"PlusAndEscapesInName", "a+b%3D=1", {{"a b=", "1"}}},
        QueryCase{"Utf8Escapes", "%E6%B5%8B=%e8%af%95", {{"测", "试"}}},
        QueryCase{"EscapedNul", "x=%00", {{"x", std::string(1, '\0')}}},
        QueryCase{"NoEqualsGivesEmptyValue", "pretty&x=1", {{"pretty", ""}, {"x", "1"}}},
        QueryCase{"SplitAtFirstEquals", "a==b=c", {{"a", "=b=c"}}},
        QueryCase{"EmptyNameKept", "=v", {{"", "v"}}},
        QueryCase{"EmptyPiecesSkipped", "&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        QueryCase{"SemicolonPieceSkipped", "tpid=ab;c&x=1", {{"x", "1"}}},
        QueryCase{"SemicolonInNameSkipped", "a;b=1&c=2", {{"c", "2"}}},
        QueryCase{"LoneSemicolonSkipped", ";", {}},
        QueryCase{"EscapedSemicolonKept", "tpid=ab%3Bc", {{"tpid", "ab;c"}}},
        QueryCase{"BadHexSkipsOnlyItsPiece", "a=1&x=%zz&b=2", {{"a", "1"}, {"b", "2"}}},
        QueryCase{"BadEscapeInNameSkipsPiece", "%g1=1&b=2", {{"b", "2"}}},
        QueryCase{"TruncatedEscapeSkipsPiece", "a=1&x=%2", {{"a", "1"}}},
        QueryCase{"LonePercentSkipsPiece", "x=%&y=%", {}},
        QueryCase{"HalfHexEscapeSkipsPiece", "x=%4g&y=2", {{"y", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeQuery, ReusedVectorHoldsOnlyTheNewPairs) {
  QueryPairs pairs;
  // Fills four slots, more than either later call needs, so no later growth is justified.
  decodeQuery("a=1&b=2&c=3&d=4", pairs);
  const auto capacity = pairs.capacity();

  // The skipped piece is decoded half-way into a reused slot before its bad escape shows.
  decodeQuery("x=%zz&a=1&y=ok%", pairs);
  // Of the three pieces only the middle one is valid: x breaks at "%zz" and y ends in a lone
  // percent sign. Neither those halves nor the old b, c and d may remain.
  EXPECT_THAT(pairs, ElementsAreArray(QueryPairs{{"a", "1"}}));
  // An unchanged capacity shows that the vector's storage was kept for reuse.
  EXPECT_EQ(pairs.capacity(), capacity);

  // An empty query must still clear the pairs of the previous call.
  decodeQuery("", pairs);
  EXPECT_THAT(pairs, IsEmpty());
  EXPECT_EQ(pairs.capacity(), capacity);
}

// Sets TZ for one test and puts the previous value back.
class TimeZoneTest : public ::testing::Test {
 protected:
  // The zone belongs to the whole process, so without this the tests that run afterwards would see
  // it. A variable that was unset is removed again, because an empty TZ is not the same as none.
  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // tzset makes the C library read the variable again; changing the environment alone need not
  // affect later conversions.
  void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Runs while the fixture is constructed, before a test body can call useZone, so it sees the
  // original value. The text is copied because setenv may invalidate the pointer that getenv
  // returned.
  std::optional<std::string> savedZone_ = [] {
    const char* zone = getenv("TZ");
    return zone ? std::optional<std::string>(zone) : std::nullopt;
  }();
};

// POSIX rules count hours west of Greenwich as positive, so "CST-8" is eight hours ahead of UTC
// and "EST5" five hours behind.
struct TimeCase {
  std::string_view name;
  const char* zone;  // POSIX rule, so no zone database is needed
  std::int64_t unixNanoseconds;
  std::string_view formatted;
};

// The zone fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AppendRfc3339Test : public TimeZoneTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(AppendRfc3339Test, FormatsLocalTime) {
  // The zone has to be in place before the time is formatted.
  useZone(GetParam().zone);
  std::string out;
  appendRfc3339(out,
                std::chrono::system_clock::time_point(nanoseconds(GetParam().unixNanoseconds)));
  EXPECT_EQ(out, GetParam().formatted);
}

// The 64-bit type matters for the products built from it: the sample time is 1.7e18 nanoseconds,
// which still fits below about 9.2e18.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2023-11-14T22:13:20Z
constexpr std::int64_t kSample = 1'700'000'000 * kSecond;

// Half a second before the epoch must round down to 23:59:59 and count .5 forward, not print a
// negative fraction. In the half-hour row 00:30 UTC on New Year's Day becomes 21:00 of the
// previous year. A zone 30 seconds ahead shifts the clock to 00:00:30 but prints "+00:00", since
// the offset has no seconds and "Z" is kept for a true zero. The last row falls in July, so the
// summer offset of two hours applies.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendRfc3339Test,
    ::testing::Values(
        TimeCase{"UtcWholeSecond", "UTC0", kSample, "2023-11-14T22:13:20Z"},
        TimeCase{"UtcHalfSecond", "UTC0", kSample + 500'000'000, "2023-11-14T22:13:20.5Z"},
        TimeCase{"AllNineDigits", "UTC0", kSample + 123'456'789, "2023-11-14T22:13:20.123456789Z"},
        TimeCase{"TrailingZerosDropped", "UTC0", kSample + 100'000'000, "2023-11-14T22:13:20.1Z"},
        TimeCase{"LeadingZerosKept", "UTC0", kSample + 1, "2023-11-14T22:13:20.000000001Z"},
        TimeCase{"Epoch", "UTC0", 0, "1970-01-01T00:00:00Z"},
        TimeCase{"BeforeEpoch", "UTC0", -kSecond / 2, "1969-12-31T23:59:59.5Z"},
        TimeCase{"ShanghaiNextDay", "CST-8", kSample + 250'000'000, "2023-11-15T06:13:20.25+08:00"},
        TimeCase{"HalfHourAhead", "XYZ-05:30", kSample, "2023-11-15T03:43:20+05:30"},
        TimeCase{"Behind", "EST5", kSample, "2023-11-14T17:13:20-05:00"},
        TimeCase{"HalfHourBehindPreviousYear", "NST3:30", 1'704'069'000 * kSecond,
                 "2023-12-31T21:00:00-03:30"},
        TimeCase{"NonZeroOffsetBelowOneMinute", "ABC-00:00:30", 0, "1970-01-01T00:00:30+00:00"},
        TimeCase{"DaylightSavingRule", "CET-1CEST,M3.5.0,M10.5.0/3", 1'690'000'000 * kSecond,
                 "2023-07-22T06:26:40+02:00"}),
    [](const auto& info) { return std::string(info.param.name); });

// The count is signed, since negative spans are formatted as well.
struct DurationCase {
  std::string_view name;
  std::int64_t nanosecondCount;
  std::string_view human;
};

class AppendHumanDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(AppendHumanDurationTest, FormatsSpan) {
  std::string out;
  appendHumanDuration(out, nanoseconds(GetParam().nanosecondCount));
  EXPECT_EQ(out, GetParam().human);
}

// The largest fitting unit is chosen without rounding, so 999'999 ns stays "999.999µs" and does
// not become 1ms. From a minute upwards the smaller units are written even when zero, as in
// "1h0m0s". The smallest value needs care: its magnitude is one more than the largest int64, so
// negating it as a signed number would overflow, and the expected text ends in 808 instead of 807.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendHumanDurationTest,
    ::testing::Values(DurationCase{"Zero", 0, "0s"}, DurationCase{"OneNanosecond", 1, "1ns"},
                      DurationCase{"Nanoseconds", 850, "850ns"},
                      DurationCase{"LastNanoseconds", 999, "999ns"},
                      DurationCase{"OneMicrosecond", 1'000, "1\u00B5s"},
                      DurationCase{"MicrosecondFraction", 1'500, "1.5\u00B5s"},
                      DurationCase{"MicrosecondSmallFraction", 1'001, "1.001\u00B5s"},
                      DurationCase{"LastMicroseconds", 999'999, "999.999\u00B5s"},
                      DurationCase{"OneMillisecond", 1'000'000, "1ms"},
                      DurationCase{"Milliseconds", 12'345'000, "12.345ms"},
                      DurationCase{"MillisecondSmallFraction", 1'000'001, "1.000001ms"},
                      DurationCase{"LastMilliseconds", 999'999'999, "999.999999ms"},
                      DurationCase{"OneSecond", kSecond, "1s"},
                      DurationCase{"SecondFraction", kSecond + kSecond / 2, "1.5s"},
                      DurationCase{"LastSecondsOfMinute", 59'999'000'000, "59.999s"},
                      DurationCase{"OneMinute", 60 * kSecond, "1m0s"},
                      DurationCase{"MinuteAndHalf", 90 * kSecond, "1m30s"},
                      DurationCase{"OneHour", 3'600 * kSecond, "1h0m0s"},
                      DurationCase{"TwoHours", 7'200 * kSecond, "2h0m0s"},
                      DurationCase{"HourAndNanosecond", 3'600 * kSecond + 1, "1h0m0.000000001s"},
                      DurationCase{"ManyHours", 100 * 3'600 * kSecond + 61 * kSecond, "100h1m1s"},
                      DurationCase{"Largest", std::numeric_limits<std::int64_t>::max(),
                                   "2562047h47m16.854775807s"},
                      DurationCase{"NegativeNanoseconds", -850, "-850ns"},
                      DurationCase{"NegativeSeconds", -(kSecond + kSecond / 2), "-1.5s"},
                      DurationCase{"Smallest", std::numeric_limits<std::int64_t>::min(),
                                   "-2562047h47m16.854775808s"}),
    [](const auto& info) { return std::string(info.param.name); });

// The helpers share one output string and must leave what is there alone. The result is "x", then
// the quoted a, then the escaped "<", then the duration.
TEST(AppendHelpers, AppendAfterExistingText) {
  std::string out = "x";
  appendLogQuoted(out, "a");
  appendJsonEscaped(out, "<");
  appendHumanDuration(out, nanoseconds(1));
  EXPECT_EQ(out, R"(x"a"\u003c1ns)");
}

// The first three values after the name are the inputs in order of preference: the forwarded list,
// the real-IP header and the connection's own host. The last is the address expected.
struct RemoteIpCase {
  std::string_view name;
  std::string_view xForwardedFor;
  std::string_view xRealIp;
  std::string_view peerHost;
  std::string_view remoteIp;
};

class RemoteIpTest : public ::testing::TestWithParam<RemoteIpCase> {};

TEST_P(RemoteIpTest, PicksClientAddress) {
  const RemoteIpCase& row = GetParam();
  EXPECT_EQ(remoteIp(row.xForwardedFor, row.xRealIp, row.peerHost), row.remoteIp);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteIpTest,
    ::testing::Values(
        RemoteIpCase{"ForwardedListTakesFirst", "203.0.113.7, 10.0.0.1", "10.9.9.9", "::1",
                     "203.0.113.7"},
        RemoteIpCase{"ForwardedBracketsKeptWithoutComma", "[2001:db8::1]", "", "::1",
                     "[2001:db8::1]"},
        RemoteIpCase{"ForwardedSingleUnchanged", " 203.0.113.7 ", "", "::1", " 203.0.113.7 "},
        RemoteIpCase{"ForwardedBracketsRemovedBeforeComma", "[2001:db8::1],10.0.0.1", "", "::1",
                     "2001:db8::1"},
        RemoteIpCase{"ForwardedTrimmedBeforeBrackets", " \t[::1] \t, 10.0.0.1", "", "::1", "::1"},
        RemoteIpCase{"ForwardedUnicodeSpaceTrimmed", "\u00A0203.0.113.7\u3000,x", "", "::1",
                     "203.0.113.7"},
        RemoteIpCase{"ForwardedOneBracketPairOnly", "[[::1]],x", "", "::1", "[::1]"},
        RemoteIpCase{"ForwardedLeadingCommaKeepsWhole", ",10.0.0.1", "", "::1", ",10.0.0.1"},
        RemoteIpCase{"ForwardedThreeEntries", "a,b,c", "", "::1", "a"},
        RemoteIpCase{"ForwardedBlankFirstEntry", "  ,10.0.0.1", "", "::1", ""},
        RemoteIpCase{"RealIp", "", "10.0.0.2", "::1", "10.0.0.2"},
        RemoteIpCase{"RealIpBracketsRemoved", "", "[2001:db8::2]", "::1", "2001:db8::2"},
        RemoteIpCase{"RealIpOneSideBracket", "", "[::2", "::1", "::2"},
        RemoteIpCase{"RealIpNotTrimmed", "", " 10.0.0.2", "::1", " 10.0.0.2"},
        RemoteIpCase{"PeerHost", "", "", "127.0.0.1", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace web
