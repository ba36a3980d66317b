// Time as the program keeps it: Unix milliseconds in a signed 64-bit integer, UTC. One civil-from-days
// routine (proleptic Gregorian, floor division, defined for every int64 day count) serves every ISO text.
#pragma once
#include <cstdint>
#include <string>

namespace q7::kernel {

// Wall clock in Unix milliseconds; 0 when the clock is before 1970.
std::int64_t now_ms();
// Wall clock in whole Unix seconds; 0 when the clock is before 1970.
std::int64_t unix_seconds_now();

struct CivilDate {
  std::int64_t year = 1970;  // astronomical numbering: year 0 is 1 BC
  unsigned month = 1;        // 1..12
  unsigned day = 1;          // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
// The date `days` days after 1970-01-01 (negative: before). Never fails.
CivilDate civil_from_days(std::int64_t days);
// The inverse: days from 1970-01-01 to a date with month 1..12 and day 1..31, for years whose day
// count fits comfortably in 64 bits (callers bound the years they read).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct UtcTime {
  CivilDate date;
  unsigned hour = 0;         // 0..23
  unsigned minute = 0;       // 0..59
  unsigned second = 0;       // 0..59
  unsigned millisecond = 0;  // 0..999
};
// Splits Unix milliseconds with floor division (so -1 is 1969-12-31 23:59:59.999).
UtcTime utc_from_ms(std::int64_t ms);

// Two ways to write Unix milliseconds as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (floor division before
// 1970, proleptic Gregorian), e.g. 1700000000000 -> "2023-11-14T22:13:20.000Z". They differ only for
// years outside 0..9999.

// For texts the web interface parses back with JavaScript's Date: years outside 0..9999 in the
// expanded form of ISO 8601 that Date.toISOString writes, a sign and at least six digits
// ("+010000-01-01T...", "-000001-12-31T...").
std::string web_iso_ms(std::int64_t ms);
// For the dates the local store writes into records and local answers: the year zero-padded to four
// places and written with as many digits as it needs, no sign for large years ("10000-01-01T...").
std::string record_iso_ms(std::int64_t ms);

}  // namespace q7::kernel
