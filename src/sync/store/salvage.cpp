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
  const std::string write_sql =
      fmt::format("INSERT OR IGNORE INTO main.{}({}) VALUES({})", in_quotes(table), column_list, value_list);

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
    (void)conn.exec("BEGIN");
    for (const auto& r : batch) {
      auto st = conn.prepare(write_sql);
      if (!st) continue;
      bool bound = true;
      for (std::size_t i = 0; i < r.values.size() && bound; ++i) {
        const int index = static_cast<int>(i) + 1;
        bound = std::visit([&](const auto& v) { return st->bind(index, v).has_value(); }, r.values[i]);
      }
      if (!bound) continue;
      auto stepped = st->step();
      if (stepped) out.inserted += static_cast<std::uint64_t>(conn.changes());
    }
    (void)conn.exec("COMMIT");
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

Recovery salvage(db::Connection& conn, const fs::path& moved, std::string_view reason) {
  Recovery r;
  r.at = kernel::now_ms();
  r.moved_to = moved.string();
  r.reason = std::string(reason);
  r.in_progress = true;
  save_recovery(conn, r);

  (void)conn.exec("PRAGMA writable_schema=ON");
  (void)conn.db_config_no_ckpt_on_close(true);

  bool readable = false;
  const std::optional<fs::path> mended = mended_copy(moved);
  const fs::path& source = mended ? *mended : moved;
  auto attached = conn.execute("ATTACH DATABASE ?1 AS b", kernel::text::lossy_utf8(source.native()));
  if (attached) {
    if (conn.query_one<std::int64_t>("SELECT count(*) FROM b.sqlite_master")) {
      readable = true;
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
    // Statements read from "b" must be gone from the cache before it can be detached.
    conn.clear_cache();
    (void)conn.exec("DETACH DATABASE b");
  }
  if (mended) remove_mended(*mended);
  (void)conn.exec("PRAGMA writable_schema=OFF");
  (void)conn.db_config_no_ckpt_on_close(false);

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
  save_recovery(conn, r);
  return r;
}

}  // namespace q7::sync::store::salvage
