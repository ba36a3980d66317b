// Reading JSON text in place, without building a document, for the few readers where building one
// costs too much: the members a task list or a dashboard takes out of thousands of stored objects per
// request, and the depth of every answer passed on from the node.
//
// The walks follow strings (a backslash escapes the byte after it) and brackets, nothing more: they
// find where a value ends, not whether it is JSON. The texts they read are written by SQLite's JSON
// functions or by dump(); a value they hand over as a document is read by parse() unless it is one of
// the plain forms read directly (null, a string without escapes, a short integer).
#pragma once
#include "kernel/json.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::kernel::json {

// parse() of the value the text starts with, stopping at its end whatever follows it (an object
// inside a script, say): the parser finds the end. A NUL byte still ends the text, so a value that
// reaches one is cut short. Never throws.
std::expected<Json, JsonError> parse_leading(std::string_view text);

// --- Reading text in place ------------------------------------------------------------------------

// The end of the string whose opening quote is at `open`: the index just past its closing quote;
// npos when the text ends inside it.
inline std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `from`: the index of the first ',', ']' or '}' outside strings
// that closes nothing opened after `from` (the separator or the bracket of the enclosing container);
// `text.size()` when there is none.
inline std::size_t value_end(std::string_view text, std::size_t from) {
  // One loop with the string state beside it, not a call of string_end per string: the task list
  // reads ten or so values of each of thousands of rows through here, and the single loop measured
  // faster.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return text.size();
}

// Whether brackets outside strings are ever open more than `limit` deep at once (a closing bracket
// with none open is passed over). A text parse() reads is never deeper than kMaxDepth; a text this
// finds deeper is refused by parse() as too deep, unless it fails to parse before that.
bool nests_deeper(std::string_view text, std::size_t limit);

// The inside of a string written without escapes (`"text"`), in place; none for any other text.
std::optional<std::string_view> plain_string(std::string_view text);

// The elements of an array of strings written without escapes or spaces (`["a","b"]`), in place;
// none for any other text.
std::optional<std::vector<std::string_view>> plain_strings(std::string_view text);

// A value's text as parse() reads it, the plain forms read directly: null, a string without escapes
// and an integer of up to 18 digits (non-negative ones unsigned, as parse() makes them). None when
// the text is not JSON.
std::optional<Json> compact_value(std::string_view text);

// --- Members of a compact object ------------------------------------------------------------------
// An object written without spaces between its parts ({"name":value,...}), as SQLite and dump() write
// one. A text of any other form, or with a member name written with an escape (which could spell a
// wanted name), is declined: the caller then parses it whole.

// `values[i]` becomes the text of the member named `wanted[i]` (of a repeated name, the last one),
// none when the object lacks it; the other members are passed over unread. False, with `values`
// unspecified, when the text is declined.
bool compact_member_texts(std::string_view text, std::span<const std::string_view> wanted,
                          std::span<std::optional<std::string_view>> values);

// The members named in `wanted` as parse() reads them (compact_value); none when the text is
// declined or a wanted member's value is not JSON.
std::optional<Json> compact_members(std::string_view text, std::span<const std::string_view> wanted);

// `text` with the members of `set` (a name, unescaped, and its value's text as dump() writes it) put
// in, the rest of the text as it was: a member the object has gets the new value where it stands
// (every one of a repeated name), one it lacks goes before the first member whose name sorts after
// its own, so a text in the order dump() writes stays in it. The names of `set` are distinct. None
// when the text is declined.
std::optional<std::string> with_compact_members(
    std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> set);

// Hands each member of a compact object's text to `take(name, value text)`, in order; false when the
// text is declined (members may have been handed over before that).
bool for_each_compact_member(std::string_view text,
                             const std::function<void(std::string_view name, std::string_view value)>& take);

// `text` without any member named `name`; none when the text is declined.
std::optional<std::string> without_compact_member(std::string_view text, std::string_view name);

}  // namespace q7::kernel::json
