// How long a body says it is and what it may hold: the declared lengths of a request and of a node's
// answer, JSON nested too deep to read, and the "maxBytes" an upload's refusal is given.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::proxy {

// JSON text nesting arrays and objects deeper than the program reads (strings skipped): one pass over
// the bytes, cheaper than a parse. Such a body or answer can be neither kept nor amended.
bool nests_too_deep(std::string_view text);
// The refusal of an oversized upload with "maxBytes" set to `limit`; none when the body is no JSON
// object or the status does not qualify (413; 400 only with "code" "ERR_NOT_MULTIPART").
std::optional<std::string> with_max_bytes(std::uint16_t status, std::string_view body, std::uint64_t limit);

// The declared length of a request: `kernel::decimal_u64` of the value, nothing around it.
std::optional<std::uint64_t> declared_request_length(std::optional<std::string_view> value);
// The length a node answer announces: `kernel::decimal_u64` of the value without the blanks around it.
std::optional<std::uint64_t> declared_answer_length(std::optional<std::string_view> value);

}  // namespace q7::proxy
