#include "proxy/body_limits.h"

#include "kernel/json.h"
#include "kernel/json_scan.h"
#include "kernel/text.h"

#include <limits>

namespace q7::proxy {
namespace {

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

std::optional<std::uint64_t> declared_request_length(std::optional<std::string_view> value) {
  if (!value || !kernel::text::visible_ascii(*value)) return std::nullopt;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  return digits(v);
}

std::optional<std::uint64_t> declared_answer_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return digits(trim_ows(*value));
}

}  // namespace q7::proxy
