// The wall clock as the documents stamp it: Unix milliseconds and RFC 3339 text.
#pragma once
#include <cstdint>
#include <string>

namespace q7::docs {

// Wall clock in Unix milliseconds; 0 before 1970.
std::uint64_t now_ms();
// Wall clock as "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when not zero and without
// trailing zeros; "" outside the years 0..9999.
std::string now_rfc3339();
// The same form for a moment given in seconds and nanoseconds since 1970.
std::string rfc3339(std::int64_t seconds, std::uint32_t nanos);
// The same form for Unix milliseconds.
std::string rfc3339_ms(std::int64_t ms);

}  // namespace q7::docs
