// The store's side of bringing the node's pages in (see apply.h).
#include "sync/store/apply.h"

#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/limits.h"
#include "kernel/optional_view.h"

#include <unordered_set>

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

// The states are spelled out here, while kAnyUnsent takes its list from Q7_SYNC_UNSENT_STATES.
// apply.h promises the same states for both queries, so a change to one list has to be made in the
// other.
constexpr std::string_view kUnsentOfEntity =
    "SELECT * FROM ops WHERE entity_type=?1 AND entity_id=?2 "
    "AND state IN ('pending','inflight','conflict','failed') ORDER BY seq";
constexpr std::string_view kAnyUnsent =
    "SELECT EXISTS(SELECT 1 FROM ops WHERE state IN " Q7_SYNC_UNSENT_STATES ")";
// The update branch treats the two parent columns differently: a none parent id keeps the stored
// one through coalesce, but a none workspace id overwrites the stored one with NULL. Both branches
// set local_dirty, so a row that was not marked before is marked after the merge.
constexpr std::string_view kUpsertMerged =
    "INSERT INTO entities(entity_type,id,workspace_id,parent_id,name_lc,version,data,deleted,local_dirty,"
    "updated_at,server_data) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1,?9,?10) "
    "ON CONFLICT(entity_type,id) DO UPDATE SET workspace_id=?3,parent_id=coalesce(?4,entities.parent_id),"
    "name_lc=?5,version=?6,data=?7,deleted=?8,local_dirty=1,updated_at=?9,server_data=?10";
// The base version only moves up. With version 7, pending operations based on NULL or 5 become 7,
// and those based on 7 or 9 stay as they are. An inflight operation is not matched and keeps the
// base it had.
constexpr std::string_view kRebasePending =
    "UPDATE ops SET base_version=?3 WHERE entity_type=?1 AND entity_id=?2 AND state='pending' "
    "AND (base_version IS NULL OR base_version<?3)";
// One row by id, from its parent: a WORKSPACE parent gives its own id, any other its workspace id.
constexpr std::string_view kFillOne =
    "UPDATE entities SET workspace_id=("
    "SELECT CASE WHEN p.entity_type='WORKSPACE' THEN p.id ELSE p.workspace_id END FROM entities p "
    "WHERE p.id=entities.parent_id AND p.id<>entities.id "
    "AND (p.entity_type='WORKSPACE' OR p.workspace_id IS NOT NULL) LIMIT 1) "
    "WHERE id=?1 AND workspace_id IS NULL AND parent_id IS NOT NULL AND entity_type<>'WORKSPACE' "
    "AND EXISTS(SELECT 1 FROM entities p WHERE p.id=entities.parent_id AND p.id<>entities.id "
    "AND (p.entity_type='WORKSPACE' OR p.workspace_id IS NOT NULL))";
// Some row still misses a workspace id that its parent could give it: only such rows are ever filled.
constexpr std::string_view kAnyToFill =
    "SELECT EXISTS(SELECT 1 FROM entities WHERE workspace_id IS NULL AND parent_id IS NOT NULL "
    "AND entity_type<>'WORKSPACE')";
// The row can hand a workspace down: it is a WORKSPACE or has a workspace id.
constexpr std::string_view kHasWorkspace =
    "SELECT EXISTS(SELECT 1 FROM entities WHERE id=?1 AND (entity_type='WORKSPACE' OR workspace_id IS NOT "
    "NULL))";
// A row that names itself as its parent is left out, as it has no workspace to take from itself;
// kFillOne excludes the same case. Children are matched by parent id alone, whatever the parent's
// type.
constexpr std::string_view kChildrenMissingWorkspace =
    "SELECT id FROM entities WHERE parent_id=?1 AND id<>?1 AND workspace_id IS NULL "
    "AND entity_type<>'WORKSPACE'";
// The walk starts from the id itself, not from its row, so operations on the root are found even
// when entities has no such row. UNION drops ids already collected, which ends the recursion if
// parent ids form a loop; UNION ALL would never finish there. Inflight operations and those
// already in conflict are not returned.
constexpr std::string_view kUnsentUnder =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT e.id FROM entities e JOIN sub ON e.parent_id=sub.id) "
    "SELECT seq, entity_type, entity_id, operation, blob FROM ops WHERE state IN ('pending','failed') "
    "AND entity_id IN (SELECT id FROM sub) ORDER BY seq";
constexpr std::string_view kParentOf = "SELECT parent_id FROM entities WHERE entity_type=?1 AND id=?2";
// The operation keeps its row. In state conflict it no longer comes back from unsent_ops_under_tx,
// so a second pass over the subtree does not stop it twice, but unsent_ops_of_tx still lists it
// for its entity.
constexpr std::string_view kStopOp = "UPDATE ops SET state='conflict', last_error=?2 WHERE seq=?1";
// The kind is fixed and server_blob is written as NULL, so a lost-access row can hold the local
// blob but no server one.
constexpr std::string_view kInsertAccessLost =
    "INSERT INTO conflicts(op_seq,entity_type,entity_id,kind,local_data,local_blob,server_version,"
    "server_data,server_blob,created_at) VALUES(?1,?2,?3,'access_lost',?4,?5,?6,?7,NULL,?8)";
constexpr std::string_view kOpData = "SELECT data FROM ops WHERE seq=?1";
constexpr std::string_view kEntityTexts =
    "SELECT version, data, server_data FROM entities WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kDeleteSnapshotKeys =
    "DELETE FROM meta WHERE key IN ('snapshot_offset','snapshot_after','snapshot_baseline')";
constexpr std::string_view kDeleteCursor = "DELETE FROM meta WHERE key='cursor'";

// For statements whose row count the caller has no use for. Functions that return a count, such as
// drop_remote_entity_tx, call execute themselves.
Result<void> run(Tx& tx, std::string_view sql, const auto&... args) {
  return lift_changed(detail::conn(tx).execute(sql, args...));
}

}  // namespace

Result<std::vector<Op>> unsent_ops_of_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  return lift(detail::conn(tx).query_all(kUnsentOfEntity, op_row_lean, entity_type, id));
}

// SELECT EXISTS yields one row even on an empty table, so the answer is a plain bool and needs no
// lift_optional.
Result<bool> any_unsent_op_tx(Tx& tx) {
  return lift(detail::conn(tx).query_one<bool>(kAnyUnsent));
}

// The count comes from the second statement alone: 0 means the entity had no node contents, not
// that its row was absent. If that statement fails, the row is already deleted inside the caller's
// transaction, so the caller must not commit after an error.
Result<std::int64_t> drop_remote_entity_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  if (auto ok = run(tx, detail::kDeleteEntity, entity_type, id); !ok) return std::unexpected(std::move(ok.error()));
  return lift(detail::conn(tx).execute(detail::kDeleteNodeContents, id));
}

Result<void> put_merged_entity_tx(Tx& tx, const MergedEntity& e) {
  // The name is taken from the merged data, not from server_data, so a local rename that is still
  // unsent stays the name the row is found by.
  const auto name = entity_name(e.data);
  return run(tx, kUpsertMerged, e.entity_type, e.id, kernel::optional_view(e.workspace_id), kernel::optional_view(e.parent_id),
             kernel::optional_view(name), e.version, kernel::json::dump(e.data), e.deleted ? 1 : 0, now_ms(),
             kernel::json::dump(e.server_data));
}

Result<void> rebase_pending_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                               std::int64_t version) {
  return run(tx, kRebasePending, entity_type, id, version);
}

// The walk keeps its own stack instead of recursing. Take a page row P that has workspace W, a
// child C and a grandchild G, both without one: P changes nothing but passes W on, C is filled
// from P, G from C, and the result is 2.
Result<std::int64_t> fill_workspaces_of_tx(Tx& tx, std::span<const std::string> ids) {
  auto& conn = detail::conn(tx);
  // Most pages leave no row without its workspace; the walk below would then look up every row of
  // the page and its children three times to change nothing.
  auto any = conn.query_one<bool>(kAnyToFill);
  if (!any) return std::unexpected(Error::from_db(std::move(any.error())));
  if (!*any) return 0;
  std::int64_t changed = 0;
  std::unordered_set<std::string> seen;
  // (id, depth below a page row): a page row hands its workspace down whether or not it changed now;
  // a row below hands it down only when it was filled here.
  std::vector<std::pair<std::string, int>> todo;
  // The stack is taken from its back, so pushing in reverse handles the page's rows in the order
  // given.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) todo.emplace_back(*it, 0);
  while (!todo.empty()) {
    auto [id, depth] = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(id).second) continue;
    auto filled = conn.execute(kFillOne, id);
    if (!filled) return std::unexpected(Error::from_db(std::move(filled.error())));
    changed += *filled;
    if (depth > 0 && *filled == 0) continue;
    // A row at the depth limit has been filled by now, but its children are not looked up. If the
    // limit were 3, rows three levels below a page row would get their workspace and the fourth
    // level would be left alone.
    if (depth >= kFillWorkspacePasses) continue;
    // A page row gets here even when nothing was filled, either because it had its workspace
    // already or because it still has none. In the second case its children could take nothing
    // from it, so they are not read.
    auto has = conn.query_one<bool>(kHasWorkspace, id);
    if (!has) return std::unexpected(Error::from_db(std::move(has.error())));
    if (!*has) continue;
    // The ids are collected in full before the loop updates any of these rows, so no query is
    // being read while its table changes.
    auto children = conn.query_all(kChildrenMissingWorkspace, [](const db::Row& r) { return r.get<std::string>(0); }, id);
    if (!children) return std::unexpected(Error::from_db(std::move(children.error())));
    for (auto& child : *children) todo.emplace_back(std::move(child), depth + 1);
  }
  return changed;
}

Result<std::vector<SubtreeOp>> unsent_ops_under_tx(Tx& tx, std::string_view root_id) {
  return lift(detail::conn(tx).query_all(
      kUnsentUnder,
      [](const db::Row& r) -> db::Result<SubtreeOp> {
        SubtreeOp out;
        auto seq = r.get<std::int64_t>(0);
        if (!seq) return std::unexpected(std::move(seq.error()));
        auto type = r.get<std::string>(1);
        if (!type) return std::unexpected(std::move(type.error()));
        auto id = r.get<std::string>(2);
        if (!id) return std::unexpected(std::move(id.error()));
        auto op = r.get<std::string>(3);
        if (!op) return std::unexpected(std::move(op.error()));
        auto blob = r.get<std::optional<std::string>>(4);
        // The blob is the one column read as optional, since an operation may carry none. A column
        // that cannot be read ends the row with that column's error.
        if (!blob) return std::unexpected(std::move(blob.error()));
        out.seq = *seq;
        out.entity_type = std::move(*type);
        out.entity_id = std::move(*id);
        out.operation = std::move(*op);
        out.blob = std::move(*blob);
        return out;
      },
      root_id));
}

Result<std::optional<std::string>> parent_id_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  auto parent = lift_optional(detail::conn(tx).query_one<std::optional<std::string>>(kParentOf, entity_type, id));
  if (!parent) return std::unexpected(std::move(parent.error()));
  // The result has two layers: the outer one is empty when no row matches, the inner one when the
  // stored parent is NULL. Both come back as none, so a caller cannot tell a top-level entity from
  // an unknown one.
  if (!*parent) return std::optional<std::string>{};
  return std::move(**parent);
}

Result<void> delete_op_tx(Tx& tx, std::int64_t seq) {
  return run(tx, detail::kDeleteOp, seq);
}

Result<void> stop_op_tx(Tx& tx, std::int64_t seq, std::string_view last_error) {
  return run(tx, kStopOp, seq, last_error);
}

Result<bool> access_lost_open_tx(Tx& tx, std::string_view entity_id) {
  return lift(detail::conn(tx).query_one<bool>(detail::kAccessLostOpen, entity_id));
}

Result<void> insert_access_lost_tx(Tx& tx, const AccessLostRow& row) {
  return run(tx, kInsertAccessLost, row.op_seq, row.entity_type, row.entity_id, kernel::optional_view(row.local_data),
             kernel::optional_view(row.local_blob), row.server_version, kernel::optional_view(row.server_data), now_ms());
}

Result<std::optional<std::string>> op_data_text_tx(Tx& tx, std::int64_t seq) {
  auto data = lift_optional(detail::conn(tx).query_one<std::optional<std::string>>(kOpData, seq));
  if (!data) return std::unexpected(std::move(data.error()));
  if (!*data) return std::optional<std::string>{};
  return std::move(**data);
}

// Here none means that the row does not exist. A NULL version or server_data stays none inside the
// struct, and the texts are returned as stored, without parsing.
Result<std::optional<EntityTexts>> entity_texts_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  return lift_optional(detail::conn(tx).query_row(
      kEntityTexts,
      [](const db::Row& r) -> db::Result<EntityTexts> {
        EntityTexts out;
        auto version = r.get<std::optional<std::int64_t>>(0);
        if (!version) return std::unexpected(std::move(version.error()));
        auto data = r.get<std::string>(1);
        if (!data) return std::unexpected(std::move(data.error()));
        auto server = r.get<std::optional<std::string>>(2);
        if (!server) return std::unexpected(std::move(server.error()));
        out.version = *version;
        out.data = std::move(*data);
        out.server_data = std::move(*server);
        return out;
      },
      entity_type, id));
}

Result<std::optional<std::string>> meta_tx(Tx& tx, std::string_view key) {
  return lift_optional(detail::conn(tx).query_one<std::string>(detail::kSelectMeta, key));
}

Result<void> delete_meta_tx(Tx& tx, std::string_view key) {
  return run(tx, detail::kDeleteMeta, key);
}

Result<void> delete_snapshot_keys_tx(Tx& tx) {
  return run(tx, kDeleteSnapshotKeys);
}

Result<void> delete_snapshot_keys(Store& store) {
  return store.with_tx([](Tx& tx) { return delete_snapshot_keys_tx(tx); });
}

// The snapshot keys stay in place. A caller that wants both forgotten also calls
// delete_snapshot_keys, which runs in a separate transaction, so one can succeed without the
// other.
Result<void> delete_cursor(Store& store) {
  return store.with_tx([](Tx& tx) { return run(tx, kDeleteCursor); });
}

}  // namespace q7::sync::store
