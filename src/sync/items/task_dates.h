// The date readings of the offline task list: the calendar day a filter or a task's date names, and
// the moment (Unix milliseconds, UTC) a task's date sorts by. The forms read, each over the whole
// text: an RFC 3339 date-time ("2024-03-01T10:00:00.5+02:00", "Z" for UTC), the same with the zone
// written "+0200", the same without a zone (read as UTC), and a bare day ("2024-03-01"; month, day and
// time fields may have one digit outside RFC 3339). Everything is computed in milliseconds; years
// reach ±262143, so no reading overflows.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace q7::sync::items {

// Days since 1970-01-01 (negative before).
using Day = std::int64_t;

// The calendar day of a text: a bare day as it is, a date-time with a zone as its UTC date, one
// without a zone as its own date. None when no form reads the whole text.
std::optional<Day> parse_day(std::string_view text);

// The moment of a text: a date-time as above (the part below a millisecond dropped), else a bare day
// at midnight UTC. None when no form reads it.
std::optional<std::int64_t> parse_moment(std::string_view text);

// The moment of a task's date value: a string (trimmed) by `parse_moment`, an integer that fits
// signed 64 bits as milliseconds; none for anything else (fractions included).
std::optional<std::int64_t> moment_of(const kernel::json::Json* value);

// The UTC day of a moment.
Day day_of_ms(std::int64_t ms);

// Readings of one exact form each, for answers that must not take the lenient forms above:
// An RFC 3339 date-time with its zone ("T", "t" or a space between date and time; "Z", "z" or
// "±HH:MM"), as UTC milliseconds rounded toward the past.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// Exactly "YYYY-MM-DD" (four, two and two digits) naming a real calendar day.
std::optional<Day> parse_iso_day(std::string_view text);
// The first and the last millisecond of the years a reading accepts.
std::int64_t earliest_moment();
std::int64_t latest_moment();

}  // namespace q7::sync::items
