// Stored JSON texts (a task's entity data, its cached detail) read member by member, without building a
// document: each top-level member's key and value text as written, and whether the compact writer
// (`json::dump`) would write that value the same way. A text this reading cannot vouch for is told
// apart from one that is no object, so the task text writer can decline it.
#pragma once
#include "kernel/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace q7::sync::items::stored_json {

// The length of the well-formed UTF-8 sequence at `p` (the same ranges the JSON reader accepts),
// 0 when it is not one. Inline: the string walk and the string writer call it for each character
// outside plain ASCII.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  const auto left = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) { return i < left && p[i] >= lo && p[i] <= hi; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// A top-level member: its key (written without escapes), its value's text and whether the compact
// writer writes that value byte for byte as it stands.
struct Member {
  std::string_view key;
  std::string_view value;
  bool plain = true;
};

enum class Shape { Object, Other, Unsure };

// The top-level members of a stored text, in the order written. Other: the text is no object (the
// row then reads as no object at all); Unsure: the writer cannot vouch for the text (not JSON as far
// as it can tell, keys escaped, repeated or out of order).
Shape members_of(std::string_view text, std::vector<Member>& out);

// The member `key` of members in key order; null when absent.
const Member* find_member(const std::vector<Member>& members, std::string_view key);

// A member's value read as a document (a small one: a date, a parent type).
std::optional<kernel::json::Json> value_of(const Member& m);

// A plain integer's value (as the walk let it stay plain: at most 18 digits, no fraction); none for
// any other value.
std::optional<std::int64_t> plain_integer(const Member& m);

}  // namespace q7::sync::items::stored_json
