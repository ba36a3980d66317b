// Compact JSON text appended straight to a string, byte for byte as `json::dump` writes the same value,
// without building a document: the integers and dates of the task list's answers (its strings are
// written by `json::append_string` of kernel/json_write.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace q7::sync::items {

// Appends an integer as `json::dump` writes it.
void write_json_int(std::string& out, std::int64_t n);

// Appends the JSON string of `reply::iso_ms(ms)`.
void write_iso_ms(std::string& out, std::int64_t ms);

}  // namespace q7::sync::items
