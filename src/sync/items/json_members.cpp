#include "sync/items/json_members.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

// A JSON value text as the parser reads it, with the commonest forms read directly: null, a string
// without escapes and a short integer (non-negative ones unsigned, as the parser makes them).
std::optional<Json> compact_value(std::string_view text) {
  if (text == "null") return Json(nullptr);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\') == std::string_view::npos) {
    return Json(std::string(text.substr(1, text.size() - 2)));
  }
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (!digits.empty() && digits.size() <= 18 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
      (digits.front() != '0' || (digits.size() == 1 && !negative))) {
    std::int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    if (negative) return Json(-n);
    return Json(static_cast<std::uint64_t>(n));
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

namespace {

// Hands each member of a compact object's text to `take(name, value text)`; false for text of any
// other form.
template <class Take>
bool each_compact_member(std::string_view text, Take&& take) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::size_t i = 1;
  if (text[i] == '}') return i + 1 == text.size();
  for (;;) {
    if (text[i] != '"') return false;
    // A name with an escape could spell a wanted name otherwise; such text is parsed whole. (A plain
    // loop: `find_first_of` looks each character up in the set with a call of its own.)
    std::size_t name_end = i + 1;
    while (name_end < text.size() && text[name_end] != '"' && text[name_end] != '\\') ++name_end;
    if (name_end == text.size() || text[name_end] != '"') return false;
    const std::string_view name = text.substr(i + 1, name_end - i - 1);
    i = name_end + 1;
    if (i >= text.size() || text[i] != ':') return false;
    const std::size_t value_start = ++i;
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i >= text.size()) return false;
    if (!take(name, text.substr(value_start, i - value_start))) return false;
    if (text[i] == '}') return i + 1 == text.size();
    ++i;
  }
}

}  // namespace

std::optional<Json> compact_members(std::string_view text, std::span<const std::string_view> wanted) {
  Json out = Json::object();
  const bool whole = each_compact_member(text, [&](std::string_view name, std::string_view value_text) {
    if (std::ranges::find(wanted, name) == wanted.end()) return true;
    auto value = compact_value(value_text);
    if (!value) return false;
    out[std::string(name)] = std::move(*value);
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}

bool compact_member_texts(std::string_view text, std::span<const std::string_view> wanted,
                          std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  return each_compact_member(text, [&](std::string_view name, std::string_view value_text) {
    const auto at = std::ranges::find(wanted, name);
    if (at != wanted.end()) values[static_cast<std::size_t>(at - wanted.begin())] = value_text;
    return true;
  });
}

}  // namespace q7::sync::items
