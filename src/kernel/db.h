// A thin RAII layer over the SQLite C API, shared by every store of the program:
//  - `Connection`: one open database (file name or "file:" URI), extended result codes on, opened
//    without SQLite's per-connection mutex (SQLITE_OPEN_NOMUTEX). A connection is NOT thread-safe:
//    its owner keeps it behind a mutex and holds that mutex for as long as it uses the connection or
//    any statement, row or transaction made from it. Optional standard settings: WAL, synchronous
//    FULL, fullfsync and checkpoint_fullfsync ON, busy time-out 5000 ms.
//  - `Statement`: a prepared statement with typed binding (by ?N index or by ":name") and stepping;
//    `Row`: typed column readers by index or by column name. A NULL read into a non-optional type, a
//    wrong storage class or a missing column is a `DbError`, never undefined behaviour.
//  - A per-connection cache of 16 prepared statements (least recently used goes first), keyed by the
//    SQL text: `Connection::cached` hands a statement out and takes it back, reset and with its
//    bindings cleared, when the handle is destroyed.
//  - `Transaction`: BEGIN DEFERRED/IMMEDIATE/EXCLUSIVE; rolls back when destroyed uncommitted (an error
//    return or an exception unwinding). Operations that run inside a caller's transaction take a
//    `Transaction&` and reach the connection through `tx.conn()`, so they cannot take the connection's
//    lock a second time.
//  - `DbError`: SQLite's primary and extended result codes and its message.
// Every SQL text is a constant of the calling code; values are always bound, never spliced in.
// Statements, rows and transactions must not outlive the connection they came from.
#pragma once
#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace q7::kernel::db {

// --- Errors ----------------------------------------------------------------------------------------

enum class DbErrorKind {
  Sqlite,      // a failure reported by the SQLite library: `code` and `extended` are set
  NoRow,       // a query that must give a row gave none
  ColumnType,  // a column held another storage class (NULL included) than the one asked for
  ColumnName,  // no column of that name or index in the row / no parameter of that name
  NulByte,     // a file name or SQL text held a NUL byte
  Range,       // an integer column did not fit the requested C++ type
};

struct DbError {
  // Primary result code (the low 8 bits of `extended`); 0 for errors of this layer (kind != Sqlite).
  int code = 0;
  // Extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE (2067) or SQLITE_IOERR_SHMSIZE (4874).
  int extended = 0;
  // The library's own text of the error (sqlite3_errmsg), or this layer's text.
  std::string message;
  DbErrorKind kind = DbErrorKind::Sqlite;

  // The error of `rc` on connection `db` (message from sqlite3_errmsg, or sqlite3_errstr).
  static DbError from_db(sqlite3* db, int rc);
  static DbError from_code(int rc, std::string message = {});
  static DbError library(DbErrorKind kind, std::string message);

  const std::string& what() const { return message; }
  bool is_sqlite() const { return kind == DbErrorKind::Sqlite; }
  bool is_no_row() const { return kind == DbErrorKind::NoRow; }
  // SQLITE_CORRUPT or SQLITE_NOTADB: the file is damaged or is not a database.
  bool is_damage() const { return is_sqlite() && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB); }
  bool is_corrupt() const { return is_sqlite() && code == SQLITE_CORRUPT; }
  bool is_notadb() const { return is_sqlite() && code == SQLITE_NOTADB; }
  bool is_full() const { return is_sqlite() && code == SQLITE_FULL; }
  bool is_auth() const { return is_sqlite() && code == SQLITE_AUTH; }
  bool is_ioerr() const { return is_sqlite() && code == SQLITE_IOERR; }
  bool is_cantopen() const { return is_sqlite() && code == SQLITE_CANTOPEN; }
  bool is_busy() const { return is_sqlite() && (code == SQLITE_BUSY || code == SQLITE_LOCKED); }
  bool is_readonly() const { return is_sqlite() && code == SQLITE_READONLY; }
  bool is_constraint() const { return is_sqlite() && code == SQLITE_CONSTRAINT; }
  // The shared-memory failures of a WAL file on a full disk: SQLITE_IOERR_SHMOPEN (4618),
  // SQLITE_IOERR_SHMSIZE (4874), SQLITE_IOERR_SHMMAP (5386).
  bool is_shm_failure() const {
    return is_sqlite() && (extended == SQLITE_IOERR_SHMOPEN || extended == SQLITE_IOERR_SHMSIZE ||
                           extended == SQLITE_IOERR_SHMMAP);
  }
};

template <class T>
using Result = std::expected<T, DbError>;

// --- Values ----------------------------------------------------------------------------------------

// Bytes bound as a BLOB (a plain string binds as TEXT). Views the caller's bytes; SQLite copies them.
struct Blob {
  const void* data = nullptr;
  std::size_t size = 0;

  Blob() = default;
  explicit Blob(std::string_view bytes) : data(bytes.data()), size(bytes.size()) {}
  Blob(std::span<const std::uint8_t> bytes) : data(bytes.data()), size(bytes.size()) {}
  Blob(std::span<const std::byte> bytes) : data(bytes.data()), size(bytes.size()) {}
};

// SQLite's storage classes.
enum class ColumnType {
  Integer = SQLITE_INTEGER,
  Float = SQLITE_FLOAT,
  Text = SQLITE_TEXT,
  Blob = SQLITE_BLOB,
  Null = SQLITE_NULL
};

class Statement;
class Connection;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
struct ConnState;
}  // namespace detail

// The current row of a statement; valid until the statement steps again or is reset.
//
// Readable types and the storage classes they accept (anything else, NULL included, is a
// DbErrorKind::ColumnType error):
//   integral types (bool, int, int64_t, uint32_t, ...)  INTEGER, range-checked (DbErrorKind::Range)
//   double                                              FLOAT or INTEGER
//   std::string, std::string_view                       TEXT (a view lives until the next step)
//   std::vector<std::uint8_t>                           BLOB
//   std::optional<any of the above>                     NULL gives std::nullopt
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string_view column_name(int index) const;
  // Index of the column named `name` (exact, as SQLite reports it), or a ColumnName error.
  Result<int> column_index(std::string_view name) const;
  ColumnType column_type(int index) const;

  template <class T>
  Result<T> get(int index) const;
  template <class T>
  Result<T> get(std::string_view name) const {
    auto index = column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return get<T>(*index);
  }
  template <class T>
  Result<T> get(const char* name) const {
    return get<T>(std::string_view(name));
  }

  // The raw bytes of a TEXT or BLOB column (an error for NULL and numbers), for bodies stored either way.
  Result<std::string> bytes(int index) const;
  Result<std::string> bytes(std::string_view name) const;

 private:
  Result<void> check_index(int index) const;
  Result<std::int64_t> read_i64(int index) const;
  Result<double> read_f64(int index) const;
  Result<std::string_view> read_text(int index) const;
  Result<std::vector<std::uint8_t>> read_blob(int index) const;
  DbError type_error(int index, std::string_view wanted) const;
  DbError range_error(int index) const;

  sqlite3_stmt* stmt_;
};

// A prepared statement. Either owned (finalized when destroyed) or borrowed from its connection's
// cache (reset, bindings cleared and handed back when destroyed).
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }
  std::string_view sql() const;

  // --- Binding. Indexes start at 1 (?1 is index 1). Bindable: integral types and bool (INTEGER),
  // floating types (FLOAT), std::string / std::string_view / const char* (TEXT), Blob and
  // std::vector<std::uint8_t> (BLOB), std::nullopt / nullptr (NULL), std::optional<T> (NULL when empty).
  template <class T>
  Result<void> bind(int index, const T& value);
  // `name` includes its prefix, as in the SQL text (":id", "@id", "$id", "?1").
  template <class T>
  Result<void> bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return bind(*index, value);
  }
  template <class T>
  Result<void> bind(const char* name, const T& value) {
    return bind(std::string_view(name), value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    Result<void> r;
    int index = 0;
    ((r.has_value() ? void(r = bind(++index, args)) : void()), ...);
    return r;
  }
  Result<int> parameter_index(std::string_view name) const;
  int parameter_count() const;

  // Runs one step: true when a row is ready (read it with row()), false when the statement is done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }
  int column_count() const;
  // Back to the start; bindings stay.
  void reset();
  void clear_bindings();

  // --- Whole runs. Each resets the statement, clears its bindings, binds `args` to ?1.. and resets
  // again at the end, so no read stays open behind the caller's back.

  // Runs to completion; returns the number of rows changed (sqlite3_changes64).
  template <class... A>
  Result<std::int64_t> execute(const A&... args);
  // Column 0 of the first row; DbErrorKind::NoRow when there is none.
  template <class T, class... A>
  Result<T> query_one(const A&... args);
  // `f(const Row&)` on the first row (returning R or Result<R>); NoRow when there is none.
  template <class F, class... A>
  auto query_row(F&& f, const A&... args);
  // `f(const Row&)` on every row, collected.
  template <class F, class... A>
  auto query_all(F&& f, const A&... args);
  // `f(const Row&)` on every row; f returns void, bool (false stops) or Result<void> (an error stops
  // and is returned).
  template <class F, class... A>
  Result<void> for_each(F&& f, const A&... args);

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::ConnState* cache_owner) : stmt_(stmt), cache_owner_(cache_owner) {}
  void release() noexcept;
  Result<void> bind_i64(int index, std::int64_t v);
  Result<void> bind_f64(int index, double v);
  Result<void> bind_text(int index, std::string_view v);
  Result<void> bind_blob(int index, const void* data, std::size_t size);
  Result<void> bind_null(int index);
  Result<void> start(auto&&... args) {
    reset();
    clear_bindings();
    return bind_all(args...);
  }
  DbError error(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  detail::ConnState* cache_owner_ = nullptr;  // set when borrowed from the cache
  std::string cache_key_;                     // the SQL text it is cached under
};

// --- Connection ------------------------------------------------------------------------------------

struct OpenOptions {
  bool read_only = false;  // SQLITE_OPEN_READONLY (and never create)
  bool create = true;      // SQLITE_OPEN_CREATE for a read-write connection
  bool uri = true;         // SQLITE_OPEN_URI: "file:" names with a query such as "mode=ro&immutable=1"
  // Run apply_standard_pragmas() right after opening (never for a read-only connection).
  bool standard_pragmas = true;
};

// The decision of an authorizer callback.
enum class AuthDecision { Allow = SQLITE_OK, Deny = SQLITE_DENY, Ignore = SQLITE_IGNORE };

// One authorization request (sqlite3_set_authorizer): `action` is SQLITE_INSERT, SQLITE_PRAGMA, ...;
// the four texts are the callback's arguments, absent where SQLite passes NULL (a PRAGMA without a
// value has no arg2).
struct AuthRequest {
  int action = 0;
  std::optional<std::string_view> arg1;
  std::optional<std::string_view> arg2;
  std::optional<std::string_view> database;
  std::optional<std::string_view> trigger;
};
using Authorizer = std::function<AuthDecision(const AuthRequest&)>;

// The standard settings, in this order, as one batch.
inline constexpr std::string_view kStandardPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000; "
    "PRAGMA fullfsync=ON; PRAGMA checkpoint_fullfsync=ON;";
inline constexpr int kBusyTimeoutMs = 5000;
// Prepared statements kept per connection.
inline constexpr std::size_t kStatementCacheCapacity = 16;

class Connection {
 public:
  // Opens `path` (a file name, ":memory:", or a "file:" URI when options.uri). Extended result codes
  // are on; the connection has no mutex of its own (NOMUTEX). A file name with a NUL byte is a
  // DbErrorKind::NulByte error. On failure nothing stays open.
  static Result<Connection> open(std::string_view path, OpenOptions options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalizes the cached statements and closes (sqlite3_close_v2).
  ~Connection();

  // Runs a batch of statements separated by ";" (rows are ignored).
  Result<void> exec(std::string_view sql);
  // A new statement of its own (finalized when destroyed). Only the first statement of `sql` is used.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache (prepared when missing); goes back to the cache when destroyed. Asking
  // for a text that is already handed out prepares a second statement for it.
  Result<Statement> cached(std::string_view sql);

  // Whole runs on cached statements; see Statement.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto st = cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->execute(args...);
  }
  template <class T, class... A>
  Result<T> query_one(std::string_view sql, const A&... args) {
    auto st = cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->template query_one<T>(args...);
  }
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& f, const A&... args)
      -> decltype(std::declval<Statement&>().query_row(std::forward<F>(f), args...)) {
    auto st = cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->query_row(std::forward<F>(f), args...);
  }
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& f, const A&... args)
      -> decltype(std::declval<Statement&>().query_all(std::forward<F>(f), args...)) {
    auto st = cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->query_all(std::forward<F>(f), args...);
  }
  template <class F, class... A>
  Result<void> for_each(std::string_view sql, F&& f, const A&... args) {
    auto st = cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->for_each(std::forward<F>(f), args...);
  }

  // kStandardPragmas.
  Result<void> apply_standard_pragmas();
  Result<void> set_busy_timeout(int ms);
  // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE: when on, closing skips the checkpoint (used before closing a
  // damaged file that is about to be moved aside).
  Result<void> db_config_no_ckpt_on_close(bool on);
  // Installs (or, with an empty function, removes) the authorizer; it lives as long as the connection.
  Result<void> set_authorizer(Authorizer authorizer);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True while an explicit transaction is open (not in autocommit mode).
  bool in_transaction() const;
  // Statements waiting in the cache (not counting the ones handed out).
  std::size_t cached_statements() const;
  void clear_cache();
  // For the rare direct need; the connection still owns the handle.
  sqlite3* raw() const;

 private:
  friend class Transaction;
  explicit Connection(std::unique_ptr<detail::ConnState> state);
  std::unique_ptr<detail::ConnState> state_;
};

// --- Transaction -----------------------------------------------------------------------------------

class Transaction {
 public:
  enum class Kind { Deferred, Immediate, Exclusive };

  // "BEGIN DEFERRED" / "BEGIN IMMEDIATE" / "BEGIN EXCLUSIVE".
  static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Deferred);

  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), done_(other.done_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless committed (also while an exception unwinds).
  ~Transaction();

  // "COMMIT". When it fails, the transaction is rolled back (if still open) and the error returned.
  // The transaction is finished either way.
  Result<void> commit();
  // "ROLLBACK" (only when the connection is still inside a transaction). Finished either way.
  Result<void> rollback();

  Connection& conn() const { return *conn_; }
  bool active() const { return conn_ != nullptr && !done_; }

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool done_ = false;
};

// Runs `body(Transaction&)` inside a transaction: commits when it returns a value, rolls back when it
// returns an error or throws. `body` returns std::expected<T, E> with E constructible from DbError;
// the result has the same type.
template <class F>
auto with_transaction(Connection& conn, Transaction::Kind kind, F&& body)
    -> std::invoke_result_t<F&, Transaction&>;

// ===================================================================================================
// Implementation of the templates.

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

template <class T>
Result<T> Row::get(int index) const {
  if constexpr (detail::IsOptional<T>::value) {
    using V = typename T::value_type;
    if (auto ok = check_index(index); !ok) return std::unexpected(std::move(ok.error()));
    if (column_type(index) == ColumnType::Null) return T{};
    auto v = get<V>(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = read_i64(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = read_i64(index);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!std::in_range<T>(*v)) return std::unexpected(range_error(index));
    return static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = read_f64(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return read_text(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = read_text(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::string(*v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return read_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

template <class T>
Result<void> Statement::bind(int index, const T& value) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_i64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "64-bit unsigned values do not fit SQLite integers");
    return bind_i64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_f64(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Blob>) {
    return bind_blob(index, value.data, value.size);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return bind_blob(index, value.data(), value.size());
  } else if constexpr (detail::kIsText<T>) {
    return bind_text(index, std::string_view(value));
  } else {
    static_assert(sizeof(T) == 0, "unsupported parameter type");
  }
}

template <class... A>
Result<std::int64_t> Statement::execute(const A&... args) {
  if (auto ok = start(args...); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto more = step();
    if (!more) {
      reset();
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) break;
  }
  reset();
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

template <class T, class... A>
Result<T> Statement::query_one(const A&... args) {
  static_assert(!std::is_same_v<T, std::string_view>, "a view would not survive the reset");
  return query_row([](const Row& row) { return row.get<T>(0); }, args...);
}

template <class F, class... A>
auto Statement::query_row(F&& f, const A&... args) {
  using R0 = std::invoke_result_t<F&, const Row&>;
  using R = std::conditional_t<detail::IsExpected<R0>::value, R0, Result<R0>>;
  if (auto ok = start(args...); !ok) return R(std::unexpect, std::move(ok.error()));
  auto more = step();
  if (!more) {
    reset();
    return R(std::unexpect, std::move(more.error()));
  }
  if (!*more) {
    reset();
    return R(std::unexpect, DbError::library(DbErrorKind::NoRow, "query returned no rows"));
  }
  R out = f(row());
  reset();
  return out;
}

template <class F, class... A>
auto Statement::query_all(F&& f, const A&... args) {
  using R0 = std::invoke_result_t<F&, const Row&>;
  using V = typename std::conditional_t<detail::IsExpected<R0>::value, R0, Result<R0>>::value_type;
  using R = Result<std::vector<V>>;
  std::vector<V> out;
  auto done = for_each(
      [&](const Row& row) -> Result<void> {
        if constexpr (detail::IsExpected<R0>::value) {
          auto v = f(row);
          if (!v) return std::unexpected(DbError(std::move(v.error())));
          out.push_back(std::move(*v));
        } else {
          out.push_back(f(row));
        }
        return {};
      },
      args...);
  if (!done) return R(std::unexpect, std::move(done.error()));
  return R(std::move(out));
}

template <class F, class... A>
Result<void> Statement::for_each(F&& f, const A&... args) {
  using R0 = std::invoke_result_t<F&, const Row&>;
  if (auto ok = start(args...); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto more = step();
    if (!more) {
      reset();
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) break;
    if constexpr (std::is_void_v<R0>) {
      f(row());
    } else if constexpr (std::is_same_v<R0, bool>) {
      if (!f(row())) break;
    } else {
      auto r = f(row());
      if (!r) {
        reset();
        return std::unexpected(DbError(std::move(r.error())));
      }
    }
  }
  reset();
  return {};
}

template <class F>
auto with_transaction(Connection& conn, Transaction::Kind kind, F&& body)
    -> std::invoke_result_t<F&, Transaction&> {
  using R = std::invoke_result_t<F&, Transaction&>;
  using E = typename R::error_type;
  auto tx = Transaction::begin(conn, kind);
  if (!tx) return R(std::unexpect, E(std::move(tx.error())));
  R out = body(*tx);
  if (!out) return out;  // the destructor rolls back
  if (auto ok = tx->commit(); !ok) return R(std::unexpect, E(std::move(ok.error())));
  return out;
}

}  // namespace q7::kernel::db
