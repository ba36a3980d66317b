// One account's local database `sync.db`. Here: opening, modes, connections, transactions and read
// scopes. The tables are reached through one view per family: `entities()` (entities.h: entities, id
// map, roles), `caches()` (caches.h), `queue()` (queue.h), `conflicts()` (conflicts.h), `queries()`.
//
// A `Store` has a main connection and, in normal mode, a second connection for reads made through
// the `ReadScope` that `Store::reading` hands out; each sits behind its own mutex, held for a whole
// operation. Opening never leaves the caller without an answer while any way is left: a damaged file
// is moved aside and salvaged, a file written by a newer program opens read-only, a full disk leads
// to an exclusive-lock or a read-only opening.
//
// Operations come in two kinds, in every view (a view of a `ReadScope` reads only):
//  - locking ones take a connection themselves (reads: the reader through a `ReadScope`, else main;
//    writes: always main, so one writer per file never meets a busy snapshot);
//  - `_tx` ones are handed the caller's open transaction (`Tx&`, as given by `with_tx`) and lock
//    nothing. A locking operation cannot be handed a transaction, so calling one inside `with_tx` is
//    a compile error rather than a dead-lock; calling the store itself from inside `with_tx` on the
//    same thread is caught at run time and stops the program with a log line.
//
// Which file holds which part:
//   store_open.cpp  opening, the modes and their fallbacks, the connections' locks
//   meta.cpp        the meta keys, the serverless flag and the salvage record (`recovery`)
//   details.cpp     the served answers held in memory and the job that writes them
//   view.cpp        the table families' views
//   store.h         `with_tx` and `reading`, below the classes
#pragma once
#include "kernel/db.h"
#include "kernel/json.h"
#include "kernel/time_slice.h"
#include "sync/error/error.h"
#include "sync/store/salvage.h"
#include "sync/store/caches.h"
#include "sync/store/conflicts.h"
#include "sync/store/entities.h"
#include "sync/store/queries.h"
#include "sync/store/queue.h"
#include "sync/store/records.h"
#include "sync/store/tx.h"
#include "sync/store/view.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace q7::sync::store {

// Free bytes of the volume that holds a folder, or none when unknown.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

struct OpenOptions {
  // Asked only when an opening failed; empty means the volume's own figure (statvfs).
  FreeSpaceProbe free_space;
  // Run the full quick check as part of the damage test (slower; catches damaged inner pages).
  bool checked = false;
};

// A store keeps the mode it opened in for its whole life.
enum class Mode {
  Normal,     // main and (when it opened) reader connections
  Exclusive,  // disk full: main only, "locking_mode" EXCLUSIVE, so no shared-memory file is needed
  ReadOnly,   // newer schema or no space: one read-only connection; every write fails
};

namespace detail {
// One connection with the mutex that alone serialises work on it.
struct Slot {
  explicit Slot(kernel::db::Connection c) : conn(std::move(c)) {}
  std::mutex mutex;
  kernel::db::Connection conn;
  std::atomic<std::thread::id> holder{};
};
// Lets the store's own query files run a read on the connection a `Reader` chose.
struct ReaderAccess;
struct ServedMarks;
}  // namespace detail

// Exclusive hold on one of a store's connections, released when destroyed.
class ConnLock {
 public:
  ConnLock(const ConnLock&) = delete;
  ConnLock& operator=(const ConnLock&) = delete;
  ~ConnLock();

  kernel::db::Connection& conn() const { return slot_->conn; }
  kernel::db::Connection* operator->() const { return &slot_->conn; }
  kernel::db::Connection& operator*() const { return slot_->conn; }

 private:
  friend class Store;
  explicit ConnLock(detail::Slot& slot);
  detail::Slot* slot_;
  std::unique_lock<std::mutex> lock_;
  // Whoever holds a connection may keep a window's request waiting for it: bulk work does not give
  // way meanwhile, which would only make that wait longer.
  kernel::NoGivingWay holding_;
};

// The read operations of a store, each on a connection of its own choosing: `Store` itself reads on
// the main connection; the `ReadScope` that `Store::reading` hands its callback reads on the reader
// connection (main when the store has none). Which connection a read uses is part of the value, not
// of the calling thread, so a scope handed to a blocking job or a coroutine that hops threads keeps
// reading where it was meant to.
class Reader {
 public:
  // --- The table families -----------------------------------------------------------------------
  // Views that read on this reader's connection (entities.h, caches.h, queue.h, conflicts.h,
  // queries.h).
  EntityReads entities() const;
  CacheReads caches() const;
  QueueReads queue() const;
  ConflictReads conflicts() const;
  QueryReads queries() const;

  // --- Meta -------------------------------------------------------------------------------------
  Result<std::optional<std::string>> meta(std::string_view key) const;
  // The account works without a node: meta "local_only" is exactly "1".
  Result<bool> local_only() const;

 protected:
  explicit Reader(Store& store, bool scoped) : store_(&store), scoped_(scoped) {}

 private:
  friend struct detail::ReaderAccess;
  friend class detail::View;
  // Runs `body(Connection&)` (returning Result<T>) under the chosen connection's lock.
  template <class F>
  auto read_op(F&& body) const -> std::invoke_result_t<F&, kernel::db::Connection&>;

  Store* store_;
  bool scoped_;
};

// A read scope: reads made through it go to the reader connection. Cheap to copy and safe to hand to
// another thread while the store lives.
class ReadScope : public Reader {
 public:
  Store& store() const { return *store_of_; }

 private:
  friend class Store;
  explicit ReadScope(Store& store) : Reader(store, true), store_of_(&store) {}
  Store* store_of_;
};

class Store : public Reader, public std::enable_shared_from_this<Store> {
  struct Key {};

 public:
  // --- Opening ----------------------------------------------------------------------------------

  // Opens (creating folders and file as needed) at the current schema step, with every fallback.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, OpenOptions options = {});
  // Brings an open connection to the current schema step; the store then holds it as main.
  static Result<std::shared_ptr<Store>> init(kernel::db::Connection conn);
  // Opens read-only: never writes, never changes the schema; every write fails.
  static Result<std::shared_ptr<Store>> open_read_only(const std::filesystem::path& path);

  Store(Key, std::unique_ptr<detail::Slot> main, Mode mode);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  Mode mode() const { return mode_; }
  bool read_only() const { return mode_ == Mode::ReadOnly; }
  // The user_version found when the file was opened read-only because it is newer than this program.
  std::optional<std::int64_t> newer_schema() const { return newer_schema_; }
  // Opened read-only for want of space: the room it needed and the room there was when it decided
  // (both 0 when the disk only said it was full); none in every other mode.
  const std::optional<error::DiskFull>& no_space() const { return no_space_; }
  // The record of a salvage that this opening performed or finished.
  const std::optional<salvage::Recovery>& salvage_record() const { return salvage_record_; }
  bool has_reader() const { return reader_ != nullptr; }

  // --- Connections ------------------------------------------------------------------------------

  // Runs `body(Tx&)` in one "BEGIN DEFERRED" ... "COMMIT" on the main connection; `body` returns
  // Result<T>. An error from the body or from COMMIT rolls back and is returned.
  template <class F>
  auto with_tx(F&& body) -> std::invoke_result_t<F&, Tx&>;
  // Runs `body(const ReadScope&)`: reads made through the scope go to the reader connection, from
  // whatever thread they are made (hand the scope to a blocking job by value); nests.
  template <class F>
  decltype(auto) reading(F&& body);

  // --- Recovery ---------------------------------------------------------------------------------

  // The salvage record in meta, unless it is a week old or more.
  std::optional<salvage::Recovery> recovery();

  // --- The table families -----------------------------------------------------------------------
  // Views that also write: their locking operations on the main connection, their `_tx` ones inside
  // the caller's transaction. The read queries are the reader's (`queries()`).
  Entities entities() const;
  Caches caches() const;
  Queue queue() const;
  Conflicts conflicts() const;

  // --- Meta -------------------------------------------------------------------------------------

  Result<void> set_meta(std::string_view key, std::string_view value);
  static Result<bool> local_only_tx(Tx& tx);
  Result<void> set_local_only(bool on);

  // --- Served answers ---------------------------------------------------------------------------
  // Writes the served answers still held in memory now (caches.h), waiting for the main connection;
  // false when they could not be written (they stay held).
  bool write_served_marks();

 private:
  // The steps of `open`: the usual way (with salvage of a damaged file), and the fallbacks.
  static Result<std::shared_ptr<Store>> open_usual(const std::filesystem::path& path, bool checked);
  static Result<std::shared_ptr<Store>> open_salvaged(const std::filesystem::path& path,
                                                      const std::string& reason);
  static Result<std::shared_ptr<Store>> open_fallback(const std::filesystem::path& path,
                                                      const OpenOptions& options, Error cause);
  // Carries over the damaged file a marker names (finishing its move when that was cut off); a null
  // store when there is nothing to carry and the marker is gone.
  static Result<std::shared_ptr<Store>> resume_salvage(const std::filesystem::path& path,
                                                       const salvage::Pending& pending);
  void finish_salvage();
  void open_reader(const std::filesystem::path& path);

  friend class Reader;
  friend class detail::View;
  friend class CacheReads;
  friend class Caches;
  friend class Entities;
  // Tests look at the database through the main connection.
  friend struct StoreTestAccess;

  // The main connection, held until released.
  ConnLock conn() { return lock_main(); }
  ConnLock lock_main();
  // The reader connection for a scoped read when the store has one, main otherwise.
  ConnLock lock_read(bool scoped);
  // A failure as the caller should see it: a write refused by the authorizer of a read-only store is
  // the newer-schema error when a newer program wrote the file, and when space was wanting, the full
  // disk with the figures of the moment the store went read-only.
  Error mend(Error e) const;
  // Runs `body(Connection&)` (returning Result<T>) under the write connection's lock.
  template <class F>
  auto write_op(F&& body) -> std::invoke_result_t<F&, kernel::db::Connection&>;

  std::unique_ptr<detail::Slot> main_;
  std::unique_ptr<detail::Slot> reader_;  // destroyed first, so main's close ends the log
  Mode mode_;
  std::optional<std::int64_t> newer_schema_;
  std::optional<error::DiskFull> no_space_;
  std::optional<salvage::Recovery> salvage_record_;
  // Served answers not yet written, and the job that writes them (details.cpp).
  std::unique_ptr<detail::ServedMarks> served_marks_;
  void queue_served_writer();
  void drain_served_marks();
  // Writes the held served answers inside `tx` and holds them no longer.
  Result<void> served_marks_into_tx(Tx& tx);
};

// --- Templates ------------------------------------------------------------------------------------

template <class F>
auto Store::with_tx(F&& body) -> std::invoke_result_t<F&, Tx&> {
  using R = std::invoke_result_t<F&, Tx&>;
  auto lock = lock_main();
  using Transaction = kernel::db::Transaction;
  auto tx = Transaction::begin(lock.conn(), Transaction::Kind::Deferred);
  if (!tx) return R(std::unexpect, mend(Error::from_db(std::move(tx.error()))));
  Tx handle(*tx);
  R out = body(handle);
  if (!out) {
    (void)tx->rollback();
    return R(std::unexpect, mend(std::move(out.error())));
  }
  if (auto ok = tx->commit(); !ok) return R(std::unexpect, mend(Error::from_db(std::move(ok.error()))));
  return out;
}

template <class F>
decltype(auto) Store::reading(F&& body) {
  const ReadScope scope(*this);
  return std::forward<F>(body)(scope);
}

template <class F>
auto Reader::read_op(F&& body) const -> std::invoke_result_t<F&, kernel::db::Connection&> {
  using R = std::invoke_result_t<F&, kernel::db::Connection&>;
  auto lock = store_->lock_read(scoped_);
  R out = body(lock.conn());
  if (!out) return R(std::unexpect, store_->mend(std::move(out.error())));
  return out;
}

template <class F>
auto Store::write_op(F&& body) -> std::invoke_result_t<F&, kernel::db::Connection&> {
  using R = std::invoke_result_t<F&, kernel::db::Connection&>;
  auto lock = lock_main();
  R out = body(lock.conn());
  if (!out) return R(std::unexpect, mend(std::move(out.error())));
  return out;
}

}  // namespace q7::sync::store
