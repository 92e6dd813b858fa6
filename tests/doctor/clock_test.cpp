#include "doctor/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "support/table_rows.hpp"

namespace doctor {
namespace {

using ::testing::HasSubstr;

TEST(HttpDate, ReadsThePreferredForm) {
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
}

TEST(HttpDate, RefusesOtherForms) {
  for (const char* text : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                           "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", ""}) {
    EXPECT_FALSE(parseHttpDate(text)) << text;
  }
}

struct JudgementCase {
  double offset;
  ClockJudgement judgement;
};

void PrintTo(const JudgementCase& row, std::ostream* out) {
  *out << "offset " << row.offset << " s";
}

class ClockOffset : public ::testing::TestWithParam<JudgementCase> {};

TEST_P(ClockOffset, IsJudgedByItsSize) {
  EXPECT_EQ(judgeClockOffset(GetParam().offset), GetParam().judgement) << GetParam().offset;
}

INSTANTIATE_TEST_SUITE_P(Offsets, ClockOffset,
                         ::testing::Values(JudgementCase{0, ClockJudgement::inStep},
                                           JudgementCase{30, ClockJudgement::inStep},
                                           JudgementCase{-30, ClockJudgement::inStep},
                                           JudgementCase{30.6, ClockJudgement::off},
                                           JudgementCase{-120, ClockJudgement::off},
                                           JudgementCase{300, ClockJudgement::off},
                                           JudgementCase{300.6, ClockJudgement::farOff},
                                           JudgementCase{-3600, ClockJudgement::farOff}),
                         test_support::ByPrintedRow());

TEST(ClockOffset, EstimatesFromTheMiddleOfBothIntervals) {
  // The header says 1000 (1000.0 up to 1001.0); the answer was written between 999.8 and 1000.2.
  EXPECT_DOUBLE_EQ(clockOffset(1000, 999.8, 1000.2), 0.5);
  EXPECT_DOUBLE_EQ(clockOffset(1330, 1000.0, 1000.0), 330.5);
}

TEST(ClockOffset, SaysWhichClockIsBehind) {
  EXPECT_THAT(describeClockOffset(312), HasSubstr("312 s behind"));
  EXPECT_THAT(describeClockOffset(-45), HasSubstr("45 s ahead of"));
  EXPECT_THAT(describeClockOffset(0.3), HasSubstr("agrees"));
}

}  // namespace
}  // namespace doctor
