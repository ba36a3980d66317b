/*
 * Request text is cut up by scanning string views for one separator at a time, and no state is
 * kept between calls. Path segments come back still percent-encoded and as views into the caller's
 * URI, so that buffer must outlive them. Query and header values come back as owned strings, and
 * only the query ones are decoded.
 */
#include "sync/api/query.h"

#include "kernel/text.h"

namespace q7::sync::api {

std::string percent_decode(std::string_view text) {
  return kernel::text::lossy_utf8(kernel::text::percent_decode(text, kernel::text::Plus::Space));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken unsigned so that the shift below yields an index from 0 to 15 even above 0x7F:
  // 0xD1 becomes "%D1". A space becomes "%20", not "+".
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

// Inner empty segments are kept: "/a//b/?x=1" gives "a", "", "b", "", and drop_trailing removes
// the last one. An empty path gives one empty segment, so the result is never empty.
std::vector<std::string_view> path_segments(std::string_view uri, bool drop_trailing) {
  uri = uri.substr(0, uri.find('?'));
  while (uri.starts_with('/')) uri.remove_prefix(1);
  while (drop_trailing && uri.ends_with('/')) uri.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = uri.find('/');
    out.push_back(uri.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    uri.remove_prefix(slash + 1);
  }
}

std::optional<std::string> query_param(std::string_view uri, std::string_view name) {
  const auto mark = uri.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(mark + 1);
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // The "=" must directly follow the name, so "id" does not match "idx=1". The first match wins;
    // "id=" gives an empty string, a bare "id" nothing.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return percent_decode(piece.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  for (;;) {
    const auto semi = value.find(';');
    // Trimming lets a parameter follow "; " with its space.
    const std::string_view piece = kernel::text::trim_white(value.substr(0, semi));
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
  // Valid JSON such as an array or null is refused here, so callers can look up members directly.
  if (!parsed->is_object()) return std::unexpected(Error(error::BadRequest{"ждали JSON-объект"}));
  return std::move(*parsed);
}

}  // namespace q7::sync::api
