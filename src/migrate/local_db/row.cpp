/*
 * Reads SQLite tables into rows and turns their loosely typed cells into texts, integers, flags
 * and timestamps. Cell values are copied out of the statement into a shared Cells, and a Row is a
 * light view of one stretch of it. A table is read whole by `rows`, or through a TableCursor one
 * row or one batch at a time. The conversions all pass through `column`, which picks the first
 * alternative name with a non-NULL cell. Name look-ups are remembered per thread under the layout
 * number of the Cells, so that number must change whenever the columns do.
 */
#include "migrate/local_db/row.h"

#include "kernel/decimal.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "migrate/local_db/constants.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace q7::migrate::local_db {

namespace db = kernel::db;
namespace text_rules = kernel::text;

namespace {

// Column names in the alternatives are short; one that is not goes through a string.
constexpr std::size_t kInlineName = 64;
constexpr std::int32_t kNoColumn = -1;

// The index of the column a name resolves to in one set of columns, remembered per thread. The
// conversions ask for the same few dozen literal names on every row; folding the case of a name and
// probing the column map for it once per table instead of once per row and name is a good part of
// a conversion. The remembered name is compared by content as well as by address, so a name that
// is not a literal (or a buffer reused for another name) is never mistaken for another.
struct ResolvedName {
  std::uint64_t layout = 0;  // 0: an empty slot (layouts are numbered from 1)
  const char* data = nullptr;
  std::uint32_t size = 0;
  std::int32_t index = kNoColumn;
  // A copy of the name, since the memory at `data` may hold other characters by the next call; the
  // first `size` bytes count.
  std::array<char, kInlineName> bytes;
};
constexpr std::size_t kResolvedSlots = 512;  // a power of two

// The name must be at most kInlineName bytes, since it is copied into fixed arrays; `probe` checks
// that. A missing column is remembered too, as kNoColumn, so asking again for an absent
// alternative is just as cheap. Names that fall on the same slot replace each other, which costs a
// repeated look-up but never a wrong index.
std::int32_t resolve_column(const Cells& cells, std::string_view name) {
  // One table per thread, so converters running side by side need no lock.
  thread_local std::array<ResolvedName, kResolvedSlots> resolved{};
  const auto address = reinterpret_cast<std::uintptr_t>(name.data());
  const std::uint64_t mix = (address ^ (cells.layout() * 0x9E3779B97F4A7C15ull) ^ name.size()) * 0xFF51AFD7ED558CCDull;
  // The mask works because the slot count is a power of two: nine bits of the product, from bit 32
  // up, give a slot from 0 to 511.
  ResolvedName& slot = resolved[(mix >> 32) & (kResolvedSlots - 1)];
  if (slot.layout == cells.layout() && slot.data == name.data() && slot.size == name.size() &&
      std::memcmp(slot.bytes.data(), name.data(), name.size()) == 0) {
    return slot.index;
  }
  std::array<char, kInlineName> lower;
  for (std::size_t i = 0; i < name.size(); ++i) lower[i] = text_rules::ascii_lower(name[i]);
  const Columns& columns = cells.columns();
  const auto it = columns.find(std::string_view(lower.data(), name.size()));
  slot.layout = cells.layout();
  slot.data = name.data();
  slot.size = static_cast<std::uint32_t>(name.size());
  slot.index = it == columns.end() ? kNoColumn : static_cast<std::int32_t>(it->second);
  std::memcpy(slot.bytes.data(), name.data(), name.size());
  return slot.index;
}

// Null means that the row has no cells or no such column; a column holding NULL gives a pointer to
// a Null value instead. The pointer leads into the row's cells and is good only while they stay
// unchanged.
const Value* probe(const Row& row, std::string_view name) {
  const Cells* cells = row.cells();
  if (!cells) return nullptr;
  if (name.size() <= kInlineName) {
    const std::int32_t index = resolve_column(*cells, name);
    return index == kNoColumn ? nullptr : &row.at(static_cast<std::size_t>(index));
  }
  return row.find(text_rules::ascii_lower(name));
}

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Texts and blobs are copied into `cells` because SQLite's own buffers last only until the
// statement steps on.
Value read_value(sqlite3_stmt* st, int i, Cells& cells) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      // The text is fetched before its length: fetching may convert the value, and the byte count
      // has to be that of the converted text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      const std::string_view bytes(p ? p : "", p ? n : 0);
      // Every Text cell holds valid UTF-8 from here on, so later conversions need not check it
      // again; blobs keep their raw bytes.
      if (text_rules::is_valid_utf8(bytes)) return Text{cells.keep(bytes)};
      return Text{cells.keep(text_rules::lossy_utf8(bytes))};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      // SQLite gives a null pointer for a blob of length zero; it becomes empty Bytes, not Null.
      return Bytes{cells.keep(std::string_view(p ? p : "", p ? n : 0))};
    }
    default:
      return Null{};
  }
}

// Texts are kept in blocks of this size; a longer one gets a block of its own.
constexpr std::size_t kCellBlockBytes = std::size_t{1} << 20;

bool has_non_white(std::string_view s) {
  return !text_rules::trim_white(s).empty();
}

}  // namespace

// Maps each lower-case name to its position in the row. Of names that differ only in case the last
// wins: "Id" and "ID" at 0 and 1 leave "id" at 1.
Columns fold_columns(const std::vector<std::string_view>& names) {
  Columns columns;
  for (std::size_t i = 0; i < names.size(); ++i) columns[text_rules::ascii_lower(names[i])] = i;
  return columns;
}

// Copies the bytes and returns a view of the copy. Blocks are never resized, so earlier views stay
// good while more is added, until `clear` or the end of the Cells.
std::string_view Cells::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > left_) {
    // A quarter block is 262144 bytes. With 100000 bytes left, a text of 300000 gets its own
    // allocation and the current block stays in use; one of 200000 starts a new block and gives up
    // the 100000. So less than a quarter block is lost at each change.
    if (bytes.size() > kCellBlockBytes / 4) {
      large_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
      std::memcpy(large_.back().get(), bytes.data(), bytes.size());
      return {large_.back().get(), bytes.size()};
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kCellBlockBytes));
    free_ = blocks_.back().get();
    left_ = kCellBlockBytes;
  }
  std::memcpy(free_, bytes.data(), bytes.size());
  const std::string_view kept(free_, bytes.size());
  free_ += bytes.size();
  left_ -= bytes.size();
  return kept;
}

// Ends the life of every view handed out by `keep`. The first block is kept and filled again from
// its start, so a cursor clearing before each row does not allocate a block each time.
void Cells::clear() {
  values_.clear();
  large_.clear();
  if (blocks_.empty()) return;
  blocks_.resize(1);
  free_ = blocks_.front().get();
  left_ = kCellBlockBytes;
}

void Cells::reset(const Columns& columns, std::size_t width) {
  clear();
  // Equal columns keep their layout number, and with it the indexes remembered by
  // `resolve_column`. Different ones need a new number, or a name would resolve to its position in
  // the previous table.
  if (width != width_ || columns != columns_) {
    columns_ = columns;
    width_ = width;
    layout_ = next_layout();
  }
}

std::uint64_t Cells::next_layout() {
  static std::atomic<std::uint64_t> last{0};
  // Numbers start at 1 because 0 marks an empty slot. Batches are made on several threads' behalf,
  // and relaxed order is enough as the number only has to be unique.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Builds a single row that owns its cells. Text and blob bytes are copied in, so the caller's
// buffers may go away afterwards.
Row::Row(std::initializer_list<std::pair<std::string_view, Value>> cells) {
  std::vector<std::string_view> names;
  names.reserve(cells.size());
  for (const auto& cell : cells) names.push_back(cell.first);
  auto own = std::make_shared<Cells>(fold_columns(names), cells.size());
  for (const auto& [name, value] : cells) {
    if (const auto* t = std::get_if<Text>(&value)) {
      own->add(Text{own->keep(t->value)});
    } else if (const auto* b = std::get_if<Bytes>(&value)) {
      own->add(Bytes{own->keep(b->value)});
    } else {
      own->add(value);
    }
  }
  cells_ = std::move(own);
}

// The name must already be in lower case, as the map's keys are. A row whose first cell is 10 has
// its column 3 at cell 13.
const Value* Row::find(std::string_view lower_name) const {
  if (!cells_) return nullptr;
  const Columns& columns = cells_->columns();
  const auto it = columns.find(lower_name);
  return it == columns.end() ? nullptr : &cells_->at(first_ + it->second);
}

// --- Reading tables ---------------------------------------------------------------------------------

Result<bool> table_exists(db::Connection& conn, std::string_view table) {
  auto count = conn.query_one<std::int64_t>(kTableExistsSql, table);
  if (!count) return std::unexpected(MigrateError::from_db(count.error()));
  return *count > 0;
}

namespace {

// Empty cells for the rows of a prepared statement, its column names folded.
std::shared_ptr<Cells> cells_of_statement(sqlite3_stmt* raw) {
  const int n = sqlite3_column_count(raw);
  std::vector<std::string_view> names;
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(raw, i);
    names.emplace_back(name ? name : "");
  }
  // The names are views into the statement, needed only until the folded keys are built from them.
  return std::make_shared<Cells>(fold_columns(names), static_cast<std::size_t>(n));
}

}  // namespace

// A table that does not exist gives an empty list, not an error. The rows share one Cells, so
// holding on to a single row keeps the whole table's values in memory.
Result<std::vector<Row>> rows(db::Connection& conn, std::string_view table) {
  auto exists = table_exists(conn, table);
  if (!exists) return std::unexpected(exists.error());
  std::vector<Row> out;
  if (!*exists) return out;
  auto expected = conn.query_one<std::int64_t>(std::string(kCountAllPrefix) + quoted_identifier(table));
  if (!expected) return std::unexpected(MigrateError::from_db(expected.error()));
  auto st = conn.prepare(std::string(kSelectAllPrefix) + quoted_identifier(table));
  if (!st) return std::unexpected(MigrateError::from_db(st.error()));
  sqlite3_stmt* raw = st->raw();
  const int n = sqlite3_column_count(raw);
  auto cells = cells_of_statement(raw);
  // The count only sizes the buffer, and the loop reads whatever the statement gives. A negative
  // count is raised to 0 before the cast, which would otherwise make it huge.
  cells->reserve_rows(static_cast<std::size_t>(std::max<std::int64_t>(*expected, 0)));
  std::size_t count = 0;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(MigrateError::from_db(more.error()));
    if (!*more) break;
    for (int i = 0; i < n; ++i) cells->add(read_value(raw, i, *cells));
    ++count;
  }
  out.reserve(count);
  std::shared_ptr<const Cells> shared = std::move(cells);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(shared, i);
  return out;
}

// For a missing table the cursor has no statement, and reading from it reports the end at once.
Result<TableCursor> TableCursor::open(db::Connection& conn, std::string_view table) {
  auto exists = table_exists(conn, table);
  if (!exists) return std::unexpected(exists.error());
  TableCursor cursor;
  if (!*exists) return cursor;
  auto st = conn.prepare(std::string(kSelectAllPrefix) + quoted_identifier(table));
  if (!st) return std::unexpected(MigrateError::from_db(st.error()));
  cursor.cells_ = cells_of_statement(st->raw());
  // The row views the cursor's own cells at row 0; `next` refills those cells in place, so the
  // view is not rebuilt per row.
  cursor.row_ = Row(cursor.cells_, 0);
  cursor.statement_ = std::move(*st);
  return cursor;
}

Result<TableCursor> TableCursor::open(db::Connection& conn, std::string_view table,
                                      std::span<const std::string_view> columns) {
  auto cursor = open(conn, table);
  if (!cursor || !cursor->statement_) return cursor;
  // The statement of every column names them; only those asked for are selected, in their order.
  sqlite3_stmt* all = cursor->statement_.raw();
  std::string list;
  for (int i = 0; i < sqlite3_column_count(all); ++i) {
    const char* name = sqlite3_column_name(all, i);
    const std::string lower = text_rules::ascii_lower(name ? name : "");
    // The names asked for must be in lower case, since they are compared with the folded column
    // name. Columns the table lacks are simply not selected, where naming them in the query would
    // make it fail.
    if (std::ranges::find(columns, lower) == columns.end()) continue;
    if (!list.empty()) list += ", ";
    list += quoted_identifier(name ? name : "");
  }
  if (list.empty()) return cursor;  // none of them: every look-up finds nothing either way
  auto st = conn.prepare("select " + list + " from " + quoted_identifier(table));
  if (!st) return std::unexpected(MigrateError::from_db(st.error()));
  cursor->cells_ = cells_of_statement(st->raw());
  // Cells and row are replaced together; the old row would go on viewing the cells of the first
  // statement.
  cursor->row_ = Row(cursor->cells_, 0);
  cursor->statement_ = std::move(*st);
  return cursor;
}

// Gives the cursor's own row, or null at the end. The row and its texts are overwritten by the
// next call, so a caller copies what it wants to keep.
Result<const Row*> TableCursor::next() {
  if (!statement_) return nullptr;
  auto more = statement_.step();
  if (!more) return std::unexpected(MigrateError::from_db(more.error()));
  if (!*more) {
    // Dropping the statement makes later calls report the end again; stepping a finished statement
    // could start the query over.
    statement_ = db::Statement();
    return nullptr;
  }
  sqlite3_stmt* raw = statement_.raw();
  cells_->clear();
  const int n = static_cast<int>(cells_->width());
  for (int i = 0; i < n; ++i) cells_->add(read_value(raw, i, *cells_));
  return &row_;
}

// Gives up to `max_rows` rows in cells the cursor does not keep, or null when none are left. 600
// rows read 256 at a time come as 256, 256, 88 and then null. Nobody may still be viewing the
// cells passed as `reuse`, as their contents are overwritten.
Result<std::shared_ptr<Cells>> TableCursor::next_rows(std::size_t max_rows, std::shared_ptr<Cells> reuse) {
  if (!statement_) return nullptr;
  sqlite3_stmt* raw = statement_.raw();
  std::shared_ptr<Cells> batch = std::move(reuse);
  if (batch) {
    // Spare cells may come from a batch of another table, so the columns are set again as well as
    // the values cleared.
    batch->reset(cells_->columns(), cells_->width());
  } else {
    batch = std::make_shared<Cells>(cells_->columns(), cells_->width());
  }
  batch->reserve_rows(max_rows);
  const int n = static_cast<int>(batch->width());
  std::size_t count = 0;
  while (count < max_rows) {
    auto more = statement_.step();
    if (!more) return std::unexpected(MigrateError::from_db(more.error()));
    if (!*more) {
      statement_ = db::Statement();
      break;
    }
    for (int i = 0; i < n; ++i) batch->add(read_value(raw, i, *batch));
    ++count;
  }
  // When the previous batch ended exactly on the last row, the end shows up only here, with
  // nothing read.
  if (count == 0) return nullptr;
  return batch;
}

Result<LinkMap> task_links(db::Connection& conn, std::string_view table, std::string_view other_column) {
  auto all = rows(conn, table);
  if (!all) return std::unexpected(all.error());
  LinkMap links;
  for (const Row& row : *all) {
    auto task = text(row, {"task_id"});
    auto other = text(row, {other_column});
    // A row lacking either id is skipped; the ids of one task keep the order of the rows, repeats
    // included.
    if (task && other) links[std::move(*task)].push_back(std::move(*other));
  }
  return links;
}

// --- Column access ----------------------------------------------------------------------------------

const Value* column(const Row& row, Alts alts) {
  for (std::string_view name : alts) {
    const Value* v = probe(row, name);
    // A NULL cell counts as absent and the search goes on: with parentId NULL, the alternatives
    // parentId and parent_id give the value of parent_id. An empty text is a value and ends the
    // search.
    if (v && !std::holds_alternative<Null>(*v)) return v;
  }
  return nullptr;
}

std::string real_text(double v) {
  // Fixed notation without a precision is the shortest text that reads back to the same number.
  std::array<char, 400> buf;
  // The buffer is long enough for any finite double: the largest has 309 digits before the point.
  // A whole number gets no fraction, so 3.0 gives "3" and 2.5 gives "2.5".
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), r.ptr);
}

std::optional<std::string> text(const Row& row, Alts alts) {
  const Value* v = column(row, alts);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(v)) return real_text(*d);
  if (const auto* t = std::get_if<Text>(v)) return std::string(t->value);
  // A blob serves as text only when it is valid UTF-8. Otherwise the result is none, and the
  // remaining alternatives are not tried, since `column` has already made its choice.
  if (const auto* b = std::get_if<Bytes>(v)) {
    if (text_rules::is_valid_utf8(b->value)) return std::string(b->value);
  }
  return std::nullopt;
}

Json text_or_null(const Row& row, Alts alts) {
  auto t = text(row, alts);
  return t ? Json(std::move(*t)) : Json(nullptr);
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  return kernel::decimal_i64(text_rules::trim_white(s));
}

namespace {

// Drops the fraction, so 2.9 gives 2 and -2.9 gives -2. Values out of range are clamped and NaN
// gives 0, because casting those directly is undefined behaviour.
std::int64_t truncate_real(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is the first double above the largest 64-bit value.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 itself fits in 64 bits.
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<std::int64_t> integer(const Row& row, Alts alts) {
  const Value* v = column(row, alts);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return truncate_real(*d);
  // Text that is not an integer gives none, so the caller's default applies as it does for a
  // missing column.
  if (const auto* t = std::get_if<Text>(v)) return parse_integer(t->value);
  return std::nullopt;
}

Json integer_or_null(const Row& row, std::string_view name) {
  auto i = integer(row, {name});
  return i ? Json(*i) : Json(nullptr);
}

// Integers and texts are understood; a real or a blob gives none and leaves the choice to the
// caller's default. Unknown text is a definite false: " TRUE " gives true, "yes" gives false.
std::optional<bool> flag(const Row& row, Alts alts) {
  const Value* v = column(row, alts);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i != 0;
  if (const auto* t = std::get_if<Text>(v)) {
    const std::string s = text_rules::ascii_lower(text_rules::trim_white(t->value));
    return s == "true" || s == "1" || s == "t";
  }
  return std::nullopt;
}

std::string iso_from_millis(std::int64_t ms) {
  // Floor division: -1 ms is the last millisecond of 1969.
  std::int64_t seconds = ms / 1000;
  // Division rounds toward zero, so -1500 gives -1 with remainder -500 and is lowered to -2; -2000
  // has no remainder and stays at -2.
  if (ms % 1000 < 0) --seconds;
  // A time outside the range gives the fixed kEpochIso text instead of an error; `seconds` serves
  // for this check alone.
  if (seconds < kMinIsoSeconds || seconds > kMaxIsoSeconds) return std::string(kEpochIso);
  const kernel::UtcTime t = kernel::utc_from_ms(ms);
  const std::int64_t year = t.date.year;
  // The sign is written apart so that the padding counts digits only: year -5 gives "-0005", where
  // padding the signed number would give "-005".
  const std::string year_text = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text, t.date.month, t.date.day, t.hour,
                     t.minute, t.second, t.millisecond);
}

namespace {

// Whether a character starts at byte `i`; false past the end and on a UTF-8 continuation byte
// (0x80 to 0xBF).
bool begins_character(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Puts T for the first space and adds Z when no zone is found: "2024-01-02 03:04:05" becomes
// "2024-01-02T03:04:05Z", while "2024-01-02 03:04:05+02:00" keeps its offset. The date itself is
// not checked.
std::string date_text(std::string_view trimmed) {
  std::string s(trimmed);
  if (const auto space = s.find(' '); space != std::string::npos) s[space] = 'T';
  if (s.ends_with('Z')) return s;
  if (s.size() < 11 || !begins_character(s, 10)) return s + 'Z';
  if (s.find('+', 10) != std::string::npos) return s;
  // The search for a minus offset starts at byte 11, past the date and its separator, because the
  // hyphens of "2024-01-02" would otherwise pass for one.
  if (begins_character(s, 11) && s.find('-', 11) != std::string::npos) return s;
  return s + 'Z';
}

}  // namespace

std::optional<std::string> timestamp_text(const Row& row, Alts alts) {
  const Value* v = column(row, alts);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return iso_from_millis(*i);
  if (const auto* d = std::get_if<double>(v)) return iso_from_millis(truncate_real(*d));
  if (const auto* t = std::get_if<Text>(v)) {
    const std::string_view trimmed = text_rules::trim_white(t->value);
    // Numeric text is tried first, so milliseconds stored as text come out like the same number in
    // an integer cell; the rest is treated as a written date.
    if (auto ms = parse_integer(trimmed)) return iso_from_millis(*ms);
    return date_text(trimmed);
  }
  return std::nullopt;
}

Json timestamp(const Row& row, Alts alts) {
  auto t = timestamp_text(row, alts);
  return t ? Json(std::move(*t)) : Json(nullptr);
}

void put_text(ObjectText& out, std::string_view key, const Row& row, Alts alts) {
  const Value* v = column(row, alts);
  // A Text cell, the common case, is written straight from the cells without an intermediate
  // string. Other kinds go through `text`, and a missing value is written as null.
  if (const auto* t = v ? std::get_if<Text>(v) : nullptr) {
    out.string(key, t->value);
    return;
  }
  out.string_or_null(key, text(row, alts));
}

void put_timestamp(ObjectText& out, std::string_view key, const Row& row, Alts alts) {
  out.string_or_null(key, timestamp_text(row, alts));
}

// --- Filters ----------------------------------------------------------------------------------------

std::optional<std::string> non_blank(std::optional<std::string> s) {
  // Blankness is only tested, not removed: a text with other characters comes back with its
  // surrounding white space.
  if (!s || !has_non_white(*s)) return std::nullopt;
  return s;
}

std::optional<std::string> absolute_path(std::optional<std::string> s) {
  // Looks at the first character alone; nothing is asked of the file system.
  if (!s || s->empty() || s->front() != '/') return std::nullopt;
  return s;
}

std::optional<std::string> lossy_text(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  return text_rules::lossy_utf8(*bytes);
}

}  // namespace q7::migrate::local_db
