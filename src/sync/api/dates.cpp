/*
 * Turns JSON numbers of milliseconds into UTC date text with three-digit milliseconds and a
 * closing Z.
 */
#include "sync/api/dates.h"

#include "kernel/time.h"

#include <fmt/format.h>

namespace q7::sync::api {

std::string iso_ms(std::int64_t ms) {
  const auto t = kernel::utc_from_ms(ms);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.date.year, t.date.month, t.date.day,
                     t.hour, t.minute, t.second, t.millisecond);
}

kernel::json::Json date_value(kernel::json::Json value) {
  if (!value.is_number()) return value;
  if (auto ms = kernel::json::as_i64(value)) return iso_ms(*ms);
  // Reached by a number as_i64 cannot give; non-numbers were returned unchanged above.
  return nullptr;
}

}  // namespace q7::sync::api
