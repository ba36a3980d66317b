// Patterns for SQLite's LIKE ... ESCAPE '\' built from user text, so "%" and "_" in a search match
// themselves.
#pragma once
#include <string>
#include <string_view>

namespace q7::sync::store {

// "\" becomes "\\", then "%" becomes "\%" and "_" becomes "\_".
std::string escape_like(std::string_view text);

// "%" + escaped text + "%": the text anywhere.
std::string like_contains(std::string_view text);

}  // namespace q7::sync::store
