/*
 * Turns SQLite's C calls into C++ values: failures come back as `DbError` inside a `Result`, and
 * handles are released by destructors. A `Connection` owns one heap-allocated `ConnState`, which
 * holds the database handle, the idle cached statements, the transaction control statements and
 * the authorizer. SQL text passes through `prepare_raw` into a `Statement`, which binds values and
 * steps, and `Row` then reads the current row with a check of index and storage class. A cached
 * statement leaves the list while it is in use, and `Statement::release` puts it back through
 * `give_back`. `Transaction` drives the control statements and asks SQLite's autocommit flag
 * whether a rollback is still needed.
 */
#include "kernel/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <list>

namespace q7::kernel::db {

// --- DbError ---------------------------------------------------------------------------------------

DbError DbError::from_db(sqlite3* db, int rc) {
  // Call this directly after the failing call: the extended code and the message are read from the
  // connection, and a later call on it can replace both.
  DbError e;
  e.extended = rc;
  if (db != nullptr) {
    // The connection's extended code is more precise when the caller passed a primary code.
    int ext = sqlite3_extended_errcode(db);
    // The connection's code is taken only when it refines the same primary code. With rc 19
    // (SQLITE_CONSTRAINT) and ext 2067, 2067 & 0xff is 19, so `extended` becomes 2067; with
    // another low byte, rc stays.
    if ((ext & 0xff) == (rc & 0xff)) e.extended = ext;
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  e.code = e.extended & 0xff;
  return e;
}

// For failures that no connection has recorded, such as a text refused before SQLite saw it. An
// empty message is replaced by SQLite's general text for the code.
DbError DbError::from_code(int rc, std::string message) {
  DbError e;
  e.extended = rc;
  e.code = rc & 0xff;
  e.message = message.empty() ? std::string(sqlite3_errstr(rc)) : std::move(message);
  return e;
}

// `code` and `extended` stay 0 and `kind` keeps the `is_...` tests for SQLite codes false, so
// these errors are told apart by `kind` alone.
DbError DbError::library(DbErrorKind kind, std::string message) {
  DbError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

namespace detail {

// The connection's state lives on the heap so that statements borrowed from the cache can find their
// way back even after the owning Connection object was moved.
struct ConnState {
  // The entry owns `stmt` but has no destructor, so whoever erases it must first finalize the
  // statement or hand it on.
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };

  sqlite3* db = nullptr;
  std::list<Entry> cache;  // front: most recently returned
  Authorizer authorizer;
  // Transaction control statements, prepared once; kept outside the cache so they never evict the
  // caller's statements.
  sqlite3_stmt* control[5] = {};

  // Finalizing a null statement does nothing, so control slots that were never used need no test.
  ~ConnState() {
    for (auto& e : cache) sqlite3_finalize(e.stmt);
    for (auto* s : control) sqlite3_finalize(s);
    // close_v2 defers the close while a statement is still alive, instead of failing.
    sqlite3_close_v2(db);
  }

  // Resetting ends any read left open, and clearing the bindings frees the copied values, so the
  // next borrower starts with all parameters NULL. The reset's return code is ignored because it
  // only repeats the failure of the last step.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // A text borrowed twice at once comes back twice: keep the newer one.
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->sql == sql) {
        sqlite3_finalize(it->stmt);
        cache.erase(it);
        break;
      }
    }
    // If allocating the list node throws, `stmt` is not in the list yet, so the handler in
    // `Statement::release` can finalize it without a double free.
    cache.push_front(Entry{std::move(sql), stmt});
    // New entries go in at the front, so the back is the one returned longest ago. With a capacity
    // of 16, a 17th entry causes exactly one to be finalized.
    while (cache.size() > kStatementCacheCapacity) {
      sqlite3_finalize(cache.back().stmt);
      cache.pop_back();
    }
  }
};

}  // namespace detail

namespace {

// The values index both `kControlSql` and `ConnState::control`, so the order here, the order of
// the texts and the array size of 5 must change together.
enum Control { kBeginDeferred, kBeginImmediate, kBeginExclusive, kCommit, kRollback };
constexpr const char* kControlSql[] = {"BEGIN DEFERRED", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "COMMIT",
                                       "ROLLBACK"};

// Prepares the statement on first use, directly into its slot. A failed prepare leaves the slot
// null, so the next call tries again.
Result<void> run_control(detail::ConnState& st, Control c) {
  sqlite3_stmt*& stmt = st.control[c];
  if (stmt == nullptr) {
    int rc = sqlite3_prepare_v3(st.db, kControlSql[c], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(DbError::from_db(st.db, rc));
  }
  int rc = sqlite3_step(stmt);
  DbError err;
  // The error is copied before the reset, which is another call on the same connection and could
  // disturb its error state. The reset itself runs on success and failure alike, so the statement
  // can be stepped again.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) err = DbError::from_db(st.db, rc);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(std::move(err));
  return {};
}

// SQLite reads a C string only up to its first NUL, so a text with one inside would be cut short
// silently. The test for empty also keeps a null data pointer away from `memchr`.
bool has_nul(std::string_view s) {
  return !s.empty() && std::memchr(s.data(), '\0', s.size()) != nullptr;
}

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// SQLite calls this while it compiles a statement, so a denial shows up as a failed prepare with
// SQLITE_AUTH. `user` is the `ConnState` that `set_authorizer` registered.
int authorizer_trampoline(void* user, int action, const char* a1, const char* a2, const char* dbname,
                          const char* trigger) {
  auto* st = static_cast<detail::ConnState*>(user);
  // Building a string_view from a null pointer is undefined, so absent arguments must become
  // nullopt first.
  auto opt = [](const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; };
  AuthRequest req{action, opt(a1), opt(a2), opt(dbname), opt(trigger)};
  try {
    return static_cast<int>(st->authorizer(req));
  } catch (...) {
    return SQLITE_DENY;  // an exception must not cross the C library
  }
}

Result<sqlite3_stmt*> prepare_raw(sqlite3* db, std::string_view sql, unsigned flags) {
  if (has_nul(sql))
    return std::unexpected(DbError::library(DbErrorKind::NulByte, "SQL text holds a NUL byte"));
  // The length goes to SQLite as an int. A larger size could turn negative in the cast, and a
  // negative length tells SQLite to read up to a NUL that a string_view need not have.
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(DbError::from_code(SQLITE_TOOBIG));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(DbError::from_db(db, rc));
  }
  // SQLite reports success with a null statement for text that is empty or only whitespace and
  // comments. Making this an error means that callers never receive a null handle as a success.
  if (stmt == nullptr)
    return std::unexpected(DbError::from_code(SQLITE_MISUSE, "SQL text holds no statement"));
  return stmt;
}

}  // namespace

// --- Row -------------------------------------------------------------------------------------------

int Row::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string_view Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

// Scans from the left, so when two columns share a name, as `id` may in a join, the lower index
// wins.
Result<int> Row::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c != nullptr && name == c) return i;
  }
  return std::unexpected(
      DbError::library(DbErrorKind::ColumnName, fmt::format("no column named \"{}\"", name)));
}

// The cast works because the enumerators are defined as SQLite's own constants. The index is not
// checked here; `Row::get` calls `check_index` first.
ColumnType Row::column_type(int index) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}

// SQLite leaves the result of reading a column outside 0 to count - 1 undefined, so the typed
// readers pass through here before touching a value.
Result<void> Row::check_index(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_))
    return std::unexpected(
        DbError::library(DbErrorKind::ColumnName, fmt::format("no column at index {}", index)));
  return {};
}

DbError Row::type_error(int index, std::string_view wanted) const {
  return DbError::library(DbErrorKind::ColumnType,
                          fmt::format("column {} (\"{}\") holds {}, wanted {}", index, column_name(index),
                                      storage_name(sqlite3_column_type(stmt_, index)), wanted));
}

// Reads the integer again for the message, so the row must still be current. For example, 300 read
// as `std::uint8_t` passes `read_i64`, fails the range test in `get`, and is reported here as 300.
DbError Row::range_error(int index) const {
  return DbError::library(DbErrorKind::Range,
                          fmt::format("column {} (\"{}\"): integer {} out of range", index,
                                      column_name(index), sqlite3_column_int64(stmt_, index)));
}

Result<std::int64_t> Row::read_i64(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(std::move(ok.error()));
  // The class is tested first because SQLite would convert instead of failing: the text '12abc'
  // would read as 12 and NULL as 0.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER)
    return std::unexpected(type_error(index, "INTEGER"));
  return sqlite3_column_int64(stmt_, index);
}

// An INTEGER is accepted as well, since a column may hold a whole number in that class; 7 then
// reads as 7.0.
Result<double> Row::read_f64(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(std::move(ok.error()));
  int t = sqlite3_column_type(stmt_, index);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(type_error(index, "REAL"));
  return sqlite3_column_double(stmt_, index);
}

// The view points into SQLite's memory and dies at the next step or reset. The pointer is fetched
// before the length, so the byte count belongs to the UTF-8 form, and text with an embedded NUL
// keeps its full length.
Result<std::string_view> Row::read_text(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::vector<std::uint8_t>> Row::read_blob(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(std::move(ok.error()));
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return std::unexpected(type_error(index, "BLOB"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a blob of zero length, which is a valid empty value and not
  // an error.
  if (p == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + n);
}

Result<std::string> Row::bytes(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(std::move(ok.error()));
  int t = sqlite3_column_type(stmt_, index);
  if (t == SQLITE_TEXT) {
    auto v = read_text(index);
    // Index and class were checked above, so `read_text` cannot fail here and the dereference
    // needs no test.
    return std::string(*v);
  }
  if (t != SQLITE_BLOB) return std::unexpected(type_error(index, "BLOB or TEXT"));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Result<std::string> Row::bytes(std::string_view name) const {
  auto index = column_index(name);
  if (!index) return std::unexpected(std::move(index.error()));
  return bytes(*index);
}

// --- Statement -------------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_owner_(std::exchange(other.cache_owner_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Whatever this object held goes back to its cache or is finalized before it is overwritten,
    // or it would leak. The source is then left null, so its destructor does nothing.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_owner_ = std::exchange(other.cache_owner_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Runs from the destructor, so it must not throw. The borrowed path reaches `ConnState` through a
// plain pointer, which is why the connection has to outlive its statements.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cache_owner_ != nullptr) {
    try {
      cache_owner_->give_back(std::move(cache_key_), stmt_);
    } catch (...) {
      sqlite3_finalize(stmt_);  // out of memory while caching: just drop it
    }
  } else {
    sqlite3_finalize(stmt_);
  }
  // With the handle null, a second release returns at once.
  stmt_ = nullptr;
  cache_owner_ = nullptr;
}

std::string_view Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

DbError Statement::error(int rc) const {
  return DbError::from_db(sqlite3_db_handle(stmt_), rc);
}

// The bind calls fail when the index is outside 1 to the number of parameters, or when the
// statement has been stepped and not yet reset.
Result<void> Statement::bind_i64(int index, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, index, v); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_f64(int index, double v) {
  if (int rc = sqlite3_bind_double(stmt_, index, v); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view v) {
  // A null pointer would bind NULL; an empty text must stay an empty TEXT.
  const char* p = v.data() ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes before it returns, so the caller's view may die
  // before the statement runs.
  int rc = sqlite3_bind_text64(stmt_, index, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A null pointer would bind NULL; an empty blob must stay an empty BLOB.
  int rc = size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// The name is copied because SQLite needs a terminated string. Parameters count from 1, which
// leaves 0 free to mean that the name was not found.
Result<int> Statement::parameter_index(std::string_view name) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0)
    return std::unexpected(
        DbError::library(DbErrorKind::ColumnName, fmt::format("no parameter named \"{}\"", name)));
  return index;
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}
int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

// Builds the error before returning, so the caller can reset afterwards and still hold the right
// message. Reaching the end does not reset the statement; that is left to the caller.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// The return code is dropped because it repeats the failure that `step` has already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
}
void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

// --- Connection ------------------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<detail::ConnState> state) : state_(std::move(state)) {}
// Moving passes on the pointer only, so `ConnState` keeps its address and borrowed statements and
// the authorizer stay valid. A `Transaction` points at the `Connection` object itself, so do not
// move a connection while one is open on it.
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(std::string_view path, OpenOptions options) {
  if (has_nul(path))
    return std::unexpected(DbError::library(DbErrorKind::NulByte, "file name holds a NUL byte"));
  // No per-connection mutex: every connection is used under its owner's lock.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;

  // The owner exists before the open call because SQLite usually hands back a handle even when
  // opening fails, and that handle must still be closed.
  auto state = std::make_unique<detail::ConnState>();
  std::string name(path);
  int rc = sqlite3_open_v2(name.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied while the handle is still open.
    DbError err = DbError::from_db(state->db, rc);
    return std::unexpected(std::move(err));  // the state's destructor closes the half-open handle
  }
  sqlite3_extended_result_codes(state->db, 1);
  Connection conn(std::move(state));
  if (options.standard_pragmas && !options.read_only) {
    if (auto ok = conn.apply_standard_pragmas(); !ok) return std::unexpected(std::move(ok.error()));
  }
  return conn;
}

// Execution stops at the first failing statement. Those before it keep their effect unless the
// batch runs inside a transaction that is rolled back.
Result<void> Connection::exec(std::string_view sql) {
  if (has_nul(sql))
    return std::unexpected(DbError::library(DbErrorKind::NulByte, "SQL text holds a NUL byte"));
  std::string text(sql);
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_db(state_->db, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto stmt = prepare_raw(state_->db, sql, 0);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The null cache owner makes `release` finalize this statement instead of caching it.
  return Statement(*stmt, nullptr);
}

// Texts are compared byte for byte, so a change in case or spacing makes a separate entry. A hit
// is removed from the list, so two borrowers never step the same statement.
Result<Statement> Connection::cached(std::string_view sql) {
  auto& cache = state_->cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->sql == sql) {
      Statement st(it->stmt, state_.get());
      // The key is moved out before the erase destroys the entry; `give_back` needs it later to
      // file the statement again.
      st.cache_key_ = std::move(it->sql);
      cache.erase(it);
      return st;
    }
  }
  // The persistent flag tells SQLite that the statement will be kept for long and reused many
  // times.
  auto stmt = prepare_raw(state_->db, sql, SQLITE_PREPARE_PERSISTENT);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Statement st(*stmt, state_.get());
  st.cache_key_ = std::string(sql);
  return st;
}

Result<void> Connection::apply_standard_pragmas() {
  return exec(kStandardPragmas);
}

Result<void> Connection::set_busy_timeout(int ms) {
  if (int rc = sqlite3_busy_timeout(state_->db, ms); rc != SQLITE_OK)
    return std::unexpected(DbError::from_db(state_->db, rc));
  return {};
}

Result<void> Connection::db_config_no_ckpt_on_close(bool on) {
  int out = 0;
  int rc = sqlite3_db_config(state_->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 1 : 0, &out);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_db(state_->db, rc));
  return {};
}

Result<void> Connection::set_authorizer(Authorizer authorizer) {
  // The function is stored before SQLite is told about the trampoline, which calls it through
  // `ConnState`. An empty function unregisters the callback instead.
  state_->authorizer = std::move(authorizer);
  int rc = state_->authorizer ? sqlite3_set_authorizer(state_->db, authorizer_trampoline, state_.get())
                              : sqlite3_set_authorizer(state_->db, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_db(state_->db, rc));
  return {};
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(state_->db);
}
std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(state_->db);
}
// SQLite can also end a transaction by itself after some errors, so this may turn false without a
// COMMIT or ROLLBACK from the caller.
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(state_->db) == 0;
}
std::size_t Connection::cached_statements() const {
  return state_->cache.size();
}

// Statements that are handed out are not in the list, so they stay usable and enter the cache
// again when released. The control statements are kept too.
void Connection::clear_cache() {
  for (auto& e : state_->cache) sqlite3_finalize(e.stmt);
  state_->cache.clear();
}

sqlite3* Connection::raw() const {
  return state_->db;
}

// --- Transaction -----------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  Control c = kind == Kind::Immediate   ? kBeginImmediate
              : kind == Kind::Exclusive ? kBeginExclusive
                                        : kBeginDeferred;
  // The object is made only after BEGIN succeeds. Starting a second transaction on the same
  // connection therefore returns an error and creates nothing whose destructor could roll back the
  // outer one.
  if (auto ok = run_control(*conn.state_, c); !ok) return std::unexpected(std::move(ok.error()));
  return Transaction(conn);
}

// A destructor cannot report an error, so the rollback's result is dropped. A moved-from object
// has a null connection and is not active.
Transaction::~Transaction() {
  if (active()) (void)rollback();
}

Result<void> Transaction::commit() {
  if (!active()) return std::unexpected(DbError::from_code(SQLITE_MISUSE, "transaction already finished"));
  // Set before COMMIT runs, so the destructor will not attempt another rollback whatever the
  // outcome.
  done_ = true;
  auto ok = run_control(*conn_->state_, kCommit);
  // A COMMIT that fails as busy leaves the transaction open, while other failures may already have
  // ended it; the test avoids a ROLLBACK with nothing to undo. `ok` holds its own copy of the
  // COMMIT error, so the rollback cannot overwrite it.
  if (!ok && conn_->in_transaction()) (void)run_control(*conn_->state_, kRollback);
  return ok;
}

Result<void> Transaction::rollback() {
  // Rolling back a finished transaction counts as success, whereas `commit` reports misuse in that
  // state.
  if (!active()) return {};
  done_ = true;
  if (!conn_->in_transaction()) return {};
  return run_control(*conn_->state_, kRollback);
}

}  // namespace q7::kernel::db
