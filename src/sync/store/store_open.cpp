// Opening `sync.db`: connection settings, schema steps, the damage test with salvage, and the
// fallbacks for a newer schema and a full disk. Also the connection locks and the read-only
// authorizer.
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "sync/store/limits.h"
#include "sync/store/schema.h"
#include "sync/store/served_marks.h"
#include "sync/store/sql.h"
#include "sync/store/store.h"
#include "sync/store/task_index.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace q7::sync::store {
namespace db = kernel::db;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "q7_sync::store";

constexpr std::array<std::string_view, 4> kRequiredTables = {"meta", "entities", "ops", "contents"};

// The page size of a store made new (see `Store::init`).
constexpr int kPageSize = 16 * 1024;

db::OpenOptions main_flags() {
  return db::OpenOptions{.read_only = false, .create = true, .uri = true, .standard_pragmas = false};
}

// SQLite turns a cache size given in KiB into a number of pages with the page size it knew when the
// size was given: on a connection that has not read its file yet, its default of 4 KiB. A store's
// pages may be larger (`kPageSize`), and such a cache then holds several times the memory it says.
// So the size is given again once the file has been read (the first statement reads it).
db::Result<void> size_cache_for_file_pages(db::Connection& conn) {
  if (auto read = conn.query_one<std::int64_t>("PRAGMA user_version"); !read)
    return std::unexpected(std::move(read.error()));
  auto cache = conn.query_one<std::int64_t>("PRAGMA cache_size");
  if (!cache) return std::unexpected(std::move(cache.error()));
  return conn.exec(fmt::format("PRAGMA cache_size={}", *cache));
}

// The busy timeout comes first: the damage check reads the file before the schema is looked at, and
// another connection's moment of locking (an import closing its store, a reader) must not fail the open.
db::Result<db::Connection> open_main_connection(const fs::path& path) {
  auto conn = db::Connection::open(path.native(), main_flags());
  if (!conn) return conn;
  if (auto ok = conn->set_busy_timeout(kBusyTimeoutMs); !ok) return std::unexpected(std::move(ok.error()));
  return conn;
}

fs::path parent_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// "file://" URI of a path for SQLite: only the characters that would end the path part are encoded.
std::string file_uri(const fs::path& path, std::string_view query) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  std::string text = kernel::text::lossy_utf8((ec ? path : absolute).native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  std::string out = "file://";
  for (char c : text) {
    switch (c) {
      case '?':
        out += "%3F";
        break;
      case '%':
        out += "%25";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  out += '?';
  out += query;
  return out;
}

std::string saved_text(const salvage::Recovery& r) {
  Json saved = Json::object();
  for (const auto& [table, count] : r.saved) saved[table] = count;
  return kernel::json::dump(saved);
}

bool is_damage(const Error& e) {
  const auto* d = e.get<error::Db>();
  return d != nullptr && d->error.is_damage();
}

// A failure of opening that a lack of space may explain.
bool is_space_kind(const Error& e) {
  if (e.is<error::DiskFull>() || e.is<error::Io>()) return true;
  if (const auto* d = e.get<error::Db>())
    return d->error.is_ioerr() || d->error.is_full() || d->error.is_cantopen();
  return false;
}

}  // namespace

// --- Locks --------------------------------------------------------------------------------------------

ConnLock::ConnLock(detail::Slot& slot) : slot_(&slot) {
  if (slot.holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    // The same thread already holds this connection (a store call from inside its own transaction):
    // waiting would never end.
    log::error(kLog, "операция хранилища вызвана изнутри его же транзакции: ожидание не кончилось бы");
    std::abort();
  }
  lock_ = std::unique_lock<std::mutex>(slot.mutex);
  slot.holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

ConnLock::~ConnLock() {
  slot_->holder.store(std::thread::id{}, std::memory_order_relaxed);
}

Store::Store(Key, std::unique_ptr<detail::Slot> main, Mode mode)
    : Reader(*this, false), main_(std::move(main)), mode_(mode),
      served_marks_(std::make_unique<detail::ServedMarks>()) {}

Store::~Store() {
  // The served answers the writer job has not reached yet go to the file before it closes.
  (void)write_served_marks();
}

ConnLock Store::lock_read(bool scoped) {
  if (scoped && reader_) return ConnLock(*reader_);
  return ConnLock(*main_);
}

ConnLock Store::lock_main() {
  return ConnLock(*main_);
}

Error Store::mend(Error e) const {
  if (!e.is<error::DiskFull>() || (e.sqlite_code() & 0xff) != SQLITE_AUTH) return e;
  if (newer_schema_) return Error(error::NewerSchema{*newer_schema_, static_cast<std::size_t>(kSchemaVersion)});
  if (no_space_) return Error(*no_space_);
  return e;
}

// --- Settings -----------------------------------------------------------------------------------------

db::Result<void> durable_on_apple(db::Connection& conn) {
  if (auto ok = conn.exec("PRAGMA fullfsync=ON"); !ok) return ok;
  return conn.exec("PRAGMA checkpoint_fullfsync=ON");
}

db::AuthDecision read_only_authorizer(const db::AuthRequest& request) {
  switch (request.action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_TRANSACTION:
    case SQLITE_FUNCTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
      return db::AuthDecision::Allow;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return request.database == std::optional<std::string_view>("temp") ? db::AuthDecision::Allow
                                                                         : db::AuthDecision::Deny;
    case SQLITE_PRAGMA:
      return request.arg2 ? db::AuthDecision::Deny : db::AuthDecision::Allow;
    default:
      return db::AuthDecision::Deny;
  }
}

// --- Schema -------------------------------------------------------------------------------------------

Result<std::shared_ptr<Store>> Store::init(db::Connection conn) {
  auto fail = [](db::DbError e) { return std::unexpected(Error::from_db(std::move(e))); };
  if (auto ok = conn.set_busy_timeout(kBusyTimeoutMs); !ok) return fail(std::move(ok.error()));
  // A store made now gets pages of 16 KiB instead of SQLite's usual 4 KiB; a file that exists keeps
  // the size it was made with (the setting does nothing there). A first sync writes some 170 MB of
  // rows and indexes for 100,000 entities, and each page of it moves in system calls of its own: into
  // the write-ahead log at its commit, back out of the log and into the file at a checkpoint, and in
  // from the file again whenever the cache had let it go. With pages four times as large that is
  // about half the system calls of a first sync. It has to be chosen before the file gets its first
  // page, so before the log is turned on. The log is still copied into the file every 1,000 pages.
  if (auto ok = conn.exec(fmt::format("PRAGMA page_size={}", kPageSize)); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = conn.exec("PRAGMA journal_mode=WAL"); !ok) return fail(std::move(ok.error()));
  if (auto ok = conn.exec("PRAGMA synchronous=FULL"); !ok) return fail(std::move(ok.error()));
  // What undoes one statement inside a transaction (every multi-row write gets it) is kept in memory,
  // not in a temporary file: a first sync otherwise wrote every page a statement touched once more
  // there, page number and page in two system calls, and made and removed the file at every
  // transaction. It is emptied when its statement ends and never read after a crash (the write-ahead
  // log is), so it holds some hundred KiB at most while a statement runs. Sorts and temporary tables
  // of this connection are kept in memory too; the rows they order are read into memory anyway.
  if (auto ok = conn.exec("PRAGMA temp_store=MEMORY"); !ok) return fail(std::move(ok.error()));
  if (auto ok = size_cache_for_file_pages(conn); !ok) return fail(std::move(ok.error()));
  if (auto ok = durable_on_apple(conn); !ok) return fail(std::move(ok.error()));
  if (auto ok = conn.exec("PRAGMA foreign_keys=ON"); !ok) return fail(std::move(ok.error()));

  auto version = conn.query_one<std::int64_t>("PRAGMA user_version");
  if (!version) return fail(std::move(version.error()));
  // Compared as unsigned, so a negative number written by some other program counts as newer too.
  if (static_cast<std::uint64_t>(*version) > static_cast<std::uint64_t>(kSchemaVersion)) {
    return std::unexpected(Error(error::NewerSchema{*version, static_cast<std::size_t>(kSchemaVersion)}));
  }

  // Every pending step and the return of interrupted sends to the queue commit together: a file is
  // either wholly at the current step or unchanged.
  {
    auto tx = kernel::db::Transaction::begin(conn, kernel::db::Transaction::Kind::Deferred);
    if (!tx) return fail(std::move(tx.error()));
    for (const auto& step : schema_steps()) {
      if (step.number <= *version) continue;
      if (!step.column.table.empty()) {
        auto has = conn.query_one<std::int64_t>("SELECT count(*) FROM pragma_table_info(?1) WHERE name=?2",
                                                step.column.table, step.column.name);
        if (!has) return fail(std::move(has.error()));
        if (*has == 0) {
          const std::string add = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", step.column.table, step.column.name,
                                              step.column.type);
          if (auto ok = conn.exec(add); !ok) return fail(std::move(ok.error()));
        }
      }
      if (auto ok = conn.exec(step.batch); !ok) return fail(std::move(ok.error()));
      if (auto ok = conn.exec(step.set_user_version); !ok) return fail(std::move(ok.error()));
    }
    if (auto ok = conn.execute(detail::kReleaseAllInflight); !ok) return fail(std::move(ok.error()));
    // The tasks' object texts: the ones a file brought forward (or a writer elsewhere) left out.
    if (auto ok = fill_task_texts(conn); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = tx->commit(); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = keep_task_texts(conn); !ok) return std::unexpected(std::move(ok.error()));

  return std::make_shared<Store>(Key{}, std::make_unique<detail::Slot>(std::move(conn)), Mode::Normal);
}

// --- Read-only ----------------------------------------------------------------------------------------

Result<std::shared_ptr<Store>> Store::open_read_only(const fs::path& path) {
  auto attempt = [&](std::string_view query) -> db::Result<std::pair<db::Connection, std::int64_t>> {
    auto conn = db::Connection::open(
        file_uri(path, query),
        db::OpenOptions{.read_only = true, .create = false, .uri = true, .standard_pragmas = false});
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto ok = conn->set_authorizer(read_only_authorizer); !ok)
      return std::unexpected(std::move(ok.error()));
    auto version = conn->query_one<std::int64_t>("PRAGMA user_version");
    if (!version) return std::unexpected(std::move(version.error()));
    return std::pair<db::Connection, std::int64_t>(std::move(*conn), *version);
  };

  // "mode=ro" reads through the write-ahead log, so rows committed but not yet checkpointed stay
  // visible. "immutable=1" ignores the log and locks; it is only the last resort for a file whose
  // log or shared-memory file cannot be used at all (a full disk).
  auto opened = attempt("mode=ro");
  if (opened) {
    (void)opened->first.set_busy_timeout(kBusyTimeoutMs);
  } else {
    opened = attempt("mode=ro&immutable=1");
    if (!opened) return std::unexpected(Error::from_db(std::move(opened.error())));
  }

  if (opened->second < kSchemaVersion) {
    log::warn(kLog, "копия только для чтения: схема старая, часть чтения может не работать",
              {{"have", std::to_string(opened->second)}, {"want", std::to_string(kSchemaVersion)}});
  }
  return std::make_shared<Store>(Key{}, std::make_unique<detail::Slot>(std::move(opened->first)),
                                 Mode::ReadOnly);
}

// --- Opening ------------------------------------------------------------------------------------------

Result<std::shared_ptr<Store>> Store::open(const fs::path& path, OpenOptions options) {
  auto store = open_usual(path, options.checked);
  if (store) return store;
  return open_fallback(path, options, std::move(store.error()));
}

Result<std::shared_ptr<Store>> Store::open_usual(const fs::path& path, bool checked) {
  if (auto ok = kernel::fs::ensure_dir(parent_of(path), 0777); !ok) {
    return std::unexpected(Error::from_fs(ok.error()));
  }

  // A damaged file whose move aside was cut off before the fresh store's first record named it is
  // carried over before anything else opens the store's name: a blank store there is nobody's.
  if (auto pending = salvage::read_marker(path)) {
    auto resumed = resume_salvage(path, *pending);
    if (!resumed) return resumed;
    if (*resumed) {
      (*resumed)->open_reader(path);
      return resumed;
    }
  }

  std::optional<std::string> damage;
  std::shared_ptr<Store> store;
  {
    auto conn = open_main_connection(path);
    if (!conn) {
      if (!conn.error().is_damage()) return std::unexpected(Error::from_db(std::move(conn.error())));
      damage = conn.error().message;
    } else if (!salvage::is_blank(*conn)) {
      auto verdict = salvage::check(*conn, kRequiredTables, checked);
      if (auto* d = std::get_if<salvage::Damaged>(&verdict)) {
        // Nothing of a damaged file may be written back into it on close.
        (void)conn->db_config_no_ckpt_on_close(true);
        damage = std::move(d->reason);
      } else if (auto* e = std::get_if<db::DbError>(&verdict)) {
        return std::unexpected(Error::from_db(std::move(*e)));
      }
    }
    if (!damage) {
      auto initialised = init(std::move(*conn));
      if (initialised) {
        store = std::move(*initialised);
      } else if (is_damage(initialised.error())) {
        damage = initialised.error().get<error::Db>()->error.message;
      } else {
        return std::unexpected(std::move(initialised.error()));
      }
    }
  }

  if (damage) {
    auto salvaged = open_salvaged(path, *damage);
    if (!salvaged) return salvaged;
    store = std::move(*salvaged);
  } else {
    store->finish_salvage();
  }
  store->open_reader(path);
  return store;
}

Result<std::shared_ptr<Store>> Store::open_salvaged(const fs::path& path, const std::string& reason) {
  log::error(kLog, "битая база Диска: откладываем рядом и открываем новую",
             {{"reason", reason}, {"path", path.string()}});
  // The name the file goes to is written down first: a kill or a full disk at any later step leaves
  // something that names it, and the next opening carries its queue over.
  const salvage::Pending pending{kernel::fs::damaged_aside_name(path, kernel::now_ms()), reason};
  if (auto marked = salvage::write_marker(path, pending); !marked) {
    log::error(kLog, "битая база Диска не отложена: запись о переносе не легла", {{"error", marked.error().message()}});
    return std::unexpected(Error::from_io(marked.error()));
  }
  if (auto moved = kernel::fs::move_damaged_to(path, pending.moved_to); !moved) {
    salvage::remove_marker(path);
    return std::unexpected(Error::from_fs(moved.error()));
  }
  auto store = resume_salvage(path, pending);
  if (store && !*store) return std::unexpected(Error::from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
  return store;
}

Result<std::shared_ptr<Store>> Store::resume_salvage(const fs::path& path, const salvage::Pending& pending) {
  std::error_code ec;
  const bool moved_there = fs::exists(pending.moved_to, ec);
  if (pending.unreadable || (!moved_there && !fs::exists(path, ec))) {
    // Nothing moved, or nothing is left to carry.
    salvage::remove_marker(path);
    return std::shared_ptr<Store>();
  }
  if (!moved_there) {
    // The move was cut off between its files: the rest of them follow.
    if (auto moved = kernel::fs::move_damaged_to(path, pending.moved_to); !moved)
      return std::unexpected(Error::from_fs(moved.error()));
  }
  auto conn = open_main_connection(path);
  if (!conn) return std::unexpected(Error::from_db(std::move(conn.error())));
  auto store = init(std::move(*conn));
  if (!store) return store;
  auto& main = (*store)->main_->conn;
  std::optional<salvage::Recovery> named;
  if (auto text = main.query_one<std::string>(detail::kSelectMeta, "recovered")) {
    named = salvage::parse_recovery(*text);
    if (named && fs::path(named->moved_to) != pending.moved_to) named.reset();
  }
  if (named) {
    // The fresh store's record names the file already: the usual road finishes its copy.
    salvage::remove_marker(path);
    (*store)->finish_salvage();
    return store;
  }
  auto record = salvage::salvage(main, pending.moved_to, pending.reason);
  if (!record) {
    log::error(kLog, "битая база Диска отложена, но новая не записалась — перенос доделается при следующем открытии",
               {{"error", record.error().message}, {"moved", pending.moved_to.string()}});
    return std::unexpected(Error::from_db(std::move(record.error())));
  }
  salvage::remove_marker(path);
  log::warn(kLog, "битая база Диска восстановлена",
            {{"moved", pending.moved_to.string()},
             {"ops", std::to_string(record->ops_saved)},
             {"complete", record->ops_complete ? "true" : "false"},
             {"saved", saved_text(*record)}});
  (*store)->salvage_record_ = std::move(*record);
  return store;
}

void Store::finish_salvage() {
  auto& conn = main_->conn;
  auto text = conn.query_one<std::string>(detail::kSelectMeta, "recovered");
  if (!text) return;
  auto record = salvage::parse_recovery(*text);
  if (!record || !record->in_progress) return;
  std::error_code ec;
  fs::path moved(record->moved_to);
  if (!fs::is_regular_file(moved, ec)) return;
  log::warn(kLog, "спасение битой базы оборвалось — доделываем", {{"moved", record->moved_to}});
  auto done = salvage::salvage(conn, moved, record->reason);
  if (!done) {
    log::warn(kLog, "спасение битой базы не доделано", {{"error", done.error().message}});
    return;
  }
  salvage_record_ = std::move(*done);
}

void Store::open_reader(const fs::path& path) {
  auto conn = open_main_connection(path);
  db::Result<void> ok =
      conn ? conn->set_busy_timeout(kBusyTimeoutMs) : db::Result<void>(std::unexpect, conn.error());
  if (ok) ok = conn->exec("PRAGMA synchronous=FULL");
  if (ok) ok = conn->exec("PRAGMA foreign_keys=ON");
  if (ok) ok = size_cache_for_file_pages(*conn);
  if (!ok) {
    log::warn(kLog, "второе соединение для чтения не открылось",
              {{"error", Error::from_db(ok.error()).message()}});
    return;
  }
  reader_ = std::make_unique<detail::Slot>(std::move(*conn));
}

Result<std::shared_ptr<Store>> Store::open_fallback(const fs::path& path, const OpenOptions& options,
                                                    Error cause) {
  if (const auto* newer = cause.get<error::NewerSchema>()) {
    auto store = open_read_only(path);
    if (!store) return store;
    log::error(kLog, "копия записана более новой версией программы: только чтение, отправка стоит",
               {{"have", std::to_string(newer->have)},
                {"known", std::to_string(newer->known)},
                {"path", path.string()}});
    (*store)->newer_schema_ = newer->have;
    return store;
  }

  // While a damaged file waits to be carried over, no store of another kind opens in its place.
  if (salvage::read_marker(path)) return std::unexpected(std::move(cause));

  auto folder = parent_of(path);
  std::optional<std::uint64_t> free;
  if (options.free_space) {
    free = options.free_space(folder);
  } else if (auto measured = kernel::fs::free_space(folder)) {
    free = *measured;
  }

  if (is_disk_full_error(cause)) {
    // Exclusive locking keeps the log's index in memory, so no shared-memory file has to be made or
    // grown on the full disk.
    auto conn = open_main_connection(path);
    db::Result<void> ok =
        conn ? conn->exec("PRAGMA locking_mode=EXCLUSIVE") : db::Result<void>(std::unexpect, conn.error());
    Result<std::shared_ptr<Store>> store =
        ok ? init(std::move(*conn))
           : Result<std::shared_ptr<Store>>(std::unexpect, Error::from_db(ok.error()));
    if (store) {
      (*store)->mode_ = Mode::Exclusive;
      log::warn(kLog, "диск заполнен: база открыта в монопольном режиме");
      return store;
    }
    log::warn(kLog, "диск заполнен: монопольный режим не открылся", {{"error", store.error().message()}});
  } else if (!(free && *free < kLowSpaceBytes && is_space_kind(cause))) {
    return std::unexpected(std::move(cause));
  }
  // What the read-only store answers a write with: with less room than a store takes to be written,
  // that room and the room measured now; with more, or none measured, only that the disk said it was
  // full (what it would have wanted is not known).
  const error::DiskFull no_space =
      free && *free < kLowSpaceBytes ? error::DiskFull{kLowSpaceBytes, *free} : error::DiskFull{};

  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(std::move(cause));
  auto store = open_read_only(path);
  if (!store) {
    log::warn(kLog, "копия только для чтения не открылась", {{"error", store.error().message()}});
    return std::unexpected(std::move(cause));
  }
  log::warn(kLog, "копия только для чтения: нет места",
            {{"error", cause.message()}, {"path", path.string()}});
  (*store)->no_space_ = no_space;
  return store;
}

}  // namespace q7::sync::store
