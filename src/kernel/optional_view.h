// The text of an optional string as an optional view, for calls that take
// `std::optional<std::string_view>`: none stays none. The view lives only as long as the string.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace q7::kernel {

inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace q7::kernel
