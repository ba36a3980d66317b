/*
 * Turns a count of time since 1970 into the milliseconds and UTC text used as stamps. The text
 * forms first split their count into whole seconds and a non-negative remainder, then rfc3339
 * alone does the calendar work and the formatting. Nothing is kept between calls.
 */
#include "docs/clock.h"

#include "kernel/time.h"

#include <fmt/format.h>

#include <chrono>

namespace q7::docs {

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string rfc3339(std::int64_t seconds, std::uint32_t nanos) {
  // Floor division, so moments before 1970 land on the right day.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division in C++ truncates toward zero, so -1 gives day 0 and rest -1; the shift makes it day
  // -1 and 86399, written 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  kernel::CivilDate date = kernel::civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                rest / 3600, (rest / 60) % 60, rest % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", then ".005".
    // The value must be below 1000000000, and being non-zero it stops the trimming before the text
    // runs empty.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::string rfc3339_ms(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  // The remainder is cast to unsigned below, so it must not be negative: -1 ms becomes second -1
  // with 999 ms, the fraction ".999".
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  return rfc3339(secs, static_cast<std::uint32_t>(rem) * 1000000u);
}

std::string now_rfc3339() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return rfc3339(secs, static_cast<std::uint32_t>(rem));
}

}  // namespace q7::docs
