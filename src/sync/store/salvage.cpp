// Damaged-database recovery: the damage test, moving the damaged file aside, and the salvage of every
// readable row into a fresh file.
#include "sync/store/salvage.h"
#include "sync/store/sql_texts.h"

#include "kernel/fs.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "sync/store/limits.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>

namespace q7::sync::store::salvage {
namespace db = kernel::db;
namespace fs = std::filesystem;

namespace {

// The log target keeps its first name, which log filters match.
constexpr std::string_view kLog = "q7_sync::bitaya";


// Unsent edits first: they are what the user would lose for good.
constexpr std::array<std::string_view, 9> kSalvageTables = {
    "ops", "contents", "entities", "conflicts", "perms", "idmap", "details", "legacy_temp", "meta"};

// The node exchange starts anew in the fresh copy, so its paging state must go.
constexpr std::array<std::string_view, 5> kExchangeKeys = {"cursor", "snapshot_after", "snapshot_baseline",
                                                           "snapshot_offset", "legacy_node_copy"};

// The damaged copy's server stamp, read before anything is copied.
constexpr std::string_view kOldStampSql = "SELECT value FROM b.meta WHERE key='node_url'";
// The stamp the salvage decided; a stamp already there (a salvage done again) stays.
constexpr std::string_view kKeepStampSql = "INSERT OR IGNORE INTO meta(key, value) VALUES('node_url', ?1)";
// Beside the store's file while its damaged file is being moved aside and until a record names it.
constexpr std::string_view kMarkerSuffix = ".salvaging";

constexpr std::int64_t kMinRowid = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxRowid = std::numeric_limits<std::int64_t>::max();

std::string in_quotes(std::string_view name) {
  return fmt::format("\"{}\"", name);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return kMaxRowid;
  return out;
}

// One column value of any storage class, carried from the damaged copy to the fresh file.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

Value read_value(const db::Row& row, int index) {
  switch (row.column_type(index)) {
    case db::ColumnType::Integer:
      if (auto v = row.get<std::int64_t>(index)) return *v;
      break;
    case db::ColumnType::Float:
      if (auto v = row.get<double>(index)) return *v;
      break;
    case db::ColumnType::Text:
      if (auto v = row.get<std::string>(index)) return std::move(*v);
      break;
    case db::ColumnType::Blob:
      if (auto v = row.get<std::vector<std::uint8_t>>(index)) return std::move(*v);
      break;
    case db::ColumnType::Null:
      break;
  }
  return nullptr;
}

struct SalvagedRow {
  std::int64_t rowid = 0;
  std::vector<Value> values;
};

// Whether any row at or after `from` is still there to be read (a failing query counts as yes).
bool probe_more(db::Connection& conn, const std::string& table, std::int64_t from) {
  auto st = conn.prepare(
      fmt::format("SELECT rowid FROM b.{} WHERE rowid >= ?1 ORDER BY rowid LIMIT 1", in_quotes(table)));
  if (!st) return true;
  if (!st->bind(1, from)) return true;
  auto more = st->step();
  return !more || *more;
}

std::string file_name_of(const fs::path& path) {
  auto name = path.filename();
  return name.empty() ? std::string() : kernel::text::lossy_utf8(name.native());
}

// The text every SQLite file begins with, its terminating zero included.
constexpr std::string_view kSqliteHead{"SQLite format 3\0", 16};
// Appended to a damaged copy's name for the copy of it whose head is written back.
constexpr std::string_view kMendedSuffix = ".mended";

void remove_mended(const fs::path& mended) {
  std::error_code ec;
  for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(mended.native() + std::string(suffix), ec);
}

// A file whose first bytes are not SQLite's own text is refused whole as no database, although every
// page behind them may be intact. Such a copy is read through a copy of it beside it (its write-ahead
// log with it) with those bytes written back; the moved-aside file itself is never changed. None
// when the head is intact, cannot be read, or the copy cannot be made.
std::optional<fs::path> mended_copy(const fs::path& moved) {
  std::string head(kSqliteHead.size(), '\0');
  {
    std::ifstream in(moved, std::ios::binary);
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return std::nullopt;
  }
  if (head == kSqliteHead) return std::nullopt;
  const fs::path mended(moved.native() + std::string(kMendedSuffix));
  remove_mended(mended);
  std::error_code ec;
  if (!fs::copy_file(moved, mended, fs::copy_options::overwrite_existing, ec)) {
    remove_mended(mended);
    return std::nullopt;
  }
  const fs::path wal(moved.native() + "-wal");
  if (fs::is_regular_file(wal, ec) && !fs::copy_file(wal, mended.native() + "-wal", ec)) {
    remove_mended(mended);
    return std::nullopt;
  }
  std::fstream out(mended, std::ios::in | std::ios::out | std::ios::binary);
  if (!out.write(kSqliteHead.data(), static_cast<std::streamsize>(kSqliteHead.size())) || !out.flush()) {
    remove_mended(mended);
    return std::nullopt;
  }
  log::warn(kLog, "битая база: начало файла не читается — читаем копию с исправленным началом",
            {{"moved", moved.string()}});
  return mended;
}


}  // namespace

// --- The record ---------------------------------------------------------------------------------------

std::optional<std::string> recovery_json(const Recovery& r) {
  nlohmann::ordered_json saved = nlohmann::ordered_json::object();
  for (const auto& [table, count] : r.saved) saved[table] = count;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = r.at;
  j["movedTo"] = r.moved_to;
  j["reason"] = r.reason;
  j["saved"] = std::move(saved);
  j["opsSaved"] = r.ops_saved;
  j["opsComplete"] = r.ops_complete;
  j["message"] = r.message;
  j["inProgress"] = r.in_progress;
  if (r.ops_kept_aside) j["opsKeptAside"] = true;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

std::optional<Recovery> parse_recovery(std::string_view text) {
  namespace json = kernel::json;
  auto j = json::parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  Recovery r;
  auto at = json::get_i64(*j, "at");
  auto moved = json::get_str(*j, "movedTo");
  auto reason = json::get_str(*j, "reason");
  const auto* saved = json::get_object(*j, "saved");
  auto ops_saved = json::get_u64(*j, "opsSaved");
  auto complete = json::get_bool(*j, "opsComplete");
  auto message = json::get_str(*j, "message");
  auto in_progress = json::get_bool(*j, "inProgress");
  if (!at || !moved || !reason || !saved || !ops_saved || !complete || !message || !in_progress)
    return std::nullopt;
  for (const auto& [table, count] : saved->items()) {
    auto n = json::as_u64(count);
    if (!n) return std::nullopt;
    r.saved.emplace(table, *n);
  }
  r.at = *at;
  r.moved_to = *moved;
  r.reason = *reason;
  r.ops_saved = *ops_saved;
  r.ops_complete = *complete;
  r.message = *message;
  r.in_progress = *in_progress;
  r.ops_kept_aside = json::get_bool(*j, "opsKeptAside").value_or(false);
  return r;
}

void save_recovery(db::Connection& conn, const Recovery& r) {
  auto text = recovery_json(r);
  if (!text) return;
  (void)conn.execute(detail::kUpsertMeta, "recovered", *text);
}

// --- The damage test ----------------------------------------------------------------------------------

bool is_blank(db::Connection& conn) {
  auto count = conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master");
  return count && *count == 0;
}

CheckResult check(db::Connection& conn, std::span<const std::string_view> required_tables, bool checked) {
  if (checked) {
    std::vector<std::string> lines;
    auto st = conn.prepare("PRAGMA quick_check(5)");
    auto ran = st ? st->for_each([&](const db::Row& row) {
      if (auto line = row.bytes(0)) lines.push_back(std::move(*line));
    })
                  : db::Result<void>(std::unexpect, st.error());
    if (!ran) {
      if (ran.error().is_damage()) return Damaged{ran.error().message};
      return std::move(ran.error());
    }
    if (!(lines.size() == 1 && lines.front() == "ok")) {
      std::string joined;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += "; ";
        joined += lines[i];
      }
      return Damaged{fmt::format("quick_check: {}", joined)};
    }
  }
  for (auto table : required_tables) {
    auto found =
        conn.query_one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", table);
    if (found) continue;
    if (found.error().is_no_row()) return Damaged{fmt::format("чужой формат: нет таблицы {}", table)};
    if (found.error().is_damage()) return Damaged{found.error().message};
    return std::move(found.error());
  }
  return Healthy{};
}

// --- Moving aside -------------------------------------------------------------------------------------

std::expected<fs::path, std::error_code> move_aside(const fs::path& path) {
  return move_aside_at(path, kernel::now_ms());
}

std::expected<fs::path, std::error_code> move_aside_at(const fs::path& path, std::int64_t stamp_ms) {
  auto moved = kernel::fs::move_damaged_aside(path, stamp_ms);
  if (!moved) return std::unexpected(moved.error().code);
  return std::move(*moved);
}

// --- Salvage ------------------------------------------------------------------------------------------

std::vector<std::string> columns(db::Connection& conn, std::string_view database, std::string_view table) {
  std::vector<std::string> names;
  auto st = conn.prepare(fmt::format("PRAGMA {}.table_info({})", database, in_quotes(table)));
  if (!st) return {};
  auto ran = st->for_each([&](const db::Row& row) {
    if (auto name = row.get<std::string>(1)) names.push_back(std::move(*name));
  });
  if (!ran) return {};
  return names;
}

bool table_absent(db::Connection& conn, std::string_view table) {
  auto found =
      conn.query_one<std::int64_t>("SELECT 1 FROM b.sqlite_master WHERE type='table' AND name=?1", table);
  return !found && found.error().is_no_row();
}

namespace {

struct Written {
  std::uint64_t inserted = 0;  // rows the batch added
  std::uint64_t refused = 0;   // rows it could not write and did not find there
};

// One batch in one transaction, its statement prepared once. The error when the transaction cannot
// begin or commit: then nothing of the batch is written.
db::Result<Written> write_batch(db::Connection& conn, const std::string& write_sql,
                                const std::vector<SalvagedRow>& batch) {
  auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Written out;
  auto st = conn.cached(write_sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (const auto& r : batch) {
    bool bound = true;
    for (std::size_t i = 0; i < r.values.size() && bound; ++i) {
      const int index = static_cast<int>(i) + 1;
      bound = std::visit([&](const auto& v) { return st->bind(index, v).has_value(); }, r.values[i]);
    }
    auto stepped = bound ? st->step() : db::Result<bool>(std::unexpect, db::DbError{});
    st->reset();
    if (stepped) {
      out.inserted += static_cast<std::uint64_t>(conn.changes());
      continue;
    }
    const int ext = stepped.error().extended;
    const bool there = ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE ||
                       ext == SQLITE_CONSTRAINT_ROWID;
    if (!there) {
      if (stepped.error().is_full() || stepped.error().is_ioerr()) return std::unexpected(std::move(stepped.error()));
      ++out.refused;
    }
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace

CopyOutcome copy_table(db::Connection& conn, std::string_view table_name) {
  const std::string table(table_name);
  CopyOutcome out;

  auto main_columns = columns(conn, "main", table);
  auto old_columns = columns(conn, "b", table);
  std::vector<std::string> copied;
  for (const auto& name : main_columns) {
    if (std::find(old_columns.begin(), old_columns.end(), name) != old_columns.end()) copied.push_back(name);
  }
  if (copied.empty()) {
    out.complete = old_columns.empty() && table_absent(conn, table);
    return out;
  }

  std::string column_list;
  std::string value_list;
  for (std::size_t i = 0; i < copied.size(); ++i) {
    if (i > 0) {
      column_list += ",";
      value_list += ",";
    }
    column_list += in_quotes(copied[i]);
    value_list += fmt::format("?{}", i + 1);
  }
  const std::string read_sql =
      fmt::format("SELECT rowid, {} FROM b.{} WHERE rowid >= ?1 ORDER BY rowid LIMIT {}", column_list,
                  in_quotes(table), store::kSalvageBatchRows);
  // A row already there (a salvage cut off and done again) breaks a uniqueness rule and counts as
  // carried; a row refused for any other reason, or a batch whose commit fails, is not carried.
  const std::string write_sql =
      fmt::format("INSERT INTO main.{}({}) VALUES({})", in_quotes(table), column_list, value_list);

  std::int64_t start = kMinRowid;
  bool complete = true;
  std::uint64_t rows_read = 0;
  int failures = 0;

  for (;;) {
    // One batch, kept up to a row that fails to read.
    std::vector<SalvagedRow> batch;
    std::optional<db::DbError> failed;
    {
      auto st = conn.cached(read_sql);
      if (!st) {
        failed = std::move(st.error());
      } else if (auto bound = st->bind(1, start); !bound) {
        failed = std::move(bound.error());
      } else {
        for (;;) {
          auto more = st->step();
          if (!more) {
            if (batch.empty()) {
              failed = std::move(more.error());
            } else {
              log::debug(kLog, "битая страница посреди пачки",
                         {{"error", more.error().message}, {"table", table}});
            }
            break;
          }
          if (!*more) break;
          auto row = st->row();
          SalvagedRow r;
          r.rowid = row.get<std::int64_t>(0).value_or(0);
          r.values.reserve(copied.size());
          for (std::size_t i = 0; i < copied.size(); ++i)
            r.values.push_back(read_value(row, static_cast<int>(i) + 1));
          batch.push_back(std::move(r));
        }
        st->reset();
      }
    }

    if (failed) {
      if (start == kMaxRowid || failures == store::kSalvageMaxFailures) {
        log::warn(kLog, "битая база: дальше таблица не читается",
                  {{"error", failed->message}, {"table", table}});
        break;
      }
      // Step over the unreadable part in growing strides: 1, 2, 4, ... rowids.
      start = start == kMinRowid ? 0 : saturating_add(start, std::int64_t{1} << failures);
      complete = false;
      ++failures;
      continue;
    }
    if (batch.empty()) break;

    start = batch.back().rowid;
    rows_read += batch.size();
    auto written = write_batch(conn, write_sql, batch);
    if (!written) {
      // Nothing of the batch is in the file (a full disk, a failing device): what follows would
      // fail alike, and the table's copy is not whole.
      log::warn(kLog, "битая база: спасённые строки не записались",
                {{"error", written.error().message}, {"table", table}});
      complete = false;
      break;
    }
    out.inserted += written->inserted;
    if (written->refused > 0) complete = false;
    start = saturating_add(start, 1);

    if (batch.size() == static_cast<std::size_t>(store::kSalvageBatchRows)) {
      failures = 0;
      continue;
    }
    if (!probe_more(conn, table, start)) break;
    // The short batch ended at a broken row: reading goes on behind it.
    complete = false;
    failures = 0;
  }

  if (complete) {
    auto count = conn.query_one<std::int64_t>(fmt::format("SELECT count(*) FROM b.{}", in_quotes(table)));
    complete = count && *count >= 0 && static_cast<std::uint64_t>(*count) == rows_read;
  }
  out.complete = complete;
  return out;
}

std::expected<Recovery, db::DbError> salvage(db::Connection& conn, const fs::path& moved, std::string_view reason) {
  Recovery r;
  r.at = kernel::now_ms();
  r.moved_to = moved.string();
  r.reason = std::string(reason);
  r.in_progress = true;

  (void)conn.exec("PRAGMA writable_schema=ON");
  (void)conn.db_config_no_ckpt_on_close(true);
  const std::optional<fs::path> mended = mended_copy(moved);
  const fs::path& source = mended ? *mended : moved;
  const bool attached = conn.execute("ATTACH DATABASE ?1 AS b", kernel::text::lossy_utf8(source.native())).has_value();
  const bool readable = attached && conn.query_one<std::int64_t>("SELECT count(*) FROM b.sqlite_master").has_value();
  auto finish = [&] {
    // Statements read from "b" must be gone from the cache before it can be detached.
    conn.clear_cache();
    if (attached) (void)conn.exec("DETACH DATABASE b");
    if (mended) remove_mended(*mended);
    (void)conn.exec("PRAGMA writable_schema=OFF");
    (void)conn.db_config_no_ckpt_on_close(false);
  };

  // Whose the store is goes in first, with the record, in one transaction: from then on no copied
  // operation stands in the fresh store without a server, which a later start would take for the
  // server signed in then. A stamp that cannot be read is "unknown", never left out.
  std::string stamp(kUnknownServer);
  if (readable) {
    if (auto old = conn.query_one<std::optional<std::string>>(kOldStampSql); old && *old) stamp = std::move(**old);
  }
  auto begun = [&]() -> db::Result<void> {
    auto text = recovery_json(r);
    if (!text) return std::unexpected(db::DbError::from_code(SQLITE_MISUSE, "запись о спасении не составилась"));
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto ok = conn.execute(kKeepStampSql, stamp); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = conn.execute(detail::kUpsertMeta, "recovered", *text); !ok) return std::unexpected(std::move(ok.error()));
    return tx->commit();
  }();
  if (!begun) {
    finish();
    return std::unexpected(std::move(begun.error()));
  }

  if (readable) {
    for (auto table : kSalvageTables) {
      auto copied = copy_table(conn, table);
      r.saved[std::string(table)] = copied.inserted;
      if (table == "ops") r.ops_complete = copied.complete;
    }
    for (auto key : kExchangeKeys) (void)conn.execute(detail::kDeleteMeta, key);
    (void)conn.execute(detail::kReleaseAllInflight);
    auto pending = conn.query_one<std::int64_t>(
        "SELECT count(*) FROM ops WHERE state IN ('pending','failed','conflict')");
    r.ops_saved = pending && *pending > 0 ? static_cast<std::uint64_t>(*pending) : 0;
  }
  finish();

  const auto name = file_name_of(moved);
  if (!readable) {
    r.message = fmt::format(
        "Локальная база Диска не читалась ({}). Она сохранена рядом как «{}» и не удалена; копия заново "
        "загрузится с "
        "узла. Неотправленные правки из неё прочитать не удалось.",
        reason, name);
  } else if (!r.ops_complete) {
    r.message = fmt::format(
        "Локальная база Диска была повреждена ({}). Она сохранена рядом как «{}»; спасено неотправленных "
        "правок: {}, "
        "часть очереди прочитать не удалось. Копия заново сверится с узлом.",
        reason, name, r.ops_saved);
  } else {
    r.message = fmt::format(
        "Локальная база Диска была повреждена ({}). Она сохранена рядом как «{}»; все неотправленные правки "
        "({}) "
        "перенесены в новую, копия заново сверится с узлом.",
        reason, name, r.ops_saved);
  }
  r.in_progress = false;
  // A record that cannot be written stays "in progress": the next opening does the salvage again.
  save_recovery(conn, r);
  return r;
}

// --- The salvage under way -----------------------------------------------------------------------------

fs::path marker_path(const fs::path& db) {
  return fs::path(db.native() + std::string(kMarkerSuffix));
}

std::expected<void, std::error_code> write_marker(const fs::path& db, const Pending& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  try {
    j["movedTo"] = kernel::text::lossy_utf8(p.moved_to.native());
    j["reason"] = p.reason;
    auto written = kernel::fs::write_durable(marker_path(db), j.dump());
    if (!written) return std::unexpected(written.error().code);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return {};
}

std::optional<Pending> read_marker(const fs::path& db) {
  std::error_code ec;
  if (!fs::exists(marker_path(db), ec)) return std::nullopt;
  Pending p;
  auto text = kernel::fs::read_file(marker_path(db));
  std::optional<kernel::json::Json> j;
  if (text) {
    if (auto parsed = kernel::json::parse(*text); parsed && parsed->is_object()) j = std::move(*parsed);
  }
  auto moved = j ? kernel::json::get_str(*j, "movedTo") : std::nullopt;
  if (!moved || moved->empty()) {
    // A marker cut off while it was written names nothing yet: nothing was moved after it.
    p.unreadable = true;
    return p;
  }
  p.moved_to = fs::path(std::string(*moved));
  p.reason = std::string(kernel::json::get_str(*j, "reason").value_or(""));
  return p;
}

void remove_marker(const fs::path& db) {
  std::error_code ec;
  if (fs::remove(marker_path(db), ec) && !ec) {
    const fs::path parent = db.parent_path();
    (void)kernel::fs::fsync_dir(parent.empty() ? fs::path(".") : parent);
  }
}

}  // namespace q7::sync::store::salvage
