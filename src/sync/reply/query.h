// Readers of a request (header parameters, the JSON body; the target is taken apart by
// kernel/target.h) and the encoder of download names.
#pragma once
#include "kernel/json.h"
#include "sync/error/error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::reply {

// Decodes one query-string component: "+" is a space, "%" with two hex digits is that byte, any other
// "%" stays; the bytes are then read as UTF-8 with invalid sequences replaced by U+FFFD. Never fails.
std::string percent_decode(std::string_view text);

// Each byte other than an ASCII letter, digit, "-", ".", "_" or "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// A parameter of a header value such as a Content-Disposition: the first ";"-separated piece (trimmed)
// that begins with "name=", the rest with its surrounding double quotes removed.
std::optional<std::string> header_param(std::string_view value, std::string_view name);

// The body as one JSON object: bytes that are not one JSON value are a JSON error, a value that is not
// an object is BadRequest "ждали JSON-объект".
std::expected<kernel::json::Json, Error> body_object(std::string_view body);

}  // namespace q7::sync::reply
