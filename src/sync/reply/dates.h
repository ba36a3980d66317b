// Dates in local answers: Unix milliseconds written as ISO-8601 UTC text.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <string>

namespace q7::sync::reply {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (proleptic Gregorian, floor division before 1970), e.g.
// 1700000000000 -> "2023-11-14T22:13:20.000Z". The year is zero-padded to four places. Never fails.
std::string iso_ms(std::int64_t ms);

// An integer that fits signed 64 bits becomes its `iso_ms` text; any other number (a fraction, an
// unsigned value above the signed range) becomes null; every other value comes back unchanged.
kernel::json::Json date_value(kernel::json::Json value);

// For an object: each top-level member whose key ends in "At" (two characters or more) or is
// "lastOpened" and holds an integer that fits signed 64 bits becomes its `iso_ms` text; everything
// else stays as it is (fractions and too-large numbers too, nested objects unvisited). Any other value
// comes back unchanged.
kernel::json::Json dates_iso(kernel::json::Json value);

}  // namespace q7::sync::reply
