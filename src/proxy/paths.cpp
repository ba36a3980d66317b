/*
 * Rewrites and reads the text of a request or an answer. Cookie and length headers pass through
 * the file-local helpers, which cut and check the text without copying it. Targets are first
 * brought to one normal form, then taken apart by the kernel; the turn key and the path check work
 * on that parsed form. What cannot be read yields an empty optional instead of an error, so
 * callers must tell "no length" from a length of zero.
 */
#include "proxy/paths.h"

#include "kernel/json.h"
#include "kernel/json_scan.h"
#include "kernel/node_paths.h"
#include "kernel/text.h"

#include <cctype>
#include <limits>
#include <vector>

namespace q7::proxy {
namespace {

// Empty pieces are kept, and empty input gives one empty piece. The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161 a next digit of 5 still fits 64 bits, while 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

bool nests_too_deep(std::string_view text) {
  return kernel::json::nests_deeper(text, kernel::json::kMaxDepth);
}

std::optional<std::string> with_max_bytes(std::uint16_t status, std::string_view body, std::uint64_t limit) {
  auto parsed = kernel::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (status == 400) {
    if (kernel::json::get_str(*parsed, "code") != std::optional<std::string_view>("ERR_NOT_MULTIPART")) {
      return std::nullopt;
    }
  } else if (status != 413) {
    return std::nullopt;
  }
  (*parsed)["maxBytes"] = limit;
  return kernel::json::dump(*parsed);
}

std::string strip_token_cookies(std::string_view cookie) {
  std::string out;
  for (std::string_view piece : split(cookie, ';')) {
    piece = trim_ows(piece);
    // The "=" is part of each prefix, so a cookie named "accessTokenX" stays. "a=1;
    // accessToken=x;; b=2" becomes "a=1; b=2".
    if (piece.empty() || piece.starts_with("accessToken=") || piece.starts_with("refreshToken=") ||
        piece.starts_with("q7Window=")) {
      continue;
    }
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

std::optional<std::uint64_t> declared_request_length(std::optional<std::string_view> value) {
  if (!value || !kernel::text::visible_ascii(*value)) return std::nullopt;
  std::string_view v = *value;
  // One plus sign goes: "+12" reads as 12, while "++12" and " 12" fail in `digits`. Blanks are not
  // trimmed here, unlike in `declared_answer_length`.
  if (v.starts_with('+')) v.remove_prefix(1);
  return digits(v);
}

std::optional<std::uint64_t> declared_answer_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return digits(trim_ows(*value));
}

std::string request_target(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form ("http://host/path?q") or an authority without a scheme: keep path and query.
    std::size_t scheme = target.find("://");
    std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t slash = target.find_first_of("/?#", from);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Appended, not "/" + text, which g++ 12 at -O3 takes for an overlapping copy.
  std::string out;
  if (target.empty() || target.front() != '/') out.push_back('/');
  out += target;
  return out;
}

std::shared_ptr<const kernel::Target> request_parts(kernel::HttpRequest& request) {
  // A path and query with no fragment (nearly every call, asked more than once per call) is its own
  // normal form: no copy is made to learn that.
  const std::string_view target = request.target;
  if (!target.starts_with('/') || target.find('#') != std::string_view::npos) {
    // `target` views the text that `set_target` replaces, so it must not be read after this.
    if (std::string normal = request_target(target); normal != request.target) request.set_target(std::move(normal));
  }
  return request.shared_target_parts();
}

std::string turn_key(const kernel::Target& target) {
  std::string key;
  int taken = 0;
  for (const std::string& piece : target.inner(false)) {
    // Segments a, b, c, d give "a/b/c", so writes below the same three segments wait for each
    // other; a shorter path gives a shorter key.
    if (taken == 3) break;
    if (taken > 0) key += '/';
    key += piece;
    ++taken;
  }
  return key;
}

bool is_write(std::string_view method) {
  // The comparison is case-sensitive, and OPTIONS counts as a write too.
  return method != "GET" && method != "HEAD";
}

bool unsafe_path(const kernel::Target& target) {
  return !kernel::node_paths::sendable_path(target);
}

}  // namespace q7::proxy
