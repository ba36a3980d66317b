// Entities and the id map: reads and lists (the live entity of any type, the type of an id, the node's
// last copy), the node's copies, workspace filling and purges.
#include "kernel/json.h"
#include "kernel/optional_view.h"
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/limits.h"
#include "sync/store/store.h"

#include <fmt/format.h>

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;
using detail::lift_optional;

namespace {

// A null workspace binds as NULL and switches the filter off, so the list then spans every
// workspace, rows without one included.
constexpr std::string_view kSelectList =
    "SELECT * FROM entities WHERE entity_type=?1 AND (?2 IS NULL OR workspace_id=?2) AND deleted=0 ORDER BY "
    "name_lc";
// IS, unlike =, also matches NULL with NULL, so a null parent lists the rows that have no parent.
constexpr std::string_view kSelectChildren =
    "SELECT * FROM entities WHERE entity_type=?1 AND parent_id IS ?2 AND deleted=0 ORDER BY name_lc";
// A favorite names the item it marks as its parent but is no child of it.
constexpr std::string_view kSelectChildrenAny =
    "SELECT * FROM entities WHERE parent_id=?1 AND deleted=0 "
    "AND entity_type NOT IN ('ROLE','PERMISSION','COMMENT','ATTACHMENTPERMISSION','FAVORITE') "
    "AND (?2 OR entity_type<>'ATTACHMENT')";
// A deleted row is a top when its parent is live or not stored: the LEFT JOIN then yields no p row
// and coalesce reads the NULL as 0. If folder F and page P inside it are both deleted, F is listed
// and P is not. Rows that match only by workspace count when the container's type is WORKSPACE;
// for other containers the row must be a direct child.
constexpr std::string_view kSelectTrashTops =
    "SELECT e.* FROM entities e "
    "LEFT JOIN entities p ON p.id = e.parent_id AND p.entity_type <> 'ROLE' AND p.entity_type <> "
    "'PERMISSION' "
    "WHERE e.deleted = 1 AND coalesce(p.deleted, 0) = 0 "
    "AND e.entity_type NOT IN ('ROLE','PERMISSION','COMMENT','ATTACHMENTPERMISSION','WORKSPACE','FAVORITE') "
    "AND (?1 = e.parent_id OR (e.workspace_id = ?1 AND ?2 = 'WORKSPACE'))";
// Contents without a blob are filtered out here, which is why child_blobs can read the column as a
// plain string.
constexpr std::string_view kSelectChildBlobs =
    "SELECT c.attachment_id, c.blob FROM entities e JOIN contents c ON c.attachment_id = e.id "
    "WHERE e.parent_id = ?1 AND e.deleted = 0 AND c.blob IS NOT NULL";
constexpr std::string_view kSelectIdMap = "SELECT server_id FROM idmap WHERE local_id=?1";
// The text in ?7 fills both data and server_data and the dirty flag is cleared, so an accepted
// copy replaces local changes to the row. The WHERE refuses older versions: with version 5 stored,
// an incoming 4 changes nothing, while 5 or 6 is written. A null version on either side lets the
// write through.
constexpr std::string_view kUpsertRemote =
    "INSERT INTO "
    "entities(entity_type,id,workspace_id,parent_id,name_lc,version,data,deleted,local_dirty,updated_at,"
    "server_data) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0,?9,?7) "
    "ON CONFLICT(entity_type,id) DO UPDATE SET workspace_id=?3,parent_id=?4,name_lc=?5,version=?6,data=?7,"
    "deleted=?8,local_dirty=0,updated_at=?9,server_data=?7 "
    "WHERE ?6 IS NULL OR entities.version IS NULL OR ?6 >= entities.version";
// `kUpsertRemote` for several rows: "excluded" stands for each row's own values.
constexpr std::string_view kUpsertRemoteRows =
    "INSERT INTO "
    "entities(entity_type,id,workspace_id,parent_id,name_lc,version,data,deleted,local_dirty,updated_at,"
    "server_data) VALUES ";
// Keep the assignments and the version test equal to those of kUpsertRemote, or a row would be
// stored differently depending on whether it came alone or in a batch.
constexpr std::string_view kUpsertRemoteRowsTail =
    " ON CONFLICT(entity_type,id) DO UPDATE SET workspace_id=excluded.workspace_id,parent_id=excluded.parent_id,"
    "name_lc=excluded.name_lc,version=excluded.version,data=excluded.data,deleted=excluded.deleted,local_dirty=0,"
    "updated_at=excluded.updated_at,server_data=excluded.data "
    "WHERE excluded.version IS NULL OR entities.version IS NULL OR excluded.version >= entities.version";
// The parameters of one row: type, id, workspace, parent, name, version, data, deleted, update time.
constexpr int kRemoteRowParams = 9;
// A row takes its parent's id if the parent is a workspace, otherwise the parent's own workspace.
// The EXISTS repeats the subquery's conditions so that rows without a usable parent are not
// updated at all; otherwise they would be set to NULL again, count as changed, and keep
// fill_workspaces_tx from seeing a pass with zero changes.
constexpr std::string_view kFillWorkspaces =
    "UPDATE entities SET workspace_id=("
    "SELECT CASE WHEN p.entity_type='WORKSPACE' THEN p.id ELSE p.workspace_id END FROM entities p "
    "WHERE p.id=entities.parent_id AND p.id<>entities.id "
    "AND (p.entity_type='WORKSPACE' OR p.workspace_id IS NOT NULL) LIMIT 1) "
    "WHERE workspace_id IS NULL AND parent_id IS NOT NULL AND entity_type<>'WORKSPACE' "
    "AND EXISTS(SELECT 1 FROM entities p WHERE p.id=entities.parent_id AND p.id<>entities.id "
    "AND (p.entity_type='WORKSPACE' OR p.workspace_id IS NOT NULL))";

// A favorite names the item it marks as its parent, yet it is the user's own and no part of that item:
// losing the item does not take the user's favorite with it.
constexpr std::string_view kSubtree =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT e.id FROM entities e JOIN sub ON e.parent_id=sub.id "
    "AND e.entity_type<>'FAVORITE') ";
// UNION drops ids already found, so a cycle of parents still ends the recursion. The dirty test
// sits outside the recursion: a locally changed row is kept, yet the walk goes through it and
// reaches its unchanged descendants.
constexpr std::string_view kSubtreeIds =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT e.id FROM entities e JOIN sub ON e.parent_id=sub.id "
    "AND e.entity_type<>'FAVORITE') "
    "SELECT id FROM entities WHERE id IN (SELECT id FROM sub) AND local_dirty=0";
// The rows deleted here must be the ones kSubtreeIds selects, since that query decides whose
// caches go first. A difference would strip caches from rows that stay, or leave caches behind for
// rows that go.
constexpr std::string_view kDeleteSubtree =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT e.id FROM entities e JOIN sub ON e.parent_id=sub.id "
    "AND e.entity_type<>'FAVORITE') "
    "DELETE FROM entities WHERE id IN (SELECT id FROM sub) AND local_dirty=0";
// Matches on the workspace column alone, so rows whose workspace has not been filled in yet are
// not reached. The condition has to stay the same as in kDeleteWorkspace.
constexpr std::string_view kWorkspaceIds = "SELECT id FROM entities WHERE workspace_id=?1 AND local_dirty=0";
constexpr std::string_view kDeleteWorkspace = "DELETE FROM entities WHERE workspace_id=?1 AND local_dirty=0";
// Stops the build when the recursive part of either statement drifts from kSubtree; the conditions
// after it are not compared and must be kept equal by hand.
static_assert(kDeleteSubtree.starts_with(kSubtree) && kSubtreeIds.starts_with(kSubtree));

constexpr std::string_view kEntityTypeOf = "SELECT entity_type FROM entities WHERE id=?1 LIMIT 1";

constexpr std::string_view kLocalPrefix = "local-";

// Looks up the id exactly as given; mapping a temporary id to its server id is left to the caller.
Result<std::optional<Entity>> find_entity(db::Connection& conn, std::string_view entity_type,
                                          std::string_view id) {
  return lift_optional(conn.query_row(detail::kSelectTyped, entity_from_row, entity_type, id));
}

// When several types share the id, a row that is not a ROLE wins.
constexpr std::string_view kWorkspaceStep =
    "SELECT entity_type, workspace_id, parent_id FROM entities WHERE id=?1 ORDER BY entity_type='ROLE' LIMIT "
    "1";

// One step of the climb in workspace_of; an empty optional stands for a NULL column.
struct WalkRow {
  std::string entity_type;
  std::optional<std::string> workspace_id;
  std::optional<std::string> parent_id;
};

// Columns are read by position, so this order has to follow the SELECT list of kWorkspaceStep.
db::Result<WalkRow> walk_row(const db::Row& row) {
  auto type = row.get<std::string>(0);
  if (!type) return std::unexpected(std::move(type.error()));
  auto ws = row.get<std::optional<std::string>>(1);
  if (!ws) return std::unexpected(std::move(ws.error()));
  auto parent = row.get<std::optional<std::string>>(2);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return WalkRow{std::move(*type), std::move(*ws), std::move(*parent)};
}

}  // namespace

// A local id with no entry in the map comes back unchanged, so an entity the server has not named
// yet can still be found under its temporary id. The map is consulted once; its answer is not
// resolved again.
Result<std::string> resolve_id_on(db::Connection& conn, std::string_view id) {
  if (!id.starts_with(kLocalPrefix)) return std::string(id);
  auto server = lift_optional(conn.query_one<std::string>(kSelectIdMap, id));
  if (!server) return std::unexpected(std::move(server.error()));
  return *server ? std::move(**server) : std::string(id);
}

namespace {

}  // namespace

// Expects a query that selects type, id and data in this order. The first column that cannot be
// read ends the row with its error.
db::Result<IdScanEntity> id_scan_entity_row(const db::Row& row) {
  IdScanEntity out;
  auto type = row.get<std::string>(0);
  if (!type) return std::unexpected(std::move(type.error()));
  auto id = row.get<std::string>(1);
  if (!id) return std::unexpected(std::move(id.error()));
  auto data = row.get<std::string>(2);
  if (!data) return std::unexpected(std::move(data.error()));
  out.entity_type = std::move(*type);
  out.id = std::move(*id);
  out.data = std::move(*data);
  return out;
}

// Expects the sequence number first and the data second.
db::Result<IdScanOp> id_scan_op_row(const db::Row& row) {
  auto seq = row.get<std::int64_t>(0);
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto data = row.get<std::string>(1);
  if (!data) return std::unexpected(std::move(data.error()));
  return IdScanOp{*seq, std::move(*data)};
}

// Resolving and reading share one read operation and one connection.
Result<std::optional<Entity>> EntityReads::entity(std::string_view entity_type, std::string_view id) const {
  return read_op([&](db::Connection& conn) -> Result<std::optional<Entity>> {
    auto resolved = resolve_id_on(conn, id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return find_entity(conn, entity_type, *resolved);
  });
}

// Unlike entity(), this does not go through the id map, so the caller passes the id under which
// the row is stored.
Result<std::optional<Entity>> Entities::entity_tx(Tx& tx, std::string_view entity_type,
                                               std::string_view id) const {
  return find_entity(detail::conn(tx), entity_type, id);
}

Result<std::optional<Entity>> Entities::live_any_tx(Tx& tx, std::string_view id) const {
  return lift_optional(detail::conn(tx).query_row(detail::kSelectLive, entity_from_row, id));
}

Result<std::vector<Entity>> EntityReads::list(std::string_view entity_type,
                                        std::optional<std::string_view> workspace_id) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectList, entity_from_row, entity_type, workspace_id));
  });
}

Result<std::vector<Entity>> EntityReads::children(std::string_view entity_type,
                                            std::optional<std::string_view> parent_id) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectChildren, entity_from_row, entity_type, parent_id));
  });
}

Result<std::vector<Entity>> EntityReads::children_any(std::string_view parent_id, bool include_attachments) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectChildrenAny, entity_from_row, parent_id, include_attachments ? 1 : 0));
  });
}

Result<std::vector<Entity>> EntityReads::trash_tops(std::string_view container_id,
                                              std::string_view container_type) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectTrashTops, entity_from_row, container_id, container_type));
  });
}

Result<std::vector<ChildBlob>> EntityReads::child_blobs(std::string_view parent_id) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(
        kSelectChildBlobs,
        [](const db::Row& row) -> db::Result<ChildBlob> {
          auto id = row.get<std::string>(0);
          if (!id) return std::unexpected(std::move(id.error()));
          auto blob = row.get<std::string>(1);
          if (!blob) return std::unexpected(std::move(blob.error()));
          return ChildBlob{std::move(*id), std::move(*blob)};
        },
        parent_id));
  });
}

Result<std::string> EntityReads::resolve_id(std::string_view id) const {
  // Only temporary local ids can have been replaced; the rest never touch the database.
  if (!id.starts_with(kLocalPrefix)) return std::string(id);
  return read_op([&](db::Connection& conn) { return resolve_id_on(conn, id); });
}

// The optional parts are handed on as views and data arrives as one, so the entity, the text and
// the name must outlive the result. That is why put_remote_entity_tx holds the name and the dumped
// text in locals until its call is done.
EntityText EntityText::of(const Entity& entity, std::string_view data, const std::optional<std::string>& name_lc) {
  return EntityText{.entity_type = entity.entity_type,
                    .id = entity.id,
                    .workspace_id = kernel::optional_view(entity.workspace_id),
                    .parent_id = kernel::optional_view(entity.parent_id),
                    .name_lc = kernel::optional_view(name_lc),
                    .version = entity.version,
                    .data = data,
                    .deleted = entity.deleted};
}

Result<void> Entities::put_remote_entity_tx(Tx& tx, const Entity& entity) const {
  const auto name = entity_name(entity.data);
  const auto text = kernel::json::dump(entity.data);
  return put_remote_entity_tx(tx, EntityText::of(entity, text, name));
}

// The arguments bind to ?1 through ?9 in order, with the current time as the last; data is passed
// once although the statement stores it in two columns.
Result<void> Entities::put_remote_entity_tx(Tx& tx, const EntityText& entity) const {
  auto st = detail::conn(tx).cached(kUpsertRemote);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return detail::lift_changed(st->execute(entity.entity_type, entity.id, entity.workspace_id, entity.parent_id,
                                          entity.name_lc, entity.version, entity.data, entity.deleted ? 1 : 0,
                                          now_ms()));
}

namespace {

// Needs at least one row, since VALUES cannot be empty. The literal 0 is the dirty flag, and the
// last placeholder reuses the row's data for server_data. The second row, with p = 9, becomes
// (?10,...,?17,0,?18,?16).
std::string upsert_remote_rows_sql(std::size_t rows) {
  std::string sql(kUpsertRemoteRows);
  for (std::size_t r = 0; r < rows; ++r) {
    const int p = static_cast<int>(r) * kRemoteRowParams;
    fmt::format_to(std::back_inserter(sql), "{}(?{},?{},?{},?{},?{},?{},?{},?{},0,?{},?{})", r ? "," : "", p + 1, p + 2,
                   p + 3, p + 4, p + 5, p + 6, p + 7, p + 8, p + 9, p + 7);
  }
  sql += kUpsertRemoteRowsTail;
  return sql;
}

// The SQL depends only on the number of rows, so runs of equal length ask for the same cached
// statement.
Result<void> upsert_remote_rows(db::Connection& conn, std::span<const EntityText> rows) {
  auto st = conn.cached(upsert_remote_rows_sql(rows.size()));
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  int p = 0;
  db::Result<void> bound;
  // After the first failure the remaining binds do nothing, so that error survives to the single
  // check behind the loop.
  auto bind = [&](int index, const auto& value) {
    if (bound) bound = st->bind(p + index, value);
  };
  for (const EntityText& e : rows) {
    bind(1, e.entity_type);
    bind(2, e.id);
    bind(3, e.workspace_id);
    bind(4, e.parent_id);
    bind(5, e.name_lc);
    bind(6, e.version);
    bind(7, e.data);
    bind(8, e.deleted ? 1 : 0);
    bind(9, now_ms());
    // Moves the base to the next row's block of parameters; it must advance exactly as p does in
    // upsert_remote_rows_sql.
    p += kRemoteRowParams;
  }
  if (!bound) return std::unexpected(Error::from_db(std::move(bound.error())));
  // Binding writes nothing; the upsert runs while the statement is stepped, and it has succeeded
  // only once a step reports that nothing is left.
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(Error::from_db(std::move(more.error())));
    if (!*more) return {};
  }
}

}  // namespace

// Cuts the input into runs because SQLite limits the parameters of one statement and each row
// takes nine. With a limit of 100, for example, 250 rows would go as 100, 100 and 50. Input order
// is kept, so a repeated key is tested against the version its earlier row left. On an error the
// runs already done remain in the caller's transaction, which has to be rolled back to undo them.
Result<void> Entities::put_remote_entities_tx(Tx& tx, std::span<const EntityText> entities) const {
  auto& conn = detail::conn(tx);
  while (!entities.empty()) {
    const auto run = entities.first(std::min(entities.size(), kRemoteRowsPerStatement));
    if (auto ok = upsert_remote_rows(conn, run); !ok) return ok;
    entities = entities.subspan(run.size());
  }
  return {};
}

// Only top-level members are merged, and each replaces the stored value whole: {"a":1,"b":{"x":1}}
// patched with {"b":{"y":2}} becomes {"a":1,"b":{"y":2}}. A null in the patch is stored as null
// and does not remove the member. Reading and writing back happen in one write operation.
Result<void> Entities::merge_server_data(std::string_view entity_type, std::string_view id, const Json& patch) const {
  if (!patch.is_object() || patch.empty()) return {};
  return write_op([&](db::Connection& conn) -> Result<void> {
    auto stored =
        lift_optional(conn.query_one<std::optional<std::string>>(detail::kSelectServerData, entity_type, id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The outer optional is empty when there is no row, the inner one when the column is NULL.
    // Either way there is no server copy to patch, and the call succeeds without writing.
    if (!*stored || !**stored) return {};
    auto parsed = kernel::json::parse(***stored);
    // Stored text that does not parse to an object is left as it is, also without an error.
    if (!parsed || !parsed->is_object()) return {};
    for (const auto& [key, value] : patch.items()) (*parsed)[key] = value;
    return detail::lift_changed(
        conn.execute(detail::kSetServerData, entity_type, id, kernel::json::dump(*parsed)));
  });
}

// Workspaces travel down the tree: if A lies under a workspace and B under A, B can be filled only
// once A has its own. Passes repeat until one changes nothing or the limit is reached; rows still
// unfilled then wait for another call. A filled row no longer matches, so the total counts it
// once.
Result<std::int64_t> Entities::fill_workspaces_tx(Tx& tx) const {
  std::int64_t total = 0;
  for (int pass = 0; pass < kFillWorkspacePasses; ++pass) {
    auto changed = detail::conn(tx).execute(kFillWorkspaces);
    if (!changed) return std::unexpected(Error::from_db(std::move(changed.error())));
    total += *changed;
    if (*changed == 0) break;
  }
  return total;
}

// select_ids is pasted into the SQL, so it must be a fixed query yielding one column of ids with
// ?1 as its parameter; outside values go through param. It must run while the entity rows still
// exist if it reads them. Contents marked local are kept.
Result<void> purge_caches_in_tx(Tx& tx, std::string_view select_ids, std::string_view param) {
  const std::string statements[] = {
      fmt::format("DELETE FROM details WHERE id IN ({})", select_ids),
      fmt::format("DELETE FROM served WHERE id IN ({})", select_ids),
      fmt::format("DELETE FROM contents WHERE local=0 AND attachment_id IN ({})", select_ids),
  };
  for (const auto& sql : statements) {
    auto st = detail::conn(tx).prepare(sql);
    if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
    if (auto done = st->execute(param); !done)
      return std::unexpected(Error::from_db(std::move(done.error())));
  }
  return {};
}

namespace {

// The caches go first because select_ids finds its ids in the entity rows that delete_sql removes;
// in the other order it would find none and the caches would stay. The count returned covers
// entity rows only.
Result<std::int64_t> purge(Tx& tx, std::string_view select_ids, std::string_view delete_sql,
                           std::string_view param) {
  if (auto ok = purge_caches_in_tx(tx, select_ids, param); !ok) return std::unexpected(std::move(ok.error()));
  auto st = detail::conn(tx).prepare(delete_sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return lift(st->execute(param));
}

}  // namespace

// Served answers still held in memory are written first, so the purge takes them too.
Result<std::int64_t> Entities::purge_subtree_tx(Tx& tx, std::string_view root_id) const {
  if (auto held = store().served_marks_into_tx(tx); !held) return std::unexpected(std::move(held.error()));
  return purge(tx, kSubtreeIds, kDeleteSubtree, root_id);
}

Result<std::int64_t> Entities::purge_workspace_tx(Tx& tx, std::string_view workspace_id) const {
  // Needed before the purge here as well: marks written afterwards would bring back served answers
  // for rows that are gone.
  if (auto held = store().served_marks_into_tx(tx); !held) return std::unexpected(std::move(held.error()));
  return purge(tx, kWorkspaceIds, kDeleteWorkspace, workspace_id);
}

Result<bool> EntityReads::entity_stored(std::string_view id) const {
  return read_op([&](db::Connection& conn) { return detail::any_row(conn, detail::kEntityIdStored, id); });
}

// Climbs from the entity through its parents until a row is a workspace or names one. For page P
// without a workspace in folder F that has workspace W, the first step moves to F and the second
// returns W. The deleted flag is not looked at, so trashed rows are climbed too. A missing row or
// a top without a workspace gives an empty answer, not an error.
Result<std::optional<std::string>> EntityReads::workspace_of(std::string_view entity_id) const {
  return read_op([&](db::Connection& conn) -> Result<std::optional<std::string>> {
    std::string current(entity_id);
    // The cap ends the climb when parents form a longer cycle; the check inside the loop catches
    // only a row that is its own parent.
    for (int step = 0; step < kWorkspaceWalkSteps; ++step) {
      auto row = detail::lift_optional(conn.query_row(kWorkspaceStep, walk_row, current));
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::optional<std::string>{};
      // Tested before the workspace column, so a workspace answers with its own id whatever that
      // column holds.
      if ((*row)->entity_type == "WORKSPACE") return std::optional<std::string>(std::move(current));
      if ((*row)->workspace_id) return std::move((*row)->workspace_id);
      if (!(*row)->parent_id || *(*row)->parent_id == current) return std::optional<std::string>{};
      current = std::move(*(*row)->parent_id);
    }
    return std::optional<std::string>{};
  });
}

Result<std::optional<Entity>> EntityReads::live_any(std::string_view id) const {
  return read_op([&](db::Connection& conn) { return lift_optional(conn.query_row(detail::kSelectLive, entity_from_row, id)); });
}

// Trashed rows count too, because the query does not test the deleted flag; live_any is the lookup
// to use when only a live entity will do.
Result<std::optional<std::string>> EntityReads::entity_type_of(std::string_view id) const {
  return read_op([&](kernel::db::Connection& conn) { return lift_optional(conn.query_one<std::string>(kEntityTypeOf, id)); });
}

Result<std::optional<Json>> EntityReads::server_copy(std::string_view entity_type, std::string_view id) const {
  return read_op([&](db::Connection& conn) { return server_data_on(conn, entity_type, id); });
}

}  // namespace q7::sync::store
