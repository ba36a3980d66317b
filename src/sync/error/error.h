// The sync error type: what the local store, the sync engine, the offline answers, documents and the
// migration return when something fails, with the Russian text the user is shown. Eleven cases, in a
// fixed order; the display text is the case's message with its payload filled in, nothing more.
#pragma once
#include "kernel/db.h"
#include "kernel/fs.h"
#include "kernel/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace q7::sync::error {

// Bytes needed and free; both 0 when the error came from a conversion that does not know them.
struct DiskFull {
  std::uint64_t need = 0;
  std::uint64_t free = 0;
};
// `what` must be a constant text (a literal): it is kept as a view.
struct Forbidden {
  std::string_view what;
};
struct NotFound {
  std::string what;
};
struct Offline {};
struct Server {
  std::uint16_t status_code = 0;
  std::string body;
};
struct BadRequest {
  std::string what;
};
struct Db {
  kernel::db::DbError error;
};
struct Io {
  std::error_code code;
};
struct Json {
  kernel::json::JsonError error;
};
struct RetryAfter {
  std::uint64_t ms = 0;
};
struct NewerSchema {
  std::int64_t have = 0;
  std::size_t known = 0;
};

enum class Kind {
  DiskFull,
  Forbidden,
  NotFound,
  Offline,
  Server,
  BadRequest,
  Db,
  Io,
  Json,
  RetryAfter,
  NewerSchema,
};

class Error {
 public:
  using Case = std::variant<DiskFull, Forbidden, NotFound, Offline, Server, BadRequest, Db, Io, Json,
                            RetryAfter, NewerSchema>;

  template <class C>
  requires std::is_constructible_v<Case, C&&> Error(C&& c)
      : case_(std::forward<C>(c)) {}  // NOLINT: every case is an error

  // Copying, moving and destroying go through all eleven cases: compiled once, in error.cpp, rather
  // than in every file that returns or passes on an error.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  // An I/O failure: a full device (ENOSPC) is DiskFull with 0 and 0, everything else Io.
  static Error from_io(std::error_code code);
  static Error from_fs(const kernel::fs::FsError& e) { return from_io(e.code); }
  // A SQLite failure: SQLITE_FULL, SQLITE_AUTH (a write refused by a read-only store's authorizer) and
  // SQLITE_IOERR_SHMSIZE are DiskFull with 0 and 0; everything else (the layer's own errors too) is Db.
  static Error from_db(kernel::db::DbError e);
  static Error from_json(kernel::json::JsonError e) { return Error(Json{std::move(e)}); }

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  const Case& value() const { return case_; }
  template <class C>
  const C* get() const {
    return std::get_if<C>(&case_);
  }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(case_);
  }

  // The display text, e.g. "нет сети" or "база: database is locked".
  std::string message() const;

  // The extended SQLite result code when this DiskFull was converted from a SQLite failure; 0 for
  // every other error. Lets a read-only store tell its authorizer's refusal from a real full disk.
  int sqlite_code() const { return sqlite_code_; }

 private:
  Error(DiskFull c, int sqlite_code) : case_(c), sqlite_code_(sqlite_code) {}

  Case case_;
  int sqlite_code_ = 0;
};

}  // namespace q7::sync::error

namespace q7::sync {
using Error = error::Error;
}  // namespace q7::sync
