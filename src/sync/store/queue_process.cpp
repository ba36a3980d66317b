// Queue processing: which operations may go to the node now, claiming one for sending, settling it
// (done, retry later, failed), handing claimed ones back, pruning done rows, and the reads that list,
// count and test queued operations.
//
// Settling a creation adopts the node's id for the entity: every reference to the local id, in rows
// and inside stored JSON, takes the node's id. Stored JSON is scanned for the quoted local id; a batch
// settled together scans the entities once for all its ids instead of once per id, which gives the
// same rows as one scan per id in order (see `Deferred`).
#include "kernel/json.h"
#include "kernel/optional_view.h"
#include "kernel/text.h"
#include "sync/store/reader_access.h"
#include "sync/store/conflicts.h"
#include "sync/store/id_rewrite.h"
#include "sync/store/limits.h"
#include "sync/store/queue.h"
#include "sync/store/sql.h"
#include "sync/store/sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace q7::sync::store {

namespace db = kernel::db;
namespace json = kernel::json;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

// --- Statements -----------------------------------------------------------------------------------

constexpr std::string_view kSelectNotDone = "SELECT * FROM ops WHERE state<>'done' ORDER BY seq";
// Read only when a caller of `ops` names the done state; otherwise `kSelectNotDone` spares it the
// done rows, which stay in the table until they are pruned.
constexpr std::string_view kSelectAll = "SELECT * FROM ops ORDER BY seq";
constexpr std::string_view kSelectQueued =
    "SELECT EXISTS(SELECT 1 FROM ops WHERE entity_id=?1 AND state IN ('pending','inflight','conflict'))";
// Matches on the entity id alone, whatever the type, unlike `kStillUnsent` below, which asks for
// type and id together.
constexpr std::string_view kSelectUnsentIn =
    "SELECT EXISTS(SELECT 1 FROM ops WHERE entity_id=?1 AND state IN "
    Q7_SYNC_UNSENT_STATES ")";
// Two ranges of the state index around 'done' (the same rows as state<>'done'): the done rows are never
// stepped over.
constexpr std::string_view kSelectCounts =
    "SELECT state, count(*) FROM ops WHERE state<'done' GROUP BY state UNION ALL "
    "SELECT state, count(*) FROM ops WHERE state>'done' GROUP BY state";
// An aggregate without GROUP BY gives one row even when nothing is pending; its NULL then reads as
// none.
constexpr std::string_view kSelectEarliest = "SELECT min(next_try_at) FROM ops WHERE state='pending'";
// An earlier unsent operation of the same entity holds back the later ones whatever its state:
// with 5 failed and 8 pending for one entity, 8 is not ready until 5 is settled. There is no LIMIT
// here because `ready_on` drops further rows after reading them and has to count only those it
// keeps.
constexpr std::string_view kSelectReady =
    "SELECT * FROM ops o WHERE o.state='pending' AND o.next_try_at<=?1 AND NOT EXISTS (SELECT 1 FROM ops b "
    "WHERE b.entity_type=o.entity_type AND b.entity_id=o.entity_id AND b.seq<o.seq AND b.state IN "
    Q7_SYNC_UNSENT_STATES ") ORDER BY o.seq";
// Gives one row in every case, NULL when no such creation is unsent, so the lookup in `ready_on`
// reads an optional value and not an optional row.
constexpr std::string_view kSelectUnsentCreate =
    "SELECT min(seq) FROM ops WHERE entity_id=?1 AND operation=?2 AND state IN "
    Q7_SYNC_UNSENT_STATES;
constexpr std::string_view kSelectPending = "SELECT * FROM ops WHERE seq=?1 AND state='pending'";
constexpr std::string_view kSelectOpData = "SELECT data FROM ops WHERE seq=?1";
// Tests no state itself: its callers first read the row with `kSelectPending` in the same
// transaction, and skip it when that finds nothing.
constexpr std::string_view kClaim = "UPDATE ops SET state='inflight', attempts=attempts+1 WHERE seq=?1";
// Leaves `attempts` as the claim raised it, so an operation put back this way no longer counts as
// never tried and `kRebase` passes it over.
constexpr std::string_view kRetry =
    "UPDATE ops SET state='pending', last_error=?2, next_try_at=?3 WHERE seq=?1";
// The row keeps its data and its place in the queue. A failed operation still counts as unsent, so
// it goes on holding back later operations of its entity.
constexpr std::string_view kFail = "UPDATE ops SET state='failed', last_error=?2 WHERE seq=?1";
// A NULL ?1 selects every failed row, otherwise just the one with that seq. The random id is
// computed per row, so operations retried together still get different op ids. With attempts back
// at 0 they count as never tried again.
constexpr std::string_view kRetryFailed =
    "UPDATE ops SET state='pending', attempts=0, next_try_at=0, last_error=NULL, "
    "op_id=lower(hex(randomblob(16))) WHERE state='failed' AND (?1 IS NULL OR seq=?1)";
constexpr std::string_view kSaveTransfer = "UPDATE ops SET transfer=?2 WHERE seq=?1";
constexpr std::string_view kRekey = "UPDATE ops SET op_id=?2 WHERE seq=?1";

// The state test is what leaves settled rows alone. `attempts` keeps the increase made by the
// claim, so a released operation does not become an untried one.
constexpr std::string_view kReleaseInflight =
    "UPDATE ops SET state='pending', next_try_at=0 WHERE seq=?1 AND state='inflight'";
// The row stays in the table as done, and is deleted later by pruning. The saved transfer state
// goes at once, since nothing is left to resume.
constexpr std::string_view kMarkDone =
    "UPDATE ops SET state='done', last_error=NULL, transfer=NULL WHERE seq=?1";
constexpr std::string_view kStillUnsent =
    "SELECT 1 FROM ops WHERE entity_type=?1 AND entity_id=?2 AND state IN "
    Q7_SYNC_UNSENT_STATES " LIMIT 1";
constexpr std::string_view kSetVersion = "UPDATE entities SET version=?3 WHERE entity_type=?1 AND id=?2";
// Only moves forward: with 7 stored, an answer naming 5 changes nothing and one naming 9 is taken.
// A row without a version takes any.
constexpr std::string_view kRaiseVersion =
    "UPDATE entities SET version=?3 WHERE entity_type=?1 AND id=?2 AND (version IS NULL OR version<?3)";
constexpr std::string_view kSettleContent =
    "UPDATE contents SET local=?2, version_key=coalesce(?3, version_key) WHERE attachment_id=?1";
constexpr std::string_view kSetDirty = "UPDATE entities SET local_dirty=?3 WHERE entity_type=?1 AND id=?2";
// A NULL for ?3 or ?4 keeps the stored column, so an answer without a version leaves a stored 12
// at 12. The dirty mark is written in either case.
constexpr std::string_view kSettleRow =
    "UPDATE entities SET server_data=coalesce(?3, server_data), version=coalesce(?4, version), "
    "local_dirty=?5 "
    "WHERE entity_type=?1 AND id=?2";
// Limited to pending rows with no attempts: an operation that was claimed before keeps the base
// version it already had.
constexpr std::string_view kRebase =
    "UPDATE ops SET base_version=?3 WHERE entity_type=?1 AND entity_id=?2 AND state='pending' AND attempts=0";
constexpr std::string_view kContentPushed = "content_pushed:{}";

constexpr std::string_view kPutIdMap = "INSERT OR REPLACE INTO idmap(local_id,server_id) VALUES(?1,?2)";
constexpr std::string_view kHasEntity = "SELECT 1 FROM entities WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kRenameEntity = "UPDATE entities SET id=?3 WHERE entity_type=?1 AND id=?2";
// No type is tested, so children of every type follow the renamed parent.
constexpr std::string_view kRenameParent = "UPDATE entities SET parent_id=?2 WHERE parent_id=?1";
// Takes every state, done rows and the operation being settled included. `settle` relies on this
// when it asks for unsent operations under the new id.
constexpr std::string_view kRenameOpEntity = "UPDATE ops SET entity_id=?2 WHERE entity_id=?1";
constexpr std::string_view kRenameContent = "UPDATE contents SET attachment_id=?2 WHERE attachment_id=?1";
constexpr std::string_view kRenameConflict = "UPDATE conflicts SET entity_id=?2 WHERE entity_id=?1";
// Failed operations are rewritten too: once retried they must reach the node with its own ids.
constexpr std::string_view kScanOps =
    "SELECT seq, data FROM ops WHERE state IN ('pending','conflict','failed') AND instr(data, ?1)>0";
// Finds candidates cheaply inside the database. The id is searched with its quotes, so looking for
// "ab" does not hit a row that only holds "abc".
constexpr std::string_view kScanEntities =
    "SELECT entity_type, id, data FROM entities WHERE instr(data, ?1)>0";
constexpr std::string_view kScanAllEntities = "SELECT entity_type, id, data FROM entities";

// --- Small steps ----------------------------------------------------------------------------------

using detail::any_row;
using detail::one;
using detail::run;
using detail::run_void;

// Settling a batch runs the same few statements for every operation: they come from the connection's
// statement cache instead of being prepared again for each one.
template <class... A>
Result<void> run_cached(db::Connection& conn, std::string_view sql, const A&... args) {
  return lift_changed(conn.execute(sql, args...));
}

// The statement must select an integer in its first column, as `SELECT 1` does; the value itself
// is ignored and only the presence of a row counts.
template <class... A>
Result<bool> any_row_cached(db::Connection& conn, std::string_view sql, const A&... args) {
  auto found = lift_optional(conn.query_one<std::int64_t>(sql, args...));
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

// --- Adopting the node's id -----------------------------------------------------------------------

using RowKey = std::pair<std::string, std::string>;

// The entity rewrites of a batch, made in one scan at its end. One scan applies the replacements in
// the order the batch adopted them; a row whose data was replaced by the node's copy in the middle of
// the batch takes only the replacements adopted after that, as it would have with one scan per id.
struct Deferred {
  // Replacements in the order of adoption. The size at any moment is therefore the index the next
  // replacement will get, which is what `fresh_from` stores.
  IdRewrite rewrite;
  // Entity row -> the first replacement that applies to it.
  std::map<RowKey, std::size_t> fresh_from;

  // Called when the node's copy replaces a row's data. With two ids adopted so far the row is
  // marked 2, so replacements 0 and 1 skip it and the third id adopted, index 2, is the first to
  // apply.
  void written(std::string_view type, std::string_view id) { fresh_from[RowKey(type, id)] = rewrite.size(); }
  // Keeps the mark with its row when the row's id changes, because the final scan looks rows up by
  // the id they have then. Without a new id the row was deleted and its mark goes too.
  void renamed(std::string_view type, std::string_view from, std::optional<std::string_view> to) {
    auto it = fresh_from.find(RowKey(type, from));
    // A row without a mark needs none under its new id either: `start_for` answers 0 for it, so
    // all replacements apply.
    if (it == fresh_from.end()) return;
    const std::size_t index = it->second;
    fresh_from.erase(it);
    if (to) fresh_from[RowKey(type, *to)] = index;
  }
  std::size_t start_for(std::string_view type, std::string_view id) const {
    // Saves building a key of two strings for each candidate row when the batch replaced no data.
    if (fresh_from.empty()) return 0;
    auto it = fresh_from.find(RowKey(type, id));
    return it == fresh_from.end() ? 0 : it->second;
  }
};

// A changed row waiting to be written. Changes are collected first and written after the reading
// is over, so the table is not updated under a running scan.
struct EntityRewrite {
  std::string type;
  std::string id;
  std::string data;
};

Result<void> write_entity_rewrites(db::Connection& conn, const std::vector<EntityRewrite>& rows) {
  for (const auto& r : rows) {
    if (auto ok = run_void(conn, detail::kSetDataOnly, r.type, r.id, r.data); !ok) return ok;
  }
  return {};
}

// `one_id` holds the one replacement of `local`.
Result<void> rewrite_ops_data(db::Connection& conn, std::string_view local, const IdRewrite& one_id) {
  auto st = conn.prepare(kScanOps);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  // All matching rows are read into memory before the first update, so the updates cannot disturb
  // the scan that finds them.
  auto rows = lift(st->query_all(id_scan_op_row, IdRewrite::quoted(local)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& r : *rows) {
    // `apply` gives no value when nothing in the data was replaced; such a row is not written.
    if (auto next = one_id.apply(r.data)) {
      if (auto ok = run_void(conn, detail::kSetOpData, r.seq, *next); !ok) return ok;
    }
  }
  return {};
}

// The scan for a single id, used when the adoption is not part of a batch. It filters in the
// database, where `rewrite_entities_once` reads the whole table once and filters in memory.
Result<void> rewrite_entities_data(db::Connection& conn, std::string_view local,
                                   const IdRewrite& one_id) {
  auto st = conn.prepare(kScanEntities);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto rows = lift(st->query_all(id_scan_entity_row, IdRewrite::quoted(local)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<EntityRewrite> changed;
  for (auto& r : *rows) {
    if (auto next = one_id.apply(r.data))
      changed.push_back({std::move(r.entity_type), std::move(r.id), *next});
  }
  return write_entity_rewrites(conn, changed);
}

// The one scan of a batch: rows are tested in memory for any of the quoted local ids, which is what
// the per-id scan's instr() finds, so both change the same rows.
Result<void> rewrite_entities_once(db::Connection& conn, const Deferred& deferred) {
  // A batch that adopted no id, such as one of updates only, must not pay for reading the whole
  // table.
  if (deferred.rewrite.empty()) return {};
  std::vector<EntityRewrite> changed;
  auto st = conn.prepare(kScanAllEntities);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto scanned = st->for_each([&](const db::Row& row) -> db::Result<void> {
    // Column 2 is the data. NULL and numbers cannot hold a quoted id, so those rows are passed
    // over before any bytes are looked at.
    const auto kind = row.column_type(2);
    if (kind == db::ColumnType::Null || kind == db::ColumnType::Integer || kind == db::ColumnType::Float)
      return {};
    if (kind != db::ColumnType::Text) {
      // A blob holding a quoted id fails as the per-id scan's row reader does.
      auto bytes = row.bytes(2);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (!deferred.rewrite.may_touch(*bytes)) return {};
      auto scan = id_scan_entity_row(row);
      if (!scan) return std::unexpected(std::move(scan.error()));
      return {};
    }
    // The text is tested in place first; `id_scan_entity_row` reads the full row only for those
    // that may hold one of the ids.
    auto data = row.get<std::string_view>(2);
    if (!data) return std::unexpected(std::move(data.error()));
    if (!deferred.rewrite.may_touch(*data)) return {};
    auto scan = id_scan_entity_row(row);
    if (!scan) return std::unexpected(std::move(scan.error()));
    // Has to be worked out before the type and id are moved into `changed` below.
    const std::size_t from = deferred.start_for(scan->entity_type, scan->id);
    if (auto next = deferred.rewrite.apply(scan->data, from))
      changed.push_back({std::move(scan->entity_type), std::move(scan->id), std::move(*next)});
    return {};
  });
  if (!scanned) return std::unexpected(Error::from_db(std::move(scanned.error())));
  // Reached once the scan has ended, so no row is written while the table is still being stepped
  // through.
  return write_entity_rewrites(conn, changed);
}

// Moves everything stored under `local` to `server`: the id map, the entity row, then the parent,
// operation, content and conflict columns, then the ids inside JSON. With `deferred` the scan of
// entity JSON is left to the caller, who must run `rewrite_entities_once` before the transaction
// ends; with a null pointer it is done here.
Result<void> adopt(db::Connection& conn, std::string_view type, std::string_view local,
                   std::string_view server, Deferred* deferred) {
  // A creation answered with the id it was sent under has nothing to rename, and mapping an id to
  // itself would be of no use.
  if (local == server) return {};
  if (auto ok = run_void(conn, kPutIdMap, local, server); !ok) return ok;
  // Asked before the rename, because two rows of one type cannot both end up as the entity with
  // the node's id.
  auto stored = any_row(conn, kHasEntity, type, server);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    // The node's copy came first (through the change feed): the local row has served its purpose.
    if (auto ok = run_void(conn, detail::kDeleteEntity, type, local); !ok) return ok;
    if (deferred) deferred->renamed(type, local, std::nullopt);
  } else {
    if (auto ok = run_void(conn, kRenameEntity, type, local, server); !ok) return ok;
    if (deferred) deferred->renamed(type, local, server);
  }
  if (auto ok = run_void(conn, kRenameParent, local, server); !ok) return ok;
  if (auto ok = run_void(conn, kRenameOpEntity, local, server); !ok) return ok;
  if (auto ok = run_void(conn, kRenameContent, local, server); !ok) return ok;
  if (auto ok = run_void(conn, kRenameConflict, local, server); !ok) return ok;
  IdRewrite one_id;
  one_id.add(std::string(local), std::string(server));
  // Operation data is rewritten at once in both modes. Only the scan over the entities is worth
  // putting off to the end of a batch.
  if (auto ok = rewrite_ops_data(conn, local, one_id); !ok) return ok;
  if (deferred) {
    deferred->rewrite.add(std::string(local), std::string(server));
    return {};
  }
  return rewrite_entities_data(conn, local, one_id);
}

// --- Settling -------------------------------------------------------------------------------------

// A recorded write's body members that the node copy already has take the written values.
Result<void> apply_recorded_write(db::Connection& conn, const Op& op, std::string_view id) {
  // A recorded DELETE comes back as none, so its body is never copied into the node's data.
  const auto data = is_delete_method(op.data);
  if (!data) return {};
  const Json* body = json::get_object(*data, "body");
  if (!body) return {};
  auto stored = server_data_on(conn, op.entity_type, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Without an object stored as the node's copy there are no members to overwrite, and none is
  // created from a recorded write.
  if (!*stored || !(*stored)->is_object()) return {};
  Json& server = **stored;
  bool changed = false;
  for (const auto& [key, value] : body->items()) {
    // The body may name a member differently from the node's copy, so the name is translated for
    // this entity type before it is looked up.
    const std::string node_key = server_key(op.entity_type, key);
    // Only members already present are replaced. If the translated names are `a` and `b` and the
    // copy holds just `a`, then `a` takes the written value and `b` is not added.
    if (auto it = server.find(node_key); it != server.end()) {
      *it = value;
      changed = true;
    }
  }
  if (!changed) return {};
  return run_void(conn, detail::kSetServerData, op.entity_type, id, json::dump(server));
}

// The last steps of settling: later untried operations of the entity build on the node's new version
// (there are none when nothing of the entity is unsent), and a settled comment queues its mentions.
Result<void> rebase_and_mentions(const Store& store, Tx& tx, const Op& op, std::string_view id,
                                 std::optional<std::int64_t> version, bool unsent) {
  // Both are needed: without a version there is nothing to build on, and without unsent operations
  // the update would find no row.
  if (version && unsent) {
    if (auto ok = run_cached(detail::conn(tx), kRebase, op.entity_type, id, *version); !ok) return ok;
  }
  // Receives `id`, not `op.entity_id`: after a creation was adopted that is the node's id, the one
  // the mentions must be sent for.
  return store.queue().comment_mentions_op_tx(tx, op, id);
}

// Settles one operation inside the caller's transaction. It marks the row done, adopts the node's
// id for a creation, asks whether the entity has more unsent work, and then writes what the kind
// of operation calls for. That order matters, as each step reads what the one before it wrote. On
// an error the earlier writes are already made, so the caller has to roll back.
Result<void> settle(const Store& store, Tx& tx, std::int64_t seq, std::optional<std::string_view> server_id,
                    std::optional<std::int64_t> version, const std::optional<Json>& entity,
                    const std::optional<Json>& sent, Deferred* deferred) {
  auto& conn = detail::conn(tx);
  std::optional<std::string> data_text;
  // Fills `data_text` with the stored data as text and leaves `op.data` unparsed, so that the
  // comparison with `sent` below can decide whether parsing is needed at all.
  auto read_row = [&data_text](const db::Row& row) { return op_row_unparsed(row, data_text); };
  // Uses `lift` where a claim uses `lift_optional`: a seq without a row is an error here, not a
  // quiet none.
  auto found = lift(conn.query_row(detail::kSelectOp, read_row, seq));
  if (!found) return std::unexpected(std::move(found.error()));
  Op op = std::move(*found);
  // A creation is settled with the data it sent, which is its stored data unless the row changed since
  // it was claimed: then the stored text is not parsed a second time. A comment's is, for its mentions.
  const bool sent_is_stored = op.operation == Operation::Create && sent && data_text &&
                              !kernel::text::iequals_ascii(op.entity_type, "COMMENT") &&
                              json::dump(*sent) == *data_text;
  if (!sent_is_stored) op.data = read_op_data_lean(op.operation, data_text);
  const std::string& type = op.entity_type;

  // Comes before the `kStillUnsent` question. The other way round the operation would find itself
  // in flight and the entity would never look fully sent.
  if (auto ok = run_cached(conn, kMarkDone, seq); !ok) return ok;
  std::string id = op.entity_id;
  // Only a creation can change the id. A server id given with any other operation is ignored.
  if (server_id && op.operation == Operation::Create) {
    if (auto ok = adopt(conn, type, op.entity_id, *server_id, deferred); !ok) return ok;
    id = std::string(*server_id);
  }
  // Asked with `id` as it is after adoption, since the entity's other operations have just been
  // renamed to it. Under the local id nothing would be found.
  auto still = any_row_cached(conn, kStillUnsent, type, id);
  if (!still) return std::unexpected(std::move(still.error()));
  const bool unsent = *still;
  // The content version is stored twice as text, as the version key of the content and as a meta
  // value, besides the number in the entity row.
  const auto version_text = version ? std::optional(std::to_string(*version)) : std::nullopt;

  switch (op.operation.value()) {
    case Operation::Create:
    case Operation::Update: {
      // What was actually sent is preferred for an update when it is an object. For a creation it
      // is used only when it equals the stored data, and then it must be used, because `op.data`
      // was left unparsed in that case.
      const bool sent_counts =
          (op.operation == Operation::Update && sent && sent->is_object()) || sent_is_stored;
      const std::optional<Json>& payload = sent_counts ? sent : op.data;
      // Stays none when there is no payload, and `kSettleRow` then keeps the stored node's copy.
      std::optional<std::string> server_text;
      if (payload) {
        auto stored = server_data_on(conn, type, id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored && sent_is_stored) {
          // Nothing of the node's yet: the node's copy is the data, whose text is at hand.
          server_text = std::move(data_text);
        } else {
          // The sent members are laid over the node's copy already stored, or over an empty object
          // when there is none, so members that were not sent survive.
          Json server = *stored ? std::move(**stored) : Json::object();
          merge_json(server, *payload);
          server_text = json::dump(server);
        }
      }
      // Later local edits still on their way keep the row as it is.
      if (entity && !unsent) {
        const auto name = entity_name(*entity);
        if (auto ok = run_cached(conn, detail::kUpdateData, type, id, json::dump(*entity), name); !ok) return ok;
        // The row now holds the node's own data, so ids adopted earlier in the batch, its own
        // included, are not to be replaced in it by the final scan.
        if (deferred) deferred->written(type, id);
      }
      // The node's copy, the version and the dirty mark are columns of one row: one write for the three.
      if (auto ok = run_cached(conn, kSettleRow, type, id, server_text, version, unsent ? 1 : 0); !ok)
        return ok;
      // Returns directly because `kSettleRow` has already written the dirty mark; the other kinds
      // break out and get it from `kSetDirty` below.
      return rebase_and_mentions(store, tx, op, id, version, unsent);
    }
    case Operation::Delete:
      // With something still unsent for the entity, such as a later change queued behind the
      // deletion, the local row has to stay for it and is marked dirty below.
      if (!unsent) {
        if (auto ok = run_cached(conn, detail::kDeleteEntity, type, id); !ok) return ok;
      }
      break;
    case Operation::Content:
      // The content stays marked as local while later operations of the entity are unsent. A
      // missing version keeps the stored key.
      if (auto ok = run_cached(conn, kSettleContent, id, unsent ? 1 : 0, version_text); !ok) return ok;
      if (version) {
        if (auto ok = run_cached(conn, kSetVersion, type, id, *version); !ok) return ok;
        if (auto ok = set_meta_on(conn, fmt::format(fmt::runtime(kContentPushed), id), *version_text); !ok)
          return ok;
      }
      break;
    case Operation::Http:
      // Uses the id after the type as it stands, since a recorded write never goes through
      // adoption.
      if (auto ok = run_cached(conn, detail::kDeleteDetails, type, id); !ok) return ok;
      if (auto ok = apply_recorded_write(conn, op, id); !ok) return ok;
      // The node's answer named the version it gave the entity: later edits build on it. An answer
      // replayed after the feed has moved on never takes the version back.
      if (version) {
        if (auto ok = run_cached(conn, kRaiseVersion, type, id, *version); !ok) return ok;
      }
      break;
  }
  // Reached by deletions, contents and recorded writes. After a deletion that removed the row this
  // update matches nothing, which is no error.
  if (auto ok = run_cached(conn, kSetDirty, type, id, unsent ? 1 : 0); !ok) return ok;
  return rebase_and_mentions(store, tx, op, id, version, unsent);
}

}  // namespace

// --- Reads ----------------------------------------------------------------------------------------

Result<bool> unsent_in_on(db::Connection& conn, std::string_view entity_id) {
  return one<bool>(conn, kSelectUnsentIn, entity_id);
}

Result<bool> unsent_in_tx(Tx& tx, std::string_view entity_id) {
  return unsent_in_on(detail::conn(tx), entity_id);
}

Result<std::optional<Op>> QueueReads::op(std::int64_t seq) const {
  return read_op([&](db::Connection& conn) -> Result<std::optional<Op>> {
    auto st = conn.prepare(detail::kSelectOp);
    if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
    return lift_optional(st->query_row(op_row, seq));
  });
}

Result<std::vector<Op>> QueueReads::ops(const std::vector<OpState>& states) const {
  // The rows are read with the statement that fits, then filtered in memory; the order by seq
  // survives the filtering.
  return read_op([&](db::Connection& conn) -> Result<std::vector<Op>> {
    // Sent operations are kept a while; they are read only when a caller names their state.
    const bool with_done = std::find(states.begin(), states.end(), OpState::Done) != states.end();
    auto all = lift(conn.query_all(with_done ? kSelectAll : kSelectNotDone, op_row));
    // Passes on an error as well as the full list: with no states given there is nothing to
    // filter.
    if (!all || states.empty()) return all;
    std::erase_if(*all, [&](const Op& op) {
      return std::find(states.begin(), states.end(), op.state) == states.end();
    });
    return all;
  });
}

Result<std::vector<Op>> QueueReads::listed_ops() const {
  return read_op([&](db::Connection& conn) { return lift(conn.query_all(kSelectNotDone, op_row_lean)); });
}

Result<std::optional<Json>> QueueReads::before_members(std::int64_t seq, std::span<const std::string> wanted) const {
  return read_op([&](db::Connection& conn) -> Result<std::optional<Json>> {
    // Two levels of optional: the outer one is empty when the operation is gone, the inner one
    // when its data is NULL. Both give none below, not an error.
    auto text = lift_optional(conn.query_one<std::optional<std::string>>(kSelectOpData, seq));
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text || !**text) return std::optional<Json>{};
    return before_members_of(***text, wanted);
  });
}

Result<bool> QueueReads::queued(std::string_view entity_id) const {
  return read_op([&](db::Connection& conn) { return one<bool>(conn, kSelectQueued, entity_id); });
}

Result<bool> QueueReads::has_unsent(std::string_view entity_id) const {
  return read_op([&](db::Connection& conn) { return unsent_in_on(conn, entity_id); });
}

Result<OpCounts> QueueReads::counts() const {
  return read_op([&](db::Connection& conn) -> Result<OpCounts> {
    OpCounts out;
    auto done = conn.for_each(kSelectCounts, [&](const db::Row& row) -> db::Result<void> {
      auto state = row.get<std::string_view>(0);
      if (!state) return std::unexpected(std::move(state.error()));
      auto n = row.get<std::int64_t>(1);
      if (!n) return std::unexpected(std::move(n.error()));
      switch (parse_op_state(*state)) {
        case OpState::Conflict:
          out.conflicts += *n;
          break;
        case OpState::Failed:
          out.failed += *n;
          break;
        // Pending and in-flight operations are added together here. With 3 pending, 1 in flight
        // and 2 failed the result is 4 pending and 2 failed; done rows never reach this point.
        default:
          out.pending += *n;
      }
      return {};
    });
    if (!done) return std::unexpected(Error::from_db(std::move(done.error())));
    return out;
  });
}

Result<std::optional<std::int64_t>> QueueReads::earliest_retry() const {
  return read_op(
      [&](db::Connection& conn) { return one<std::optional<std::int64_t>>(conn, kSelectEarliest); });
}

namespace {

// Finds sendable operations in two steps: the statement picks those that are due and first for
// their entity, then `held_back` drops those that refer to an entity whose creation has not gone
// out. Reading stops as soon as `limit` operations are kept.
Result<std::vector<Op>> ready_on(db::Connection& conn, std::int64_t now, std::size_t limit) {
  std::vector<Op> out;
  if (limit == 0) return out;
  // The reservation is capped, so a very large limit costs no memory up front; the list still
  // grows past the cap when needed.
  out.reserve(std::min(limit, kReadyReserve));
  auto lookup = conn.prepare(kSelectUnsentCreate);
  if (!lookup) return std::unexpected(Error::from_db(std::move(lookup.error())));
  // Referenced id -> the seq of its oldest unsent creation, asked once per call.
  std::unordered_map<std::string, std::optional<std::int64_t>> memo;
  // Entities created earlier in this list: a later operation may refer to them.
  std::unordered_set<std::string> created;
  // Says whether an operation must wait for another entity's creation. If operation 9 names a
  // parent whose creation is 4 and still unsent, 9 waits, unless 4 was already put in this same
  // list, ahead of it.
  auto held_back = [&](const Op& op) -> Result<bool> {
    if (!op.data || !op.data->is_object()) return false;
    // The references may sit in the data itself or, for a recorded write, in the body inside it,
    // so both are searched.
    const Json* sources[] = {&*op.data, json::get_object(*op.data, "body")};
    for (const Json* source : sources) {
      if (!source) continue;
      for (std::string_view key : {"parentId", "projectId", "sprintId", "milestoneId"}) {
        const auto ref = json::get_str(*source, key);
        // An entity that names itself would otherwise wait for its own creation.
        if (!ref || *ref == op.entity_id || created.contains(std::string(*ref))) continue;
        auto it = memo.find(std::string(*ref));
        if (it == memo.end()) {
          auto seq = lift(lookup->query_one<std::optional<std::int64_t>>(*ref, "CREATE"));
          if (!seq) return std::unexpected(std::move(seq.error()));
          // A none is remembered too, so an id without an unsent creation is also asked for only
          // once.
          it = memo.emplace(std::string(*ref), *seq).first;
        }
        // Only an older creation holds an operation back: one queued as 12 does not stop operation
        // 9.
        if (it->second && *it->second < op.seq) return true;
      }
    }
    return false;
  };
  // Stepped by hand instead of read as a whole, so that rows beyond the limit are neither read nor
  // parsed.
  auto st = conn.cached(kSelectReady);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  if (auto ok = st->bind(1, now); !ok) return std::unexpected(Error::from_db(std::move(ok.error())));
  while (out.size() < limit) {
    auto more = st->step();
    if (!more) return std::unexpected(Error::from_db(std::move(more.error())));
    if (!*more) break;
    auto op = lift(op_row_lean(st->row()));
    if (!op) return std::unexpected(std::move(op.error()));
    auto held = held_back(*op);
    if (!held) return std::unexpected(std::move(held.error()));
    // A held operation does not use up the limit; the loop goes on to later ones.
    if (*held) continue;
    // Noted only once the creation itself has passed. A creation that is held back is not in the
    // set, so operations that refer to it are held back as well, down a whole chain of parents and
    // children.
    if (op->operation == Operation::Create) created.insert(op->entity_id);
    out.push_back(std::move(*op));
  }
  return out;
}

}  // namespace

Result<std::vector<Op>> QueueReads::ready_ops(std::int64_t now, std::size_t limit) const {
  return read_op([&](db::Connection& conn) { return ready_on(conn, now, limit); });
}

// --- Changes --------------------------------------------------------------------------------------

Result<std::optional<Op>> QueueReads::op_by_op_id(std::string_view op_id) const {
  return read_op([&](db::Connection& conn) { return op_by_id_on(conn, op_id); });
}

Result<std::optional<Op>> Queue::claim(std::int64_t seq) const {
  return store().with_tx([&](Tx& tx) -> Result<std::optional<Op>> {
    auto st = detail::conn(tx).prepare(kSelectPending);
    if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
    auto op = lift_optional(st->query_row(op_row_lean, seq));
    // Covers both an error and an operation that is no longer pending; neither may reach the
    // update below.
    if (!op || !*op) return op;
    if (auto ok = run_void(detail::conn(tx), kClaim, seq); !ok) return std::unexpected(std::move(ok.error()));
    return op;
  });
}

Result<void> Queue::mark_done(std::int64_t seq, std::optional<std::string_view> server_id,
                              std::optional<std::int64_t> version, const std::optional<Json>& entity) const {
  // Without the sent data, settling falls back on the data stored with the operation.
  return mark_done_sent(seq, server_id, version, entity, std::nullopt);
}

Result<void> Queue::mark_done_sent(std::int64_t seq, std::optional<std::string_view> server_id,
                                   std::optional<std::int64_t> version, const std::optional<Json>& entity,
                                   const std::optional<Json>& sent) const {
  return store().with_tx([&](Tx& tx) { return mark_done_tx(tx, seq, server_id, version, entity, sent); });
}

Result<void> Queue::mark_done_many(const std::vector<DoneOp>& done) const {
  return store().with_tx([&](Tx& tx) -> Result<void> {
    // Shared by the whole list, so the entities are scanned once after the loop, still inside the
    // transaction.
    Deferred deferred;
    for (const auto& d : done) {
      const auto server_id = kernel::optional_view(d.server_id);
      if (auto ok = settle(store(), tx, d.seq, server_id, d.version, d.entity, d.sent, &deferred); !ok)
        return ok;
    }
    return rewrite_entities_once(detail::conn(tx), deferred);
  });
}

namespace {

constexpr std::string_view kClaimPending =
    "UPDATE ops SET state='inflight', attempts=attempts+1 WHERE seq=?1 AND state='pending'";

// Reads each row before raising its attempts, so what is returned shows the old count and state. A
// seq listed twice is claimed once: the second read finds it in flight and skips it.
Result<std::vector<Op>> claim_on(db::Connection& conn, std::span<const std::int64_t> seqs) {
  std::vector<Op> out;
  out.reserve(seqs.size());
  for (std::int64_t seq : seqs) {
    auto op = lift_optional(conn.query_row(kSelectPending, op_row_lean, seq));
    if (!op) return std::unexpected(std::move(op.error()));
    if (!*op) continue;
    if (auto ok = run_cached(conn, kClaim, seq); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(**op));
  }
  return out;
}

// Claims those of `seqs` that are among `ready`, rows read in this same transaction: they are pending
// as read, so they are claimed without being read (and their data parsed) a second time.
Result<std::vector<Op>> claim_read_on(db::Connection& conn, std::span<const std::int64_t> seqs,
                                      std::vector<Op>& ready) {
  std::unordered_map<std::int64_t, Op*> by_seq;
  // The map points into `ready`, so that vector must not grow or shrink while the map is in use.
  for (Op& op : ready) by_seq.emplace(op.seq, &op);
  std::vector<Op> out;
  out.reserve(seqs.size());
  for (std::int64_t seq : seqs) {
    auto it = by_seq.find(seq);
    if (it == by_seq.end()) {
      // A seq that was not in the ready list takes the slower way, read first and then claimed. A
      // repeated seq comes here too, after its entry was erased, and is left out because it is no
      // longer pending.
      auto one = claim_on(conn, std::span<const std::int64_t>(&seq, 1));
      if (!one) return one;
      for (Op& op : *one) out.push_back(std::move(op));
      continue;
    }
    // The state test in the statement takes the place of reading the row again; no changed row
    // means it was not pending and must not be returned.
    auto changed = lift(conn.execute(kClaimPending, seq));
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) continue;
    out.push_back(std::move(*it->second));
    // The row was moved out, so its entry must go, or a repeated seq would find an emptied
    // operation.
    by_seq.erase(it);
  }
  return out;
}

// Writes the settlements in list order and puts off entity rewrites only across neighbouring done
// operations. For done, done, conflict, done the entities are brought up to date twice: before the
// conflict is recorded and at the end.
Result<void> settle_in(Store& store, Tx& tx, std::span<const Settlement> settlements) {
  auto& conn = detail::conn(tx);
  // The rewrites of a run of done operations land before anything else reads the entities.
  Deferred deferred;
  auto rewrite = [&]() -> Result<void> {
    auto ok = rewrite_entities_once(conn, deferred);
    // The next run starts empty; otherwise the replacements and marks already dealt with would be
    // applied again by the next scan.
    deferred = Deferred{};
    return ok;
  };
  for (const Settlement& s : settlements) {
    if (const auto* d = std::get_if<DoneOp>(&s)) {
      const auto server_id = d->server_id ? std::optional<std::string_view>(*d->server_id) : std::nullopt;
      if (auto ok = settle(store, tx, d->seq, server_id, d->version, d->entity, d->sent, &deferred); !ok)
        return ok;
      continue;
    }
    // A conflict must be recorded from entity rows that already carry the node's ids, so the
    // waiting rewrites are written first. When nothing waits this costs nothing.
    if (auto ok = rewrite(); !ok) return ok;
    if (const auto* r = std::get_if<RetryOp>(&s)) {
      if (r->new_op_id) {
        // Changes the op id in the same transaction as the new try time, so the operation never
        // becomes pending under its old id.
        if (auto ok = run_cached(conn, kRekey, r->seq, new_local_id()); !ok) return ok;
      }
      if (auto ok = run_cached(conn, kRetry, r->seq, r->last_error, r->next_try_at); !ok) return ok;
    } else if (const auto* f = std::get_if<FailedOp>(&s)) {
      if (auto ok = run_cached(conn, kFail, f->seq, f->last_error); !ok) return ok;
    } else if (const auto* c = std::get_if<ConflictOp>(&s)) {
      const auto blob = c->server_blob ? std::optional<std::string_view>(*c->server_blob) : std::nullopt;
      auto id =
          store.conflicts().record_conflict_tx(tx, c->op, c->server_version, std::nullopt, blob, c->kind);
      if (!id) return std::unexpected(std::move(id.error()));
    }
  }
  // Covers a list that ends in done operations, whose rewrites have not been written yet.
  return rewrite();
}

}  // namespace

Result<std::vector<Op>> Queue::claim_many(std::span<const std::int64_t> seqs) const {
  // An empty list opens no transaction, which also spares a commit.
  if (seqs.empty()) return std::vector<Op>{};
  return store().with_tx([&](Tx& tx) { return claim_on(detail::conn(tx), seqs); });
}

Result<void> Queue::settle_many(std::span<const Settlement> settlements) const {
  if (settlements.empty()) return {};
  return store().with_tx([&](Tx& tx) { return settle_in(store(), tx, settlements); });
}

Result<std::vector<Op>> Queue::settle_then_claim(
    std::span<const Settlement> settlements, std::int64_t now, std::size_t limit,
    const std::function<std::vector<std::int64_t>(const std::vector<Op>& ready)>& pick) const {
  return store().with_tx([&](Tx& tx) -> Result<std::vector<Op>> {
    // Settling comes first because it decides what is ready: an operation waiting for a creation
    // settled here can be picked at once, with the node's id already in its data.
    if (auto ok = settle_in(store(), tx, settlements); !ok) return std::unexpected(std::move(ok.error()));
    auto ready = ready_on(detail::conn(tx), now, limit);
    if (!ready) return ready;
    // Runs while the transaction is open, so the time it takes is time the transaction is held.
    const std::vector<std::int64_t> wanted = pick(*ready);
    // Claiming nothing is a success, so the settlements are still committed.
    if (wanted.empty()) return std::vector<Op>{};
    return claim_read_on(detail::conn(tx), wanted, *ready);
  });
}

Result<void> Queue::release_inflight(std::span<const std::int64_t> seqs) const {
  if (seqs.empty()) return {};
  return store().with_tx([&](Tx& tx) -> Result<void> {
    for (std::int64_t seq : seqs) {
      if (auto ok = lift_changed(detail::conn(tx).execute(kReleaseInflight, seq)); !ok) return ok;
    }
    return {};
  });
}

Result<void> Queue::mark_done_tx(Tx& tx, std::int64_t seq, std::optional<std::string_view> server_id,
                                 std::optional<std::int64_t> version, const std::optional<Json>& entity,
                                 const std::optional<Json>& sent) const {
  // No batch to share a scan with, so an adopted id is rewritten in the entities before this
  // returns, and the caller has nothing left to run.
  return settle(store(), tx, seq, server_id, version, entity, sent, nullptr);
}

Result<void> Entities::adopt_server_id_tx(Tx& tx, std::string_view entity_type, std::string_view local_id,
                                    std::string_view server_id) const {
  return adopt(detail::conn(tx), entity_type, local_id, server_id, nullptr);
}

Result<void> Queue::mark_retry(std::int64_t seq, std::string_view last_error, std::int64_t next_try_at) const {
  return write_op([&](db::Connection& conn) { return run_void(conn, kRetry, seq, last_error, next_try_at); });
}

Result<void> Queue::mark_failed(std::int64_t seq, std::string_view last_error) const {
  return write_op([&](db::Connection& conn) { return run_void(conn, kFail, seq, last_error); });
}

// Zero means that no failed operation matched: one named by seq that is in another state is left
// as it is.
Result<std::int64_t> Queue::retry_failed(std::optional<std::int64_t> seq) const {
  return write_op([&](db::Connection& conn) { return run(conn, kRetryFailed, seq); });
}

Result<std::int64_t> Queue::prune_done(std::int64_t age_ms) const {
  std::int64_t before = 0;
  // On overflow the cutoff stops at the end of the range instead of wrapping round: a hugely
  // negative age gives the largest value, so every done row counts as old enough. Normally, at
  // time 5000 an age of 1000 gives a cutoff of 4000.
  if (__builtin_sub_overflow(now_ms(), age_ms, &before))
    before = age_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return write_op([&](db::Connection& conn) { return run(conn, detail::kPruneDoneBefore, before); });
}

Result<std::int64_t> prune_done_before_tx(Tx& tx, std::int64_t before_ms) {
  return lift(detail::conn(tx).execute(detail::kPruneDoneBefore, before_ms));
}

Result<void> Queue::save_transfer(std::int64_t seq, std::string_view state) const {
  return write_op([&](db::Connection& conn) { return run_void(conn, kSaveTransfer, seq, state); });
}

// Changes only the op id; the state, the attempts and the next try time stay as they are.
Result<void> Queue::rekey_op(std::int64_t seq) const {
  return write_op([&](db::Connection& conn) { return run_void(conn, kRekey, seq, new_local_id()); });
}

}  // namespace q7::sync::store
