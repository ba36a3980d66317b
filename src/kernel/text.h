// Text rules shared by every writer and reader of a value (e.g. the `name_lc` column is written and
// queried with the same to_lower): full Unicode case mapping through ICU (root locale, so no Turkish
// dotless i; Greek final sigma by context; "ß" upper-cases to "SS"), the White_Space and letter
// properties, trimming, and UTF-8 checks with lossy decoding (U+FFFD per maximal invalid subpart).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace q7::kernel::text {

// Full Unicode lower / upper case of UTF-8 text. Invalid UTF-8 is first decoded lossily.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// ASCII-only case rules, for protocol words (header names, entity types, operations, hex digits,
// file extensions), where Unicode case mapping would change what the word is. Other bytes stay.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
// Tab or printable ASCII (32..126): what a header value may hold.
bool visible_ascii(std::string_view s);

// The Unicode White_Space property (space, tab, line breaks, NBSP, U+2000..U+200A, U+3000, ...).
bool is_white_space(char32_t c);
// General category L (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t c);
// The Unicode Alphabetic property (letters, letter numbers such as Roman numerals, and some marks).
bool is_alphabetic(char32_t c);
// Alphabetic, or a numeral of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Removes White_Space characters from both ends (the result views `s`). Invalid bytes are not white.
std::string_view trim_white(std::string_view s);
// Removes ASCII white space (space, tab, LF, FF, CR; not VT) from both ends.
std::string_view trim_ascii(std::string_view s);

bool is_valid_utf8(std::string_view bytes);
// `bytes` as UTF-8 with every maximal invalid subpart (an overlong form, a surrogate, a value above
// U+10FFFF, a truncated sequence, a stray continuation byte) replaced by one U+FFFD. Valid input is
// returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// What "+" means to `percent_decode`: a space in a query-string component (form encoding), itself
// everywhere else (a path segment).
enum class Plus { Space, Keep };
// "%" followed by two hexadecimal digits becomes the byte they give; a "%" without them stays as it
// is; "+" as `plus` says. The bytes come back as they are (no UTF-8 check). Never fails.
std::string percent_decode(std::string_view s, Plus plus);

// Text in a named character set (a label such as "windows-1251" or "utf-16le") as UTF-8: a byte-order
// mark at the start (UTF-8, UTF-16LE, UTF-16BE) wins over the label and is dropped; an absent or
// unknown label reads as UTF-8; malformed sequences become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view label);

// Decodes the code point at `pos` and advances `pos` past it; an invalid subpart gives U+FFFD and is
// skipped whole (the same splitting as lossy_utf8). `pos` must be < s.size().
char32_t next_code_point(std::string_view s, std::size_t& pos);
// Appends `c` as UTF-8 (a surrogate or a value above U+10FFFF is written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

}  // namespace q7::kernel::text
