// Readers of a request's query string.
#pragma once
#include <string>
#include <string_view>

namespace q7::sync::api {

// Decodes one query-string component: "+" is a space, "%" with two hex digits is that byte, any other
// "%" stays; the bytes are then read as UTF-8 with invalid sequences replaced by U+FFFD. Never fails.
std::string percent_decode(std::string_view text);

}  // namespace q7::sync::api
