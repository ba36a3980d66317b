// Reading a JSON text through without building it, for a text the program only keeps and hands on
// whole (a node's detail answer): a document of many small objects takes ten to twenty times its text
// in memory, the reader alone takes only the depth of its open containers.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace q7::kernel::json {

// What a JSON text holds at its top level.
enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// Reads `text` as parse() does, with the same errors (the depth bound included), without building the
// document: what it holds at the top when it would parse. Never throws.
std::expected<Kind, JsonError> check(std::string_view text);

}  // namespace q7::kernel::json
