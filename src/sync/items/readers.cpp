/*
 * Turns loosely typed request input and stored account values into the few forms offline writes
 * work with. The body readers look a member up by key and answer an empty optional or JSON null
 * instead of an error, so callers choose the fallback. Numbers of every form meet in one
 * saturating conversion, and the account readers ask the store anew on each call.
 */
#include "sync/items/readers.h"

#include "kernel/text.h"
#include "kernel/uuid.h"

#include <cmath>
#include <limits>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The range checks come before the cast because casting an out-of-range or NaN double to an
// integer is undefined in C++. For example, -2.7 gives -2 and 1e30 gives kMax.
std::int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is the first double above the range; everything from there up is the maximum.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(std::trunc(d));
}

bool clean_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> text_field(const Json& object, std::string_view key) {
  auto text = json::get_str(object, key);
  if (!text) return std::nullopt;
  const std::string_view trimmed = kernel::text::trim_white(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json value_or_null(const Json& object, std::string_view key) {
  const Json* member = json::find(object, key);
  return member ? *member : Json(nullptr);
}

std::optional<std::int64_t> int_value(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return decimal_i64(kernel::text::trim_white(value->get_ref<const std::string&>()));
  if (value->is_number_integer()) {
    if (auto exact = json::as_i64(*value)) return exact;
    // Only an unsigned value above kMax gets here; as a double it is at least 2^63, so the result
    // is kMax.
    return saturate(static_cast<double>(value->get<std::uint64_t>()));
  }
  if (value->is_number_float()) return saturate(value->get<double>());
  return std::nullopt;
}

std::optional<std::string> client_op_id(const kernel::Headers& headers) {
  for (std::string_view name : {"idempotency-key", "x-idempotency-key"}) {
    auto value = headers.get(name);
    // An absent or unclean value passes the turn to the next header, while a clean one that is no
    // UUID ends the search below.
    if (!value || !clean_header_value(*value)) continue;
    const std::string_view trimmed = kernel::text::trim_ascii(*value);
    if (!kernel::parse_uuid(trimmed)) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

store::Result<Json> current_user_id(store::Store& store) {
  auto user = store.meta("user_id");
  if (!user) return std::unexpected(std::move(user.error()));
  // The outer result carries a read failure, the inner optional a missing entry; only the latter
  // becomes null.
  if (!*user) return Json(nullptr);
  return Json(**user);
}

bool local_only(const disk::Disk& disk) {
  auto local = disk.store()->local_only();
  return local && *local;
}

bool is_task_key(std::string_view text) {
  // Splitting at the last dash leaves any earlier one in the prefix, where it is refused: "AB2-12"
  // passes, "A-B-12" does not.
  const auto dash = text.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view prefix = text.substr(0, dash);
  const std::string_view suffix = text.substr(dash + 1);
  if (prefix.empty() || suffix.empty()) return false;
  for (char c : suffix) {
    if (c < '0' || c > '9') return false;
  }
  std::size_t pos = 0;
  bool first = true;
  while (pos < prefix.size()) {
    const char32_t c = kernel::text::next_code_point(prefix, pos);
    if (first ? !kernel::text::is_alphabetic(c) : !kernel::text::is_alphanumeric(c)) return false;
    first = false;
  }
  return true;
}

}  // namespace q7::sync::items
