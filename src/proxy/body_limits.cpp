/*
 * Stateless helpers that turn header values into optional numbers and rebuild an upload's refusal
 * through a JSON parse and dump, with an empty optional meaning there is nothing to use.
 */
#include "proxy/body_limits.h"

#include "kernel/decimal.h"
#include "kernel/json.h"
#include "kernel/json_scan.h"

namespace q7::proxy {
namespace {

// Returns a view into the caller's text, so that text must outlive it; blanks alone give an empty
// view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool nests_too_deep(std::string_view text) {
  return kernel::json::nests_deeper(text, kernel::json::kMaxDepth);
}

std::optional<std::string> with_max_bytes(std::uint16_t status, std::string_view body, std::uint64_t limit) {
  auto parsed = kernel::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (status == 400) {
    // An empty result differs from the filled optional, so it also ends in nullopt.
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
  if (!value) return std::nullopt;
  return kernel::decimal_u64(*value);
}

std::optional<std::uint64_t> declared_answer_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // For " 42\t" the parser gets "42"; blanks between digits stay.
  return kernel::decimal_u64(trim_ows(*value));
}

}  // namespace q7::proxy
