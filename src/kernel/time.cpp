/*
 * Reads the wall clock and converts between Unix time, calendar dates and ISO text in UTC. On the
 * way to text, milliseconds are split into whole days and a remainder, the days become a date, and
 * the fields are formatted. Both calendar conversions count years from March in eras of 400 years
 * (146097 days), and no state is kept between calls.
 */
#include "kernel/time.h"

#include <fmt/format.h>

#include <chrono>

namespace q7::kernel {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

}  // namespace

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t unix_seconds_now() {
  return now_ms() / 1000;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February belong to the previous March-based year, which puts the leap day at its
  // end.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to get the floor: year -1 gives
  // era -1 and yoe 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);                       // [0, 399]
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                     // [0, 146096]
  // 1970-01-01 is day 306 of March-based year 1969: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  // Howard Hinnant's civil_from_days in 128-bit arithmetic, so that the shift to 0000-03-01 and the era
  // arithmetic cannot overflow for any 64-bit day count.
  using I = __int128;
  const I z = static_cast<I>(days) + 719468;
  const I era = (z >= 0 ? z : z - 146096) / 146097;
  const I doe = z - era * 146097;                                       // [0, 146096]
  // The corrections take out leap days before dividing: the last day, 146096, gives 145999 / 365 =
  // 399, where a plain division would give 400.
  const I yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const I doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const I mp = (5 * doy + 2) / 153;                                     // [0, 11], from March
  const I d = doy - (153 * mp + 2) / 5 + 1;                             // [1, 31]
  const I m = mp < 10 ? mp + 3 : mp - 9;                                // [1, 12]
  const I y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // |y| <= 2^63 / 365 + 1: always fits.
  return CivilDate{static_cast<std::int64_t>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

UtcTime utc_from_ms(std::int64_t ms) {
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rem = ms % kMsPerDay;
  // The remainder takes the sign of `ms`; left negative, it would wrap in the unsigned casts
  // below.
  if (rem < 0) {
    rem += kMsPerDay;
    days -= 1;
  }
  UtcTime t;
  t.date = civil_from_days(days);
  t.hour = static_cast<unsigned>(rem / 3'600'000);
  t.minute = static_cast<unsigned>(rem / 60'000 % 60);
  t.second = static_cast<unsigned>(rem / 1000 % 60);
  t.millisecond = static_cast<unsigned>(rem % 1000);
  return t;
}

std::string record_iso_ms(std::int64_t ms) {
  const UtcTime t = utc_from_ms(ms);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.date.year, t.date.month, t.date.day, t.hour,
                     t.minute, t.second, t.millisecond);
}

std::string web_iso_ms(std::int64_t ms) {
  const UtcTime t = utc_from_ms(ms);
  const std::int64_t y = t.date.year;
  if (y >= 0 && y <= 9999) return record_iso_ms(ms);
  // The width of 7 includes the sign, leaving six digits for the year.
  return fmt::format("{:+07}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, t.date.month, t.date.day, t.hour,
                     t.minute, t.second, t.millisecond);
}

}  // namespace q7::kernel
