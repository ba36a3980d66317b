// Decimal integers as the program reads them wherever a text carries one (a header, a column, a JSON
// string, a path segment, the environment). One rule for all: at most one sign, then one or more ASCII
// digits and nothing else (no white space, no fraction, no exponent); a value the type cannot hold is
// none, never a wrapped or clamped one. A caller that allows white space around trims it first.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace q7::kernel {

// Signed 64 bits; the sign is "+" or "-".
std::optional<std::int64_t> decimal_i64(std::string_view text);
// Unsigned 64 bits; the sign can only be "+". A request's declared Content-Length is read with it.
std::optional<std::uint64_t> decimal_u64(std::string_view text);

}  // namespace q7::kernel
