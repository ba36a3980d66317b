// JSON text written directly, in exactly the bytes the shared serializer (`kernel::json::dump`) gives
// for the same value: compact, object members in ascending byte order of their keys, a key set twice
// keeping its last value, strings as `json::append_string` (kernel/json_write.h) writes them (the serializer's
// escapes), integers in plain decimal. The converted records of an entity
// database run to millions of members; building each as a tree of heap nodes only to serialize and
// free it at once cost most of a read.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::migrate::local_db {

using Json = kernel::json::Json;

// `v` in decimal, appended to `out`.
void append_json_integer(std::string& out, std::int64_t v);

inline constexpr std::string_view kJsonNull = "null";

// The members of one JSON object, set in any order, written sorted by `text`. Values are kept as
// their serialized text in one buffer. Keys are not copied: they must outlive the builder (the
// conversions use literal keys).
class ObjectText {
 public:
  // A builder takes its buffers from a per-thread pool and gives them back when destroyed: an
  // entity database makes several builders per row, and buffers of a kilobyte or more allocated and
  // freed that often, between the records that stay, fragment the heap.
  ObjectText();
  ~ObjectText();
  ObjectText(const ObjectText&) = default;
  ObjectText(ObjectText&&) noexcept = default;
  ObjectText& operator=(const ObjectText&) = default;
  ObjectText& operator=(ObjectText&&) noexcept = default;

  ObjectText& null(std::string_view key);
  ObjectText& boolean(std::string_view key, bool v);
  ObjectText& integer(std::string_view key, std::int64_t v);
  ObjectText& string(std::string_view key, std::string_view v);
  // An already serialized value (an array or object written here, or a member copied from another
  // builder).
  ObjectText& raw(std::string_view key, std::string_view json_text);
  // Any value, through the serializer (for the rare member that is not a plain scalar).
  ObjectText& value(std::string_view key, const Json& v);

  // The value of member `from` (null when it was never set) set under `to` too.
  ObjectText& copy(std::string_view to, std::string_view from);
  // Every member of `other`, set here in the order they were set there.
  ObjectText& merge(const ObjectText& other);

  ObjectText& string_or_null(std::string_view key, const std::optional<std::string>& v);
  ObjectText& string_or_null(std::string_view key, std::optional<std::string_view> v);
  ObjectText& integer_or_null(std::string_view key, std::optional<std::int64_t> v);
  ObjectText& boolean_or_null(std::string_view key, std::optional<bool> v);

  // The serialized value last set under `key`, or none.
  std::optional<std::string_view> get(std::string_view key) const;
  // As `get`, with "null" for a member never set (what copying an absent member gives).
  std::string_view get_or_null(std::string_view key) const;
  // The value of `key` when it is a string.
  std::optional<std::string> string_value(std::string_view key) const;
  // Whether `key` holds the JSON true.
  bool is_true(std::string_view key) const;

  // The object's text.
  std::string text() const;

 private:
  struct Member {
    std::string_view key;
    // The key's first eight bytes, big-endian and zero-padded: most keys differ there, so ordering
    // them is mostly one integer comparison.
    std::uint64_t prefix;
    std::uint32_t offset;
    std::uint32_t length;
  };
  // Starts a member whose value the caller appends to `values_`; `close` records its length.
  void open(std::string_view key);
  void close();
  const Member* last(std::string_view key) const;
  using Pool = std::vector<std::pair<std::vector<Member>, std::string>>;
  static Pool& pool();

  std::vector<Member> members_;
  std::string values_;
};

// The elements of one JSON array, in the order they are added.
class ArrayText {
 public:
  ArrayText& string(std::string_view v);
  ArrayText& raw(std::string_view json_text);
  bool empty() const { return count_ == 0; }
  std::string text() const { return "[" + body_ + "]"; }

 private:
  void comma();
  std::string body_;
  std::size_t count_ = 0;
};

// The string a serialized JSON string value holds; none for any other value.
std::optional<std::string> json_string_value(std::string_view json_text);

}  // namespace q7::migrate::local_db
