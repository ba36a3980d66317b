// Version numbers kept as text (a contents row's version key, a legacy file's version, a meta value):
// read strictly, so that a text such as "latest" or "12a" is no version rather than a wrong one.
#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace q7::sync::disk {

// A signed 64-bit decimal: an optional leading "+" or "-", then digits only; no overflow.
inline std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace q7::sync::disk
