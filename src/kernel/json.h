// JSON rules every part of the program shares: a parse that never throws (optionally refusing
// repeated keys in an object) with error texts free of library prefixes, a compact dump that never
// throws and writes invalid UTF-8 as U+FFFD, readers that say exactly which numbers count as
// integers (a parsed non-negative number is unsigned inside nlohmann; 3.0 and 1e3 are floats, never
// integers), lookups of typed members, and a type-strict equality (1 != 1.0).
// Objects are std::map based, so keys are kept and written in ascending byte order.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace q7::kernel::json {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects a parse accepts. Copying, writing and comparing a document
// recurse once per level, so a deeper text from a page or a node would exhaust the stack later; it is
// refused here instead. Real documents stay well inside: snapshot pages nest children 64 deep at up to
// three levels each, and a page tree takes two levels per page, so a chain of 500 pages still reads.
inline constexpr std::size_t kMaxDepth = 1024;

struct JsonError {
  // Text such as "line 1, column 5: syntax error while parsing value - invalid literal; last read:
  // 'tru'" or "line 1, column 9: duplicate key \"a\"", without the library's "[json.exception...]".
  std::string message;
  // The text nests arrays and objects deeper than `kMaxDepth` (it may be valid JSON otherwise).
  bool too_deep = false;

  const std::string& what() const { return message; }
};

struct ParseOptions {
  // Refuse an object that names the same key twice (otherwise the last one wins).
  bool reject_duplicate_keys = false;
};

// Parses one JSON text (surrounding white space allowed, nothing else after the value). Never throws.
std::expected<Json, JsonError> parse(std::string_view text, ParseOptions options = {});
// parse() with repeated keys refused.
inline std::expected<Json, JsonError> parse_unique(std::string_view text) {
  return parse(text, ParseOptions{.reject_duplicate_keys = true});
}

// Compact text (no spaces), keys sorted, non-ASCII written as UTF-8; invalid UTF-8 inside strings
// comes out as U+FFFD. Never throws.
std::string dump(const Json& value);

// --- Readers of one value -------------------------------------------------------------------------

// An integer that fits signed 64 bits: a signed integer, or an unsigned one up to INT64_MAX.
// Floats never count, whatever their value (3.0, 1e3).
std::optional<std::int64_t> as_i64(const Json& v);
// An integer that fits unsigned 64 bits: an unsigned integer, or a signed one that is not negative.
std::optional<std::uint64_t> as_u64(const Json& v);
// Any number as double (integers converted).
std::optional<double> as_f64(const Json& v);
std::optional<bool> as_bool(const Json& v);
// The text of a string value; the view lives as long as `v` is unchanged.
std::optional<std::string_view> as_str(const Json& v);
// True for integer values (signed or unsigned), false for floats and every other kind.
inline bool is_integer(const Json& v) {
  return v.is_number_integer();
}

// --- Members of an object --------------------------------------------------------------------------

// The member `key` of `obj`; nullptr when `obj` is not an object or has no such member.
const Json* find(const Json& obj, std::string_view key);
Json* find(Json& obj, std::string_view key);
// Typed members: none when absent, not an object, or of another kind (a JSON null gives none).
std::optional<std::string_view> get_str(const Json& obj, std::string_view key);
std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key);
std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key);
std::optional<double> get_f64(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
// Object or array members (nullptr when absent or of another kind).
const Json* get_object(const Json& obj, std::string_view key);
const Json* get_array(const Json& obj, std::string_view key);

// Type-strict, recursive equality: an integer never equals a float (1 != 1.0), while integers compare
// by value whether stored signed or unsigned (1 == 1u, -1 != UINT64_MAX). Objects are equal when they
// have the same keys with strictly equal values; arrays element by element.
bool strict_equal(const Json& a, const Json& b);

}  // namespace q7::kernel::json

// Nearly every file of the tree uses Json; its member functions are compiled once, in json.cpp, instead
// of in every file that calls them (a unit that uses Json then compiles in about a tenth less time).
extern template class nlohmann::basic_json<>;
