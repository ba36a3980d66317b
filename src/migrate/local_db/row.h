// One row of the earlier product's tables, read tolerantly: the same fact lives under more than one
// column spelling ("parent_id", "parentId"), a time is milliseconds or text, a flag a number or
// "true". A row keeps SQLite's value kinds under the ASCII-lower-cased column names; every look-up
// names a list of alternative columns tried in order, NULL counting as missing, and is one hash
// probe per name. Text is decoded once when read (invalid UTF-8 → U+FFFD), so nothing downstream
// meets bytes that JSON cannot hold. `rows` and `task_links` read a whole table through an open
// connection; the rest is total: a missing or odd value gives absent, never an error.
#pragma once
#include "kernel/db.h"
#include "kernel/json.h"
#include "migrate/error.h"
#include "migrate/local_db/json_text.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace q7::migrate::local_db {

using Json = kernel::json::Json;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
// Text and Blob cells are views of bytes the row's table keeps (see `Cells`); a value copied out of
// a row is valid while a row of that table lives.
struct Text {
  std::string_view value;  // valid UTF-8
  friend bool operator==(const Text&, const Text&) = default;
};
struct Bytes {
  std::string_view value;  // a Blob as stored
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
// SQLite's five storage classes: NULL, Integer, Real, Text, Blob.
using Value = std::variant<Null, std::int64_t, double, Text, Bytes>;

// Hashing that accepts a string_view without building a string. Deliberately not noexcept: the
// standard library then keeps each key's hash in its node, and a probe that passes other keys in a
// bucket compares stored hashes instead of hashing those keys again (ids run to millions of probes).
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// The column names of one result, lower-cased, each to the index of its value; rows of one table
// share it. Two names that lower-case alike map to the column further to the right.
using Columns = NameMap<std::size_t>;

// The lower-cased names of one result's columns in column order, each to its index.
Columns fold_columns(const std::vector<std::string_view>& names);

// The cells of one table read whole: its columns, every value row after row in one list, and the
// bytes of its texts and blobs in a few large blocks. A table of 100,000 rows is a handful of
// allocations instead of one per row and one per long text.
class Cells {
 public:
  explicit Cells(Columns columns, std::size_t width)
      : columns_(std::move(columns)), width_(width), layout_(next_layout()) {}
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;

  // A copy of `bytes` that lives as long as the cells.
  std::string_view keep(std::string_view bytes);
  void add(Value v) { values_.push_back(v); }
  // No values and no kept bytes, the first block kept for reuse.
  void clear();
  // Cleared, for rows of these columns.
  void reset(const Columns& columns, std::size_t width);
  void reserve_rows(std::size_t n) { values_.reserve(n * width_); }

  const Columns& columns() const { return columns_; }
  std::size_t width() const { return width_; }
  // Names this set of columns among all made in the process: cells whose columns differ never share
  // it, so a column index resolved once for it serves every row of these cells.
  std::uint64_t layout() const { return layout_; }
  const Value& at(std::size_t i) const { return values_[i]; }
  std::size_t value_count() const { return values_.size(); }
  std::size_t row_count() const { return width_ == 0 ? 0 : values_.size() / width_; }

 private:
  static std::uint64_t next_layout();

  Columns columns_;
  std::size_t width_;
  std::uint64_t layout_;
  std::vector<Value> values_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // each kCellBlockBytes long
  std::vector<std::unique_ptr<char[]>> large_;   // a text too long to share a block
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

class Row {
 public:
  Row() = default;
  // Row `index` of `cells`.
  Row(std::shared_ptr<const Cells> cells, std::size_t index)
      : cells_(std::move(cells)), first_(index * cells_->width()) {}
  // A row of its own columns, in column order (names lower-cased here; later equal names win); the
  // texts are copied.
  Row(std::initializer_list<std::pair<std::string_view, Value>> cells);

  // The value under an already lower-cased name, or nullptr.
  const Value* find(std::string_view lower_name) const;
  // The value of column `index` of the row's columns.
  const Value& at(std::size_t index) const { return cells_->at(first_ + index); }
  // The row's cells, or nullptr for a row of none.
  const Cells* cells() const { return cells_.get(); }
  std::size_t size() const { return cells_ ? cells_->columns().size() : 0; }

 private:
  std::shared_ptr<const Cells> cells_;
  std::size_t first_ = 0;
};

// Alternative column names, tried in order; the case of a name never matters.
using Alts = std::initializer_list<std::string_view>;

// --- Reading tables ---------------------------------------------------------------------------------

// Whether a table of that name exists, the letter case of the name aside.
Result<bool> table_exists(kernel::db::Connection& conn, std::string_view table);
// Every row of the table in the order the database gives them; a missing table is an empty list.
// The name must be one of the reader's own table names (it is quoted as an identifier).
Result<std::vector<Row>> rows(kernel::db::Connection& conn, std::string_view table);
// A table stepped through one row at a time: a large table is read twice (an index of its ids
// first, its conversions afterwards) instead of being held whole.
class TableCursor {
 public:
  // A missing table gives no rows. The name must be one of the reader's own table names.
  static Result<TableCursor> open(kernel::db::Connection& conn, std::string_view table);
  // Rows of only the columns named in `columns` (lower-case; the case of a column's own name does
  // not matter), in table order, for a pass that looks at a few of a wide table's columns.
  static Result<TableCursor> open(kernel::db::Connection& conn, std::string_view table,
                                  std::span<const std::string_view> columns);

  // The next row, valid until the following call; nullptr after the last.
  Result<const Row*> next();
  // Up to `max_rows` further rows in cells of their own, which outlive the cursor (for handing them
  // to another thread); nullptr after the last. `reuse`, when given, is emptied and filled instead of
  // new cells, so that its memory, already touched, serves again.
  Result<std::shared_ptr<Cells>> next_rows(std::size_t max_rows, std::shared_ptr<Cells> reuse = nullptr);

 private:
  TableCursor() = default;
  kernel::db::Statement statement_;
  std::shared_ptr<Cells> cells_;
  Row row_;
};

// A link table grouped by "task_id": task id to the ids of `other_column`, in table order,
// duplicates kept.
using LinkMap = NameMap<std::vector<std::string>>;
Result<LinkMap> task_links(kernel::db::Connection& conn, std::string_view table, std::string_view other_column);

// --- Column access ----------------------------------------------------------------------------------

// The first of the alternatives present and not NULL.
const Value* column(const Row& row, Alts alts);
// Integer in decimal; Real in its shortest round-trip form without exponent; Text as stored; Blob
// when it is valid UTF-8.
std::optional<std::string> text(const Row& row, Alts alts);
Json text_or_null(const Row& row, Alts alts);
// Integer; Real truncated toward zero (saturating, NaN → 0); Text trimmed, an optional sign and
// digits only, within 64 bits.
std::optional<std::int64_t> integer(const Row& row, Alts alts);
Json integer_or_null(const Row& row, std::string_view name);
// Integer ≠ 0; Text "true", "t" or "1" (trimmed, any ASCII case) is true, any other text false.
std::optional<bool> flag(const Row& row, Alts alts);
// Milliseconds (Integer, Real, or text of digits) or a date text, as an ISO-8601 UTC string; null
// for a Blob or nothing.
Json timestamp(const Row& row, Alts alts);
std::optional<std::string> timestamp_text(const Row& row, Alts alts);

// `text` and `timestamp` set as a member of `out`, null when absent; a text column is written
// without a copy of its own.
void put_text(ObjectText& out, std::string_view key, const Row& row, Alts alts);
void put_timestamp(ObjectText& out, std::string_view key, const Row& row, Alts alts);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC); outside years ±9999 the start of 1970.
std::string iso_from_millis(std::int64_t ms);

// The integer rule of `integer` applied to a text.
std::optional<std::int64_t> parse_integer(std::string_view s);
// The text rule of `text` applied to a Real.
std::string real_text(double v);

// --- Filters ----------------------------------------------------------------------------------------

// The text unchanged when it holds a character that is not white space.
std::optional<std::string> non_blank(std::optional<std::string> s);
// The text when its first byte is "/".
std::optional<std::string> absolute_path(std::optional<std::string> s);
// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::optional<std::string> lossy_text(std::optional<std::string_view> bytes);

}  // namespace q7::migrate::local_db
