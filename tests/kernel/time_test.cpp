/*
 * Pins the conversions between counts since 1970 and UTC calendar dates, the two ISO text forms of
 * an instant, and the units of the clock. Fixed instants sit around the epoch, leap days, year 0
 * and the end of year 9999. A walk over 400 years ties the two day conversions to each other, and
 * the int64 limits check that extreme counts still give sound dates.
 */
#include "kernel/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace q7::kernel {
namespace {

TEST(TimeIso, KnownInstants) {
  struct Case {
    std::int64_t ms;
    const char* iso;
  };
  // Neighbours one millisecond apart mark where the text changes shape: 253402300799999 still has
  // a four-digit year, while the next millisecond needs a sign and six digits, as does the last
  // one before year 0.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-86'400'000, "1969-12-31T00:00:00.000Z"},
      {86'399'999, "1970-01-01T23:59:59.999Z"},
      {1'700'000'000'000, "2023-11-14T22:13:20.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},  // leap day of a year divisible by 400
      {951'868'800'000, "2000-03-01T00:00:00.000Z"},
      {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},
      {-2'203'891'200'000, "1900-03-01T00:00:00.000Z"},  // 1900 is not a leap year: Feb 28 came before
      {-2'203'977'600'000, "1900-02-28T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "+010000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-000001-12-31T23:59:59.999Z"},
      {8'640'000'000'000'000, "+275760-09-13T00:00:00.000Z"},  // JavaScript's largest date
  };
  for (const auto& c : cases) EXPECT_EQ(web_iso_ms(c.ms), c.iso) << c.ms;
}

TEST(TimeIso, RecordAndWebFormsDifferOnlyOutsideFourDigitYears) {
  struct Case {
    std::int64_t ms;
    const char* record;
    const char* web;
  };
  // The record form pads the year to four characters with the sign included, so year -1 gives
  // "-001", and it writes 10000 without a plus.
  const Case cases[] = {
      {1'704'164'645'006, "2024-01-02T03:04:05.006Z", "2024-01-02T03:04:05.006Z"},
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z", "+010000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-001-12-31T23:59:59.999Z", "-000001-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_iso_ms(c.ms), c.record) << c.ms;
    EXPECT_EQ(web_iso_ms(c.ms), c.web) << c.ms;
  }
  EXPECT_FALSE(record_iso_ms(std::numeric_limits<std::int64_t>::max()).empty());
  EXPECT_FALSE(record_iso_ms(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(TimeIso, ExtremesDoNotOverflow) {
  // Years of about ±292 million; the exact text only has to be well-formed.
  EXPECT_EQ(web_iso_ms(std::numeric_limits<std::int64_t>::max()), "+292278994-08-17T07:12:55.807Z");
  // The count ends in 808 below zero, so rounding down leaves 1000 - 808 = 192 milliseconds. The
  // nine-digit year shows that six digits is a minimum width.
  EXPECT_EQ(web_iso_ms(std::numeric_limits<std::int64_t>::min()), "-292275055-05-16T16:47:04.192Z");
}

TEST(TimeCivil, DaysAroundTheEpochAndExtremes) {
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(civil_from_days(59), (CivilDate{1970, 3, 1}));
  EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(0, 2, 29), -719469);  // year 0 is a leap year
  // January 1 of year 0 lies 31 + 29 days before March 1, at -719468 - 60 = -719528, so the day
  // before it belongs to year -1.
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
  // Consecutive days across a 400-year cycle never skip or repeat a date.
  CivilDate prev = civil_from_days(10956);  // 1999-12-31
  // 146097 is 400 * 365 + 97 leap days, one full Gregorian cycle, here from 2000-01-01.
  for (std::int64_t d = 10957; d < 10957 + 146097; ++d) {
    CivilDate cur = civil_from_days(d);
    bool next_day = cur.year == prev.year && cur.month == prev.month && cur.day == prev.day + 1;
    bool next_month = cur.year == prev.year && cur.month == prev.month + 1 && cur.day == 1;
    bool next_year = cur.year == prev.year + 1 && cur.month == 1 && cur.day == 1 && prev.month == 12;
    ASSERT_TRUE(next_day || next_month || next_year) << d;
    ASSERT_EQ(days_from_civil(cur.year, cur.month, cur.day), d);
    prev = cur;
  }
  CivilDate max = civil_from_days(std::numeric_limits<std::int64_t>::max());
  CivilDate min = civil_from_days(std::numeric_limits<std::int64_t>::min());
  // The limits are taken as days here, not milliseconds: 2^63 / 365.2425 is about 2.525e16 years,
  // so the year itself needs 64 bits.
  EXPECT_GT(max.year, 25'000'000'000'000'000);
  EXPECT_LT(min.year, -25'000'000'000'000'000);
  EXPECT_TRUE(max.month >= 1 && max.month <= 12 && max.day >= 1 && max.day <= 31);
  EXPECT_TRUE(min.month >= 1 && min.month <= 12 && min.day >= 1 && min.day <= 31);
}

TEST(TimeClock, NowIsAfter2020) {
  // Both bounds are 2020-01-01 UTC, in milliseconds and then in seconds; a `now_ms` that counted
  // seconds would fail.
  EXPECT_GT(now_ms(), 1'577'836'800'000);
  EXPECT_GT(unix_seconds_now(), 1'577'836'800);
}

TEST(TimeUtc, SplitsWithFloorDivision) {
  // Rounding down puts -1 in day -1 with 86,399,999 ms left, which is 23:59:59.999; rounding
  // toward zero would give day 0 and a negative time.
  UtcTime t = utc_from_ms(-1);
  EXPECT_EQ(t.date, (CivilDate{1969, 12, 31}));
  EXPECT_EQ(t.hour, 23u);
  EXPECT_EQ(t.minute, 59u);
  EXPECT_EQ(t.second, 59u);
  EXPECT_EQ(t.millisecond, 999u);
}

}  // namespace
}  // namespace q7::kernel
