/*
 * Reads header parameters, query values and JSON bodies of requests, and percent-encodes text for
 * replies. The functions do not depend on each other and keep no state between calls.
 */
#include "sync/reply/query.h"

#include "kernel/target.h"
#include "kernel/text.h"

namespace q7::sync::reply {

std::string percent_decode(std::string_view text) {
  return kernel::decode_query_value(text);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: as a negative char, the shift below would give a negative index
  // into kHex. "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  for (;;) {
    const auto semi = value.find(';');
    const std::string_view piece = kernel::text::trim_white(value.substr(0, semi));
    // The strict size test keeps the index in range. The "=" must follow the name directly, so
    // asking for "filename" passes over "filename*=UTF-8''x".
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      std::string_view v = piece.substr(name.size() + 1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      return std::string(v);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

std::expected<kernel::json::Json, Error> body_object(std::string_view body) {
  auto parsed = kernel::json::parse(body);
  if (!parsed) return std::unexpected(Error::from_json(std::move(parsed.error())));
  if (!parsed->is_object()) return std::unexpected(Error(error::BadRequest{"ждали JSON-объект"}));
  return std::move(*parsed);
}

}  // namespace q7::sync::reply
