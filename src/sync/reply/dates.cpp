/*
 * Converts stored millisecond timestamps to ISO text for replies, either one value or the
 * date-like members at an object's top level.
 */
#include "sync/reply/dates.h"

#include "kernel/time.h"


namespace q7::sync::reply {

std::string iso_ms(std::int64_t ms) {
  return kernel::record_iso_ms(ms);
}

kernel::json::Json date_value(kernel::json::Json value) {
  // Text passes through untouched, so a date that was already converted survives a second call.
  if (!value.is_number()) return value;
  if (auto ms = kernel::json::as_i64(value)) return iso_ms(*ms);
  return nullptr;
}

kernel::json::Json dates_iso(kernel::json::Json value) {
  if (!value.is_object()) return value;
  for (auto& [key, member] : value.items()) {
    const std::string_view k(key);
    if (!((k.size() >= 2 && k.ends_with("At")) || k == "lastOpened")) continue;
    if (auto ms = kernel::json::as_i64(member)) member = iso_ms(*ms);
  }
  return value;
}

}  // namespace q7::sync::reply
