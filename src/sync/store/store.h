// One account's local database `sync.db`: the local copy of the node's entities, cached details and
// served answers, downloaded contents, the queue of unsent operations, conflict rows, per-workspace
// roles, the id map and the `meta` keys.
//
// A `Store` has a main connection and, in normal mode, a second connection for reads made through
// the `ReadScope` that `Store::reading` hands out; each sits behind its own mutex, held for a whole operation. Opening never leaves
// the caller without an answer while any way is left: a damaged file is moved aside and salvaged, a
// file written by a newer program opens read-only, a full disk leads to an exclusive-lock or a
// read-only opening.
//
// Operations come in two kinds:
//  - locking ones take a connection themselves (reads: the reader through a `ReadScope`, else main;
//    writes: always main, so one writer per file never meets a busy snapshot);
//  - `_tx` ones are handed the caller's open transaction (`Tx&`, as given by `with_tx`) and lock
//    nothing. A locking operation cannot be handed a transaction, so calling one
//    inside `with_tx` is a compile error rather than a dead-lock; calling the store itself from inside
//    `with_tx` on the same thread is caught at run time and stops the program with a log line.
#pragma once
#include "kernel/db.h"
#include "kernel/json.h"
#include "sync/store/conflicts.h"
#include "sync/error/error.h"
#include "sync/store/queue_types.h"
#include "sync/store/bitaya.h"
#include "sync/store/records.h"
#include "sync/store/tx.h"
#include "sync/store/type_id.h"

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

// One row of `contents`.
struct ContentRow {
  std::string attachment_id;
  std::optional<std::string> version_key;
  std::optional<std::string> blob;
  std::optional<std::int64_t> size;
  bool local = false;
  friend bool operator==(const ContentRow&, const ContentRow&) = default;
};

// A stored file of a live direct child.
struct ChildBlob {
  std::string attachment_id;
  std::string blob;
  friend bool operator==(const ChildBlob&, const ChildBlob&) = default;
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
};

// An entity whose stored detail is missing or belongs to another version.
struct StaleDetail {
  std::string id;
  std::optional<std::int64_t> version;
  friend bool operator==(const StaleDetail&, const StaleDetail&) = default;
};

// A live task with the node's full answer cached for it (none when absent or not JSON).
struct TaskRow {
  Entity entity;
  std::optional<Json> detail;
};

// The read operations of a store, each on a connection of its own choosing: `Store` itself reads on
// the main connection; the `ReadScope` that `Store::reading` hands its callback reads on the reader
// connection (main when the store has none). Which connection a read uses is part of the value, not
// of the calling thread, so a scope handed to a blocking job or a coroutine that hops threads keeps
// reading where it was meant to.
class Reader {
 public:

  // --- Entities and the id map ------------------------------------------------------------------
  // By type and id (a "local-" id is resolved first); deleted rows are returned too.
  Result<std::optional<Entity>> entity(std::string_view entity_type, std::string_view id) const;
  // Live entities of a type, in one workspace or across all, ordered by name.
  Result<std::vector<Entity>> list(std::string_view entity_type,
                                   std::optional<std::string_view> workspace_id) const;
  // Live entities of a type under one parent (none: the top level), ordered by name.
  Result<std::vector<Entity>> children(std::string_view entity_type,
                                       std::optional<std::string_view> parent_id) const;
  // Live children of any type but access rows and comments; attachments only when asked.
  Result<std::vector<Entity>> children_any(std::string_view parent_id, bool include_attachments) const;
  // Deleted entities whose parent is live or absent: directly in the container, or anywhere in it
  // when the container is a workspace.
  Result<std::vector<Entity>> trash_tops(std::string_view container_id, std::string_view container_type) const;
  // The entity has an open conflict of kind access_lost.
  Result<bool> access_lost(std::string_view entity_id) const;
  // Stored files of the live direct children of a parent.
  Result<std::vector<ChildBlob>> child_blobs(std::string_view parent_id) const;
  // Some entity of any type has the id (deleted ones too).
  Result<bool> entity_stored(std::string_view id) const;
  // The workspace an entity belongs to: itself when a WORKSPACE, else the first workspace id found
  // walking up its parents (a row that is not a ROLE wins among types sharing an id); none when the
  // walk ends without one.
  Result<std::optional<std::string>> workspace_of(std::string_view entity_id) const;
  // The node's id for a "local-" id that the node has replaced; every other id unchanged.
  Result<std::string> resolve_id(std::string_view id) const;

  // --- Contents ---------------------------------------------------------------------------------
  Result<std::optional<ContentRow>> content(std::string_view attachment_id) const;
  // The node contents held as files (not local ones), in no particular order.
  Result<std::vector<ContentRow>> downloaded_contents() const;
  Result<std::int64_t> file_copies() const;
  // Live entities of a type whose node content is not stored for their current version.
  Result<std::vector<Entity>> without_fresh_content(std::string_view entity_type) const;
  // Every blob hash still referenced by contents, unsent operations or conflict rows.
  Result<std::unordered_set<std::string>> live_blobs() const;
  Result<std::vector<std::string>> wanted_contents() const;
  Result<bool> content_gone(std::string_view attachment_id, std::optional<std::string_view> version) const;
  // A refusal of the same version less than 30 minutes ago.
  Result<bool> content_denied_at(std::string_view attachment_id, std::optional<std::string_view> version,
                                 std::int64_t now_unix_secs) const;

  // --- Roles ------------------------------------------------------------------------------------
  Result<std::optional<std::string>> role(std::string_view workspace_id) const;
  Result<std::vector<std::string>> scoped_role_ids() const;
  // The role found by walking up from an entity (or workspace) id, else the fallback workspace's.
  Result<std::optional<std::string>> role_for(std::string_view id,
                                              std::optional<std::string_view> fallback_ws) const;

  // --- Queue processing -------------------------------------------------------------------------
  Result<std::optional<Op>> op(std::int64_t seq) const;
  // Every operation that is not done, in queue order; with states given, only those states.
  Result<std::vector<Op>> ops(const std::vector<OpState>& states = {}) const;
  // An operation of the entity id (any type) is pending, inflight or in conflict.
  Result<bool> queued(std::string_view entity_id) const;
  // The same, failed operations included.
  Result<bool> has_unsent(std::string_view entity_id) const;
  Result<OpCounts> counts() const;
  // The earliest next try time of a pending operation.
  Result<std::optional<std::int64_t>> earliest_retry() const;
  // Pending operations that may go now: due, the oldest unsent of their entity, and not waiting for
  // an unsent creation of an entity they refer to; at most `limit`, in queue order.
  Result<std::vector<Op>> ready_ops(std::int64_t now, std::size_t limit) const;

  // --- Conflict rows ----------------------------------------------------------------------------
  // Open conflicts in id order; resolved ones too when `all`.
  Result<std::vector<Conflict>> conflicts(bool all) const;

  // --- Details, served answers and legacy temp rows ---------------------------------------------
  // Text that is not JSON reads as none.
  Result<std::optional<Json>> detail(std::string_view entity_type, std::string_view id) const;
  // Live, unchanged entities without unsent work whose detail is missing or of another version.
  Result<std::vector<StaleDetail>> stale_details(std::string_view entity_type, std::int64_t limit) const;
  // The object last served to this window, without the own-write marker; none for other JSON.
  Result<std::optional<Json>> served(std::optional<std::string_view> window, std::string_view entity_type,
                                     std::string_view entity_id) const;
  // The stored answer carries the own-write marker.
  Result<bool> served_own(std::optional<std::string_view> window, std::string_view entity_type,
                          std::string_view entity_id) const;

  // --- Task list --------------------------------------------------------------------------------
  // Every live PROJECTTASK in `list`'s order, each with its cached detail, from one query.
  Result<std::vector<TaskRow>> task_rows() const;
  // The texts of every cached detail of one (pseudo) type, such as all parents' answers of a by-parent
  // dictionary, in no particular order.
  Result<std::vector<std::string>> detail_texts(std::string_view entity_type) const;
  // The live (not deleted) entity with this id, of any type; none when there is none.
  Result<std::optional<Entity>> live_any(std::string_view id) const;

  // --- Local search -----------------------------------------------------------------------------
  // Live entities whose lower-case name contains the query (trimmed, lower-cased): exact names first,
  // then names that begin with it, then shorter names; only `types` when not empty; at most `limit`.
  Result<std::vector<Entity>> search(std::string_view query, const std::vector<std::string>& types,
                                     std::int64_t limit) const;
  // The search route's candidates for its key word (lower case): live entities whose lower-case name
  // or lower-cased "key" contains it, system folders left out, newest change first, at most 500.
  Result<std::vector<TypeId>> search_candidates(std::string_view key) const;

  // --- Meta -------------------------------------------------------------------------------------
  Result<std::optional<std::string>> meta(std::string_view key) const;
  // The account works without a node: meta "local_only" is exactly "1".
  Result<bool> local_only() const;

 protected:
  explicit Reader(Store& store, bool scoped) : store_(&store), scoped_(scoped) {}

 private:
  friend struct detail::ReaderAccess;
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

class Store : public Reader {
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
  // The record of a salvage that this opening performed or finished.
  const std::optional<bitaya::Recovery>& salvage_record() const { return salvage_record_; }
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
  std::optional<bitaya::Recovery> recovery();

  // --- Entities and the id map ------------------------------------------------------------------

  Result<std::optional<Entity>> entity_tx(Tx& tx, std::string_view entity_type, std::string_view id) const;
  // Writes the node's copy (also as `server_data`) unless the stored version is newer; clears
  // `local_dirty` when it writes.
  Result<void> put_remote_entity_tx(Tx& tx, const Entity& entity) const;
  Result<void> put_remote_entity_tx(Tx& tx, const EntityText& entity) const;
  // Shallow merge of `patch` into the node's last known copy; nothing when there is none.
  Result<void> merge_server_data(std::string_view entity_type, std::string_view id, const Json& patch);
  // Fills missing workspace ids from the parent chain; returns the rows changed.
  Result<std::int64_t> fill_workspaces_tx(Tx& tx) const;
  // Deletes the root and its descendants that hold no local edits, with their caches.
  Result<std::int64_t> purge_subtree_tx(Tx& tx, std::string_view root_id) const;
  // Deletes a workspace's entities that hold no local edits, with their caches.
  Result<std::int64_t> purge_workspace_tx(Tx& tx, std::string_view workspace_id) const;

  // --- Contents ---------------------------------------------------------------------------------

  Result<void> put_content_tx(Tx& tx, std::string_view attachment_id,
                           std::optional<std::string_view> version_key, std::string_view blob,
                           std::int64_t size, bool local) const;
  Result<void> touch_content(std::string_view attachment_id);

  Result<void> want_content(std::string_view attachment_id);
  Result<void> unwant_content(std::string_view attachment_id);
  Result<void> mark_content_gone(std::string_view attachment_id, std::optional<std::string_view> version);
  Result<void> mark_content_denied_at(std::string_view attachment_id, std::optional<std::string_view> version,
                                      std::int64_t unix_secs);

  // --- Roles ------------------------------------------------------------------------------------

  Result<void> set_role_tx(Tx& tx, std::string_view workspace_id, std::string_view role) const;
  Result<void> drop_role_tx(Tx& tx, std::string_view workspace_id) const;

  // --- Queue writes -----------------------------------------------------------------------------

  // Records one local change of an entity together with its operation in one transaction: a new
  // pending operation, a fold into an unsent one, the cancellation of a creation the node never saw,
  // or a done row on a serverless account. Inside a transaction already held: enqueue_tx
  // (sync/store/queue.h).
  Result<Enqueued> enqueue(Change change);
  // "SELECT * FROM ops WHERE op_id=?1" on a connection the caller holds; none without a row.
  static Result<std::optional<Op>> op_by_id_tx(Tx& tx, std::string_view op_id);

  // --- Queue processing -------------------------------------------------------------------------

  // Pending -> inflight (attempts + 1); returns the row as it was before, none when not pending.
  Result<std::optional<Op>> claim(std::int64_t seq);
  Result<void> mark_done(std::int64_t seq, std::optional<std::string_view> server_id,
                         std::optional<std::int64_t> version, const std::optional<Json>& entity);
  Result<void> mark_done_sent(std::int64_t seq, std::optional<std::string_view> server_id,
                              std::optional<std::int64_t> version, const std::optional<Json>& entity,
                              const std::optional<Json>& sent);
  // All in one transaction, in list order; the first failure rolls back the whole list.
  Result<void> mark_done_many(const std::vector<DoneOp>& done);
  Result<void> mark_retry(std::int64_t seq, std::string_view last_error, std::int64_t next_try_at);
  Result<void> mark_failed(std::int64_t seq, std::string_view last_error);
  // Failed -> pending with a new op id; every failed operation without a seq. Returns rows changed.
  Result<std::int64_t> retry_failed(std::optional<std::int64_t> seq);
  // Deletes done operations queued more than `age_ms` ago; returns rows deleted.
  Result<std::int64_t> prune_done(std::int64_t age_ms);
  Result<void> save_transfer(std::int64_t seq, std::string_view state);
  // A new random op id for the operation.
  Result<void> rekey_op(std::int64_t seq);
  // Settles one operation as done inside the caller's transaction.
  Result<void> mark_done_tx(Tx& tx, std::int64_t seq, std::optional<std::string_view> server_id,
                            std::optional<std::int64_t> version, const std::optional<Json>& entity,
                            const std::optional<Json>& sent) const;
  // Replaces a created entity's local id by the node's id everywhere it is referenced.
  Result<void> adopt_server_id_tx(Tx& tx, std::string_view entity_type, std::string_view local_id,
                               std::string_view server_id) const;

  // --- Conflict rows ----------------------------------------------------------------------------

  // Parks `op` in state conflict with a new open conflict row (local side: the entity row's data and
  // the operation's blob, else that of a later unsent CONTENT of the entity); while the operation
  // already has an open conflict, only the server-side values given replace the stored ones.
  // Returns the conflict id.
  Result<std::int64_t> record_conflict(const Op& op, std::optional<std::int64_t> server_version,
                                       const std::optional<Json>& server_data,
                                       std::optional<std::string_view> server_blob, ConflictKind kind);
  // Deletes conflicts resolved more than 30 days ago; returns the rows deleted.
  Result<std::int64_t> prune_conflicts();
  // Closes an open conflict as "Reopened" and sends its operation (when still in conflict) back to
  // the queue; nothing for an unknown or resolved id.
  Result<void> reopen_conflict(std::int64_t id);
  // Gives up failed operations (all, or the one `seq`): every pending and failed operation of their
  // entities is done, and the entity goes back to the node's copy unless another of its operations is
  // on its way or in conflict. Returns how many failed operations were listed.
  Result<std::int64_t> discard_failed(std::optional<std::int64_t> seq);
  // Applies a chosen resolution to the queue and the entity and closes the conflict, all in one
  // transaction. NotFound "конфликт {id}" for an unknown id, BadRequest for a choice the kind does
  // not offer; an already resolved conflict gives an empty result.
  Result<Resolved> resolve_conflict_ex(std::int64_t id, Resolution resolution);

  // --- Details, served answers and legacy temp rows ---------------------------------------------

  // Served answers are kept per interface window: `window` is the calling request's window id
  // (`RequestCtx::window`), none outside any window. Windows never see each other's answers.

  using StaleDetail = store::StaleDetail;

  Result<void> put_detail(std::string_view entity_type, std::string_view id,
                          std::optional<std::int64_t> version, const Json& value);
  Result<void> put_detail_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                             std::optional<std::int64_t> version, const Json& value) const;
  // Inserts only when no row exists; true when it inserted.
  Result<bool> put_detail_absent_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                    std::optional<std::int64_t> version, const Json& value) const;
  // The two above for a value already serialized as `kernel::json::dump` writes it.
  Result<void> put_detail_text_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                  std::optional<std::int64_t> version, std::string_view json_text) const;
  Result<bool> put_detail_absent_text_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                         std::optional<std::int64_t> version, std::string_view json_text) const;
  // Compare-and-set: writes only when the stored text is byte for byte `expected` (none: no row) and
  // the entity has no unsent operation; true when it wrote.
  Result<bool> put_detail_if(std::string_view entity_type, std::string_view id,
                             std::optional<std::string_view> expected, std::optional<std::int64_t> version,
                             const Json& value);
  Result<void> drop_detail(std::string_view entity_type, std::string_view id);

  // The entity id, U+001F and the window id; the entity id alone outside any window.
  static std::string served_key(std::string_view entity_id, std::optional<std::string_view> window);
  Result<void> put_served(std::optional<std::string_view> window, std::string_view entity_type,
                          std::string_view entity_id, const Json& value);
  // Merges `patch` into the served answer and marks it as the user's own write; nothing when this
  // window was served nothing.
  Result<void> put_served_own(std::optional<std::string_view> window, std::string_view entity_type,
                              std::string_view entity_id, const Json& patch);
  Result<void> drop_served(std::optional<std::string_view> window, std::string_view entity_type,
                           std::string_view entity_id);

  // Takes over an entity from the earlier product, remembered until a full snapshot confirms it;
  // false (nothing written) when any entity already has the id.
  Result<bool> put_legacy_temp_tx(Tx& tx, const Entity& entity) const;
  Result<bool> put_legacy_temp_tx(Tx& tx, const EntityText& entity) const;
  // After a full snapshot: deletes the taken-over entities nothing has written since (keeping
  // ancestors of local work), with their details and node contents; empties the list. Returns the
  // entity rows deleted.
  Result<std::int64_t> drop_legacy_temp_tx(Tx& tx) const;
  // Some entity, of any type, has the id.
  Result<bool> entity_exists_tx(Tx& tx, std::string_view id) const;
  // The smallest base version among the entity's unsent operations that carry a device and a base
  // version; none when there is no such operation.
  Result<std::optional<std::int64_t>> unsent_base_version_tx(Tx& tx, std::string_view entity_id) const;
  // The version of an entity taken over earlier with this id and not written since (the inner value
  // may be none); none when there is no such entity.
  Result<std::optional<std::optional<std::int64_t>>> legacy_temp_version_tx(Tx& tx, std::string_view id) const;

  // --- Local search -----------------------------------------------------------------------------


  // --- Meta -------------------------------------------------------------------------------------

  Result<void> set_meta(std::string_view key, std::string_view value);
  static Result<bool> local_only_tx(Tx& tx);
  Result<void> set_local_only(bool on);

 private:
  // The steps of `open`: the usual way (with salvage of a damaged file), and the fallbacks.
  static Result<std::shared_ptr<Store>> open_usual(const std::filesystem::path& path, bool checked);
  static Result<std::shared_ptr<Store>> open_salvaged(const std::filesystem::path& path,
                                                      const std::string& reason);
  static Result<std::shared_ptr<Store>> open_fallback(const std::filesystem::path& path,
                                                      const OpenOptions& options, Error cause);
  void finish_salvage();
  void open_reader(const std::filesystem::path& path);

  friend class Reader;
  // Tests look at the database through the main connection.
  friend struct StoreTestAccess;

  // The main connection, held until released.
  ConnLock conn() { return lock_main(); }
  ConnLock lock_main();
  // The reader connection for a scoped read when the store has one, main otherwise.
  ConnLock lock_read(bool scoped);
  // The node's id for a replaced "local-" id, on a connection already held.
  static Result<std::string> resolve_id_on(kernel::db::Connection& conn, std::string_view id);
  // A failure as the caller should see it: on a store opened read-only for a newer schema, a write
  // refused by the authorizer is the newer-schema error, not a full disk.
  Error mend(Error e) const;
  // Runs `body(Connection&)` (returning Result<T>) under the write connection's lock.
  template <class F>
  auto write_op(F&& body) -> std::invoke_result_t<F&, kernel::db::Connection&>;

  std::unique_ptr<detail::Slot> main_;
  std::unique_ptr<detail::Slot> reader_;  // destroyed first, so main's close ends the log
  Mode mode_;
  std::optional<std::int64_t> newer_schema_;
  std::optional<bitaya::Recovery> salvage_record_;
};

// Walks up the parent chain from `id` to the nearest `perms` row (at most 64 steps), else the
// fallback workspace's row.
Result<std::optional<std::string>> role_chain_tx(Tx& tx, std::string_view id,
                                                 std::optional<std::string_view> fallback_ws);

// Deletes the details, the served answers and the non-local contents of the ids that `select_ids`
// (a constant SELECT with one parameter ?1) selects.
Result<void> purge_caches_in_tx(Tx& tx, std::string_view select_ids, std::string_view param);

// The local access rows (roles and permissions) created under an entity the node never saw: the
// untried CREATE operations of local ROLE and PERMISSION rows under `parent_id`, those rows when
// nothing of theirs is left to send, and the `perms` row keyed by `parent_id`. The first failing
// statement's error is returned.
Result<void> purge_access_rows_tx(Tx& tx, std::string_view parent_id);

// Some operation of the entity id (any type) is pending, inflight, in conflict or failed.
Result<bool> unsent_in_tx(Tx& tx, std::string_view entity_id);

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
