// Opening desktop.db: the damage test, moving a damaged file aside, salvaging its rows into a fresh
// file, and the read-only fallback for a file that cannot be written.
#include "session/db.h"

#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "session/limits.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

namespace q7::session::db {
namespace {

namespace kdb = kernel::db;
using kdb::Connection;
using kdb::OpenOptions;

constexpr std::string_view kDbOpenLog = "q7_session::db";

constexpr std::string_view kSchema =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS account (server_url TEXT PRIMARY KEY, user_id TEXT, login TEXT, "
    "access_expires_at INTEGER, active INTEGER NOT NULL DEFAULT 0, last_ok_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS local_session (id_hash TEXT PRIMARY KEY, server_url TEXT NOT NULL, "
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS response_cache (account TEXT NOT NULL, path TEXT NOT NULL, "
    "status INTEGER NOT NULL, content_type TEXT, body BLOB NOT NULL, at INTEGER NOT NULL, "
    "PRIMARY KEY (account, path));"
    "PRAGMA user_version = 1;"
    "COMMIT;";

// The texts of copying one table out of the attached damaged file "b". Table and column names are
// fixed here, so every statement is still a constant.
struct SalvageTable {
  std::string_view name;
  std::string_view copy_all;  // the whole table in one statement
  std::string_view next_rowid;
  std::string_view copy_row;  // one row by rowid
};

#define Q7_SALVAGE(table, cols)                                                                          \
  SalvageTable {                                                                                         \
    table, "INSERT OR IGNORE INTO main." table "(" cols ") SELECT " cols " FROM b." table,               \
        "SELECT rowid FROM b." table " WHERE rowid > ?1 ORDER BY rowid LIMIT 1",                         \
        "INSERT OR IGNORE INTO main." table "(" cols ") SELECT " cols " FROM b." table " WHERE rowid=?1" \
  }
constexpr std::array<SalvageTable, 4> kSalvageTables = {
    Q7_SALVAGE("account", "server_url,user_id,login,access_expires_at,active,last_ok_at"),
    Q7_SALVAGE("settings", "key,value"),
    Q7_SALVAGE("local_session", "id_hash,server_url,created_at"),
    Q7_SALVAGE("response_cache", "account,path,status,content_type,body,at"),
};
#undef Q7_SALVAGE

// The answers the interface needs first after a rebuild; copied once more by key in case the
// table-wide copy lost them.
constexpr std::array<std::string_view, 3> kProfilePaths = {"/v1/me", "/v1/workspaces", "/v1/mode"};

OpenOptions writable_options() {
  return OpenOptions{.read_only = false, .create = true, .uri = true, .standard_pragmas = false};
}

std::string path_text(const std::filesystem::path& p) {
  return p.native();
}

// --- The damage test -------------------------------------------------------------------------------

struct Intact {};
struct Undecided {};
struct Damaged {
  std::string reason;
};
using Verdict = std::variant<Intact, Undecided, Damaged>;

Verdict judge(const DbError& e) {
  if (e.is_damage()) return Damaged{e.message};
  return Undecided{};
}

Verdict check(Connection& conn) {
  auto count = conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master");
  if (!count) return judge(count.error());
  if (*count == 0) return Intact{};

  auto quick = conn.prepare("PRAGMA quick_check(5)");
  if (!quick) return judge(quick.error());
  auto first = quick->query_one<std::string>();
  if (!first) return judge(first.error());
  if (*first != "ok") return Damaged{fmt::format("quick_check: {}", *first)};

  auto table =
      conn.query_one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type='table' AND name='account'");
  bool has_account = true;
  if (!table) {
    if (table.error().is_no_row()) {
      has_account = false;
    } else {
      return judge(table.error());
    }
  }

  auto version = conn.query_one<std::int64_t>("PRAGMA user_version");
  if (!version) return Intact{};
  if (*version != 0 && !has_account) {
    return Damaged{fmt::format("чужой формат: нет таблицы account, user_version={}", *version)};
  }
  return Intact{};
}

// --- Opening ---------------------------------------------------------------------------------------

kdb::Result<void> migrate(Connection& conn) {
  auto version = conn.query_one<std::int64_t>("PRAGMA user_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > 0) return {};
  auto done = conn.exec(kSchema);
  if (!done && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return done;
}

// Opens the file for writing with the standard settings and the schema.
kdb::Result<Connection> open_writable(const std::filesystem::path& path) {
  auto conn = Connection::open(path_text(path), writable_options());
  if (!conn) return conn;
  if (auto ok = conn->apply_standard_pragmas(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = migrate(*conn); !ok) return std::unexpected(std::move(ok.error()));
  // SQLite quietly opens a file it may not write read-only; such a connection would look writable
  // while every write fails, so it counts as a failed writable open and the read-only fallback
  // (which says so to start-up) takes over.
  if (sqlite3_db_readonly(conn->raw(), "main") == 1) {
    return std::unexpected(DbError::from_code(SQLITE_READONLY, "attempt to write a readonly database"));
  }
  return conn;
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file URL of an absolute path: every byte but unreserved ones and "/" percent-encoded, so "#",
// "?" and "%" in a folder name stay part of the path.
std::string file_url(const std::string& absolute) {
  std::string out = "file://";
  for (unsigned char c : absolute) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::uint64_t salvage_one(Connection& conn, const SalvageTable& t) {
  // The fast way: one statement for the whole table.
  if (auto st = conn.prepare(t.copy_all)) {
    if (auto n = st->execute(); n) return static_cast<std::uint64_t>(*n);
  }

  // The slow way: row by row, jumping ever further over rows that cannot be read. Each row is its own
  // transaction: once a read of the damaged file fails inside a transaction, SQLite will not commit
  // that transaction, and every row copied in it would be lost. The caller has turned off syncing
  // per commit for the copy, so this costs no flush per row.
  std::uint64_t copied = 0;
  auto next = conn.prepare(t.next_rowid);
  auto copy = conn.prepare(t.copy_row);
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  int failures = 0;
  for (;;) {
    kdb::Result<std::int64_t> rowid =
        next ? next->query_one<std::int64_t>(cursor) : kdb::Result<std::int64_t>(std::unexpect, next.error());
    if (rowid) {
      cursor = *rowid;
      if (copy) {
        if (auto n = copy->execute(*rowid); n) copied += static_cast<std::uint64_t>(*n);
      }
      failures = 0;
      continue;
    }
    if (rowid.error().is_no_row()) break;
    if (cursor == std::numeric_limits<std::int64_t>::min()) {
      cursor = 0;
    } else {
      const std::int64_t jump = std::int64_t{1} << failures;
      cursor = cursor > std::numeric_limits<std::int64_t>::max() - jump
                   ? std::numeric_limits<std::int64_t>::max()
                   : cursor + jump;
    }
    if (++failures >= kSalvageMaxFailedReads) break;
  }
  return copied;
}

struct SalvageCounts {
  std::uint64_t accounts = 0;
  std::uint64_t settings = 0;
};

SalvageCounts salvage_tables(Connection& conn, const std::filesystem::path& moved) {
  SalvageCounts counts;
  // The new file is flushed once at the end instead of at every commit of the row-by-row copy.
  (void)conn.exec("PRAGMA synchronous=OFF");
  (void)conn.exec("PRAGMA writable_schema=ON");
  (void)conn.db_config_no_ckpt_on_close(true);

  bool attached = false;
  if (auto st = conn.prepare("ATTACH DATABASE ?1 AS b")) {
    attached = st->execute(kernel::text::lossy_utf8(moved.native())).has_value();
  }
  if (attached) {
    for (const auto& t : kSalvageTables) {
      const std::uint64_t n = salvage_one(conn, t);
      if (t.name == "account") counts.accounts = n;
      if (t.name == "settings") counts.settings = n;
    }

    std::vector<std::string> servers;
    if (auto st = conn.prepare("SELECT server_url FROM main.account")) {
      (void)st->for_each([&](const kdb::Row& row) {
        if (auto s = row.get<std::string>(0)) servers.push_back(std::move(*s));
      });
    }
    if (auto st = conn.prepare(
            "INSERT OR IGNORE INTO main.response_cache(account,path,status,content_type,body,at) "
            "SELECT account,path,status,content_type,body,at FROM b.response_cache "
            "WHERE account = ?1 AND path = ?2")) {
      for (const auto& server : servers) {
        for (auto path : kProfilePaths) (void)st->execute(server, path);
      }
    }
    (void)conn.exec("DETACH DATABASE b");
  }

  (void)conn.exec("PRAGMA writable_schema=OFF");
  (void)conn.db_config_no_ckpt_on_close(false);
  (void)conn.exec("PRAGMA synchronous=FULL");
  // Everything copied goes to disk now, the log flushed before and the file after.
  (void)conn.exec("PRAGMA wal_checkpoint(FULL)");
  return counts;
}

DbError invalid_path(const std::filesystem::path& path) {
  return DbError::from_code(SQLITE_CANTOPEN,
                            fmt::format("не удалось отложить битый файл базы: {}", path_text(path)));
}

}  // namespace

// Friend of Db: builds handles.
struct Opener {
  static std::shared_ptr<Db> make(Connection conn, bool read_only, std::optional<DbRecovery> recovery) {
    return std::shared_ptr<Db>(new Db(std::move(conn), read_only, std::move(recovery)));
  }

  static std::expected<std::shared_ptr<Db>, DbError> writable(const std::filesystem::path& path) {
    auto conn = open_writable(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return make(std::move(*conn), false, std::nullopt);
  }

  static std::expected<std::shared_ptr<Db>, DbError> rebuild(const std::filesystem::path& path,
                                                             std::string reason) {
    log::error(kDbOpenLog, "desktop.db битая: откладываем рядом и открываем новую", {{"reason", reason}});

    auto moved = kernel::fs::move_damaged_aside(path, kernel::unix_seconds_now() * 1000);
    if (!moved) return std::unexpected(invalid_path(path));
    const std::filesystem::path target = std::move(*moved);

    auto conn = open_writable(path);
    if (!conn) return std::unexpected(std::move(conn.error()));

    const SalvageCounts counts = salvage_tables(*conn, target);
    conn->clear_cache();  // statements prepared while "b" was attached go with it

    (void)conn->execute(
        "UPDATE account SET active=1 WHERE NOT EXISTS (SELECT 1 FROM account WHERE active=1) "
        "AND server_url=(SELECT server_url FROM account ORDER BY server_url LIMIT 1)");
    const bool profile_cached =
        conn->query_one<bool>(
                "SELECT EXISTS(SELECT 1 FROM response_cache r JOIN account a ON r.account = a.server_url "
                "WHERE a.active = 1 AND r.path = '/v1/me' AND r.status BETWEEN 200 AND 299)")
            .value_or(false);

    log::warn(kDbOpenLog, "desktop.db восстановлена",
              {{"moved", path_text(target)},
               {"accounts", std::to_string(counts.accounts)},
               {"settings", std::to_string(counts.settings)},
               {"profile_cached", profile_cached ? "true" : "false"}});

    return make(std::move(*conn), false,
                DbRecovery{.moved = target,
                           .reason = std::move(reason),
                           .accounts = counts.accounts,
                           .settings = counts.settings,
                           .profile_cached = profile_cached});
  }

  // Opens the file without settings and runs the damage test; the connection is closed on return.
  static std::expected<Verdict, DbError> probe(const std::filesystem::path& path) {
    auto conn = Connection::open(path_text(path), writable_options());
    if (!conn) {
      if (conn.error().is_damage()) return Damaged{conn.error().message};
      return std::unexpected(std::move(conn.error()));
    }
    Verdict verdict = check(*conn);
    // A file about to be moved aside: a checkpoint at close would only write into it.
    if (std::holds_alternative<Damaged>(verdict)) (void)conn->db_config_no_ckpt_on_close(true);
    return verdict;
  }

  static std::expected<std::shared_ptr<Db>, DbError> open_checked(const std::filesystem::path& path) {
    auto verdict = probe(path);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (auto* d = std::get_if<Damaged>(&*verdict)) return rebuild(path, std::move(d->reason));
    auto db = writable(path);
    // Only a file that passed the test is judged again by its writable open; an undecided test
    // leaves the decision to the writable open alone.
    if (!db && std::holds_alternative<Intact>(*verdict) && db.error().is_damage()) {
      return rebuild(path, db.error().message);
    }
    return db;
  }

  static kdb::Result<Connection> open_read_only_url(const std::string& url, bool wait_for_locks) {
    auto conn = Connection::open(
        url, OpenOptions{.read_only = true, .create = false, .uri = true, .standard_pragmas = false});
    if (!conn) return conn;
    // A reader of the log may meet the writer's locks for a moment; an immutable file takes none.
    if (wait_for_locks) (void)conn->set_busy_timeout(kdb::kBusyTimeoutMs);
    if (auto n = conn->query_one<std::int64_t>("SELECT count(*) FROM account"); !n) {
      return std::unexpected(std::move(n.error()));
    }
    return conn;
  }

  // Read-only fallback. "mode=ro" first: it reads through the write-ahead log, so an account made
  // active by the last writer is seen as active. "immutable=1" (main file only, no locks) only when
  // that cannot open, e.g. when the log's shared memory cannot be read.
  static std::expected<std::shared_ptr<Db>, DbError> open_ro(const std::filesystem::path& path) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(DbError::from_code(SQLITE_CANTOPEN, ec.message()));
    const std::string base = file_url(canonical.native());

    auto conn = open_read_only_url(base + "?mode=ro", true);
    if (!conn) conn = open_read_only_url(base + "?mode=ro&immutable=1", false);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return make(std::move(*conn), true, std::nullopt);
  }
};

std::expected<std::shared_ptr<Db>, DbError> Db::open(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(DbError::library(kdb::DbErrorKind::NulByte, "file name contains a NUL byte"));
  }
  auto db = Opener::open_checked(path);
  if (db) return db;
  if (!regular_file_at(path)) return db;
  auto ro = Opener::open_ro(path);
  if (!ro) return db;
  log::warn(kDbOpenLog, "desktop.db не открылась на запись — только чтение (нет места на диске?)",
            {{"error", db.error().message}});
  return ro;
}

Db::Db(Connection conn, bool read_only, std::optional<DbRecovery> recovery)
    : conn_(std::move(conn)), read_only_(read_only), recovery_(std::move(recovery)) {}

Db::~Db() {
  std::lock_guard lock(mutex_);
  flush_puts_locked();
}

}  // namespace q7::session::db
