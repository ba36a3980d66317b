/*
 * Reads and edits the text of compact JSON objects by slicing it, so a caller can pick, replace or
 * drop members without building the document. The member functions all run on one walker, which
 * passes each name and value to a callback as views into the caller's text; those views last only
 * as long as that text. The walker accepts only the tight form, without white space between tokens
 * or backslashes in names, and otherwise declines with false or none. A decline can come midway,
 * after earlier members were already handed over.
 */
#include "kernel/json_scan.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace q7::kernel::json {
namespace {

// Hands each member of a compact object's text to `take(name, value text)`; false when the text is
// declined or `take` said no.
template <class Take>
bool each_compact_member(std::string_view text, Take&& take) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::size_t i = 1;
  if (text[i] == '}') return i + 1 == text.size();
  for (;;) {
    if (text[i] != '"') return false;
    // A plain loop: `find_first_of` looks each character up in the set with a call of its own.
    std::size_t name_end = i + 1;
    while (name_end < text.size() && text[name_end] != '"' && text[name_end] != '\\') ++name_end;
    // A name with a backslash is declined because its raw bytes would differ from the name it
    // stands for, and callers compare raw bytes.
    if (name_end == text.size() || text[name_end] != '"') return false;
    const std::string_view name = text.substr(i + 1, name_end - i - 1);
    i = name_end + 1;
    if (i >= text.size() || text[i] != ':') return false;
    const std::size_t value_start = ++i;
    i = value_end(text, value_start);
    if (i >= text.size()) return false;
    if (!take(name, text.substr(value_start, i - value_start))) return false;
    if (text[i] == '}') return i + 1 == text.size();
    // Stays in range: the last character is '}', and reaching it returned just above.
    ++i;
  }
}

}  // namespace

// With limit 1, "[[1]]" has two opening brackets, so it is followed and gives true at the second;
// with limit 2 the count alone gives false.
bool nests_deeper(std::string_view text, std::size_t limit) {
  // The depth never passes the number of opening brackets: a text with few of them (most answers)
  // is let through after one branch-free count, without following its strings.
  std::size_t opening = 0;
  for (const char c : text) opening += static_cast<std::size_t>((c == '[') | (c == '{'));
  if (opening <= limit) return false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = string_end(text, i);
      if (end == std::string_view::npos) return false;
      // The loop's own increment then lands on the first character after the string, so brackets
      // inside strings are not counted.
      i = end - 1;
    } else if (c == '[' || c == '{') {
      // The guard on closing brackets below keeps a stray one from wrapping the unsigned depth
      // round to a huge value.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string_view> plain_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  const std::string_view inside = text.substr(1, text.size() - 2);
  // An escape would make the raw text differ from the string's value, and an inner quote means
  // this is not one single string.
  if (inside.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
  return inside;
}

std::optional<std::vector<std::string_view>> plain_strings(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string_view> out;
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    if (rest.front() != '"') return std::nullopt;
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = rest.substr(1, close - 1);
    // The quote found may itself be an escaped one, as in ["a\"b"], so a backslash before it
    // declines the whole list.
    if (inside.find('\\') != std::string_view::npos) return std::nullopt;
    out.push_back(inside);
    rest.remove_prefix(close + 1);
    if (rest.empty()) break;
    // A comma with nothing after it, as in ["a",], is declined here; otherwise the loop would end
    // and accept it.
    if (rest.front() != ',' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
  }
  return out;
}

std::optional<Json> compact_value(std::string_view text) {
  if (text == "null") return Json(nullptr);
  if (auto inside = plain_string(text)) return Json(std::string(*inside));
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Eighteen digits stay below 10^18, so the sum below cannot overflow a signed 64-bit integer.
  // Longer numbers, floats, leading zeros and "-0" go to parse().
  if (!digits.empty() && digits.size() <= 18 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
      (digits.front() != '0' || (digits.size() == 1 && !negative))) {
    std::int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    if (negative) return Json(-n);
    // Stored unsigned, as parse() stores a non-negative number, so both paths give the same kind.
    return Json(static_cast<std::uint64_t>(n));
  }
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// `values` runs parallel to `wanted` and needs at least as many slots. A slot left empty means the
// name was absent; a repeated name leaves its last value. On false, some slots may already be
// filled.
bool compact_member_texts(std::string_view text, std::span<const std::string_view> wanted,
                          std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  return each_compact_member(text, [&](std::string_view name, std::string_view value_text) {
    const auto at = std::ranges::find(wanted, name);
    if (at != wanted.end()) values[static_cast<std::size_t>(at - wanted.begin())] = value_text;
    return true;
  });
}

std::optional<Json> compact_members(std::string_view text, std::span<const std::string_view> wanted) {
  Json out = Json::object();
  const bool whole = each_compact_member(text, [&](std::string_view name, std::string_view value_text) {
    if (std::ranges::find(wanted, name) == wanted.end()) return true;
    auto value = compact_value(value_text);
    // Only wanted values are read, so one of them failing to parse ends the walk and the result is
    // none.
    if (!value) return false;
    out[std::string(name)] = std::move(*value);
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}


namespace {

// A member of a compact object's text: where it starts (its opening quote), its name and the end of
// its value.
struct MemberSpan {
  std::size_t start = 0;
  std::string_view name;
  std::size_t value_start = 0;
  std::size_t end = 0;
};

template <class Take>
bool each_member_span(std::string_view text, Take&& take) {
  return each_compact_member(text, [&](std::string_view name, std::string_view value_text) {
    // Pointer subtraction works because the walker's views are slices of `text` itself.
    const auto value_start = static_cast<std::size_t>(value_text.data() - text.data());
    // A member of a compact text is its quoted name, a colon and the value, nothing between.
    const std::size_t start = value_start - name.size() - 3;
    // In {"ab":1} the value starts at 6, so the member starts at 6 - 2 - 3 = 1 and ends at 7, one
    // past its value.
    return take(MemberSpan{start, name, value_start, value_start + value_text.size()});
  });
}

// The name is escaped through dump(), but the value is copied as it stands, so it must already be
// compact JSON.
void put_member(std::string& out, std::string_view name, std::string_view value_text) {
  out += dump(Json(std::string(name)));
  out.push_back(':');
  out += value_text;
}

}  // namespace

// Walks the text twice: first to learn which names of `set` it already has, then to write the
// result, replacing those and merging in the rest. With b=2 and c=9 set, {"a":1,"c":3} becomes
// {"a":1,"b":2,"c":9}.
std::optional<std::string> with_compact_members(
    std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> set) {
  std::vector<bool> present(set.size(), false);
  std::size_t added = 0;
  for (const auto& [name, value] : set) added += name.size() + value.size() + 8;
  const bool whole = each_member_span(text, [&](const MemberSpan& m) {
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (set[i].first == m.name) present[i] = true;
    }
    return true;
  });
  if (!whole) return std::nullopt;
  // The members to add, by name.
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (!present[i]) missing.push_back(i);
  }
  // Sorts indices, since `set` may come in any order while the merge below needs ascending names.
  // The result is in key order only if the text's own members are.
  std::ranges::sort(missing, [&](std::size_t a, std::size_t b) { return set[a].first < set[b].first; });
  std::string out;
  out.reserve(text.size() + added);
  out.push_back('{');
  bool first = true;
  std::size_t next_missing = 0;
  auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  // The result needs no check: the first pass already walked this same text to its end.
  each_member_span(text, [&](const MemberSpan& m) {
    while (next_missing < missing.size() && set[missing[next_missing]].first < m.name) {
      separate();
      put_member(out, set[missing[next_missing]].first, set[missing[next_missing]].second);
      ++next_missing;
    }
    separate();
    const auto at = std::ranges::find_if(set, [&](const auto& p) { return p.first == m.name; });
    if (at == set.end()) {
      out += text.substr(m.start, m.end - m.start);
    } else {
      out += text.substr(m.start, m.value_start - m.start);
      out += at->second;
    }
    return true;
  });
  // What remains sorts after the text's last member, or is everything to add when the text is {}.
  for (; next_missing < missing.size(); ++next_missing) {
    separate();
    put_member(out, set[missing[next_missing]].first, set[missing[next_missing]].second);
  }
  out.push_back('}');
  return out;
}

// The callback cannot stop the walk, and on false it may already have seen some members.
bool for_each_compact_member(std::string_view text,
                             const std::function<void(std::string_view name, std::string_view value)>& take) {
  return each_compact_member(text, [&](std::string_view name, std::string_view value) {
    take(name, value);
    return true;
  });
}

std::optional<std::string> without_compact_member(std::string_view text, std::string_view name) {
  std::string out;
  bool first = true;
  const bool whole = each_member_span(text, [&](const MemberSpan& m) {
    // Drops every member of that name, so a repeated one goes entirely.
    if (m.name == name) return true;
    if (out.empty()) {
      out.reserve(text.size());
      out.push_back('{');
    }
    if (!first) out.push_back(',');
    first = false;
    out += text.substr(m.start, m.end - m.start);
    return true;
  });
  if (!whole) return std::nullopt;
  // Nothing was kept, so the opening brace is still unwritten: {"a":1} without "a" gives {}.
  if (out.empty()) out.push_back('{');
  out.push_back('}');
  return out;
}

}  // namespace q7::kernel::json
