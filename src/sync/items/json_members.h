// Reading a few members of a JSON object's text without parsing the rest: the task list reads its
// side table's small objects and the dashboard each task's data this way, thousands per request.
#pragma once
#include "kernel/json.h"

#include <optional>
#include <span>
#include <string_view>

namespace q7::sync::items {

// The members of `text` named in `wanted`, as the parser reads them (a repeated name: the last one),
// when the text is an object written without spaces ({"name":value,...}, as SQLite and this program's
// serializer write it); the other members are skipped unread. None for text of any other form (the
// caller then parses it whole).
std::optional<kernel::json::Json> compact_members(std::string_view text, std::span<const std::string_view> wanted);

// The same reading without building anything: `values[i]` becomes the JSON text of the member named
// `wanted[i]` (the last one of a repeated name), none when the object lacks it. False, with `values`
// unspecified, for text of any other form.
bool compact_member_texts(std::string_view text, std::span<const std::string_view> wanted,
                          std::span<std::optional<std::string_view>> values);

// A member's JSON text as the parser reads it (a string without escapes and a short integer read
// directly); none when it is not JSON.
std::optional<kernel::json::Json> compact_value(std::string_view text);

}  // namespace q7::sync::items
