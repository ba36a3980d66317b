// Roles per workspace and the walk that finds the role of any entity through its parents.
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/limits.h"
#include "sync/store/store.h"

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

// At most one row matches: the upsert below needs `workspace_id` to be unique for its ON CONFLICT.
constexpr std::string_view kSelectRole = "SELECT role FROM perms WHERE workspace_id=?1";
constexpr std::string_view kUpsertRole =
    "INSERT INTO perms(workspace_id,role,updated_at) VALUES(?1,?2,?3) "
    "ON CONFLICT(workspace_id) DO UPDATE SET role=?2, updated_at=?3";
constexpr std::string_view kSelectScoped = "SELECT workspace_id FROM perms";
// Matches by id alone, without the entity type; LIMIT 1 keeps the answer to one row should several
// share the id.
constexpr std::string_view kSelectParent = "SELECT parent_id FROM entities WHERE id=?1 LIMIT 1";

Result<std::optional<std::string>> role_of(db::Connection& conn, std::string_view workspace_id) {
  return lift_optional(conn.query_one<std::string>(kSelectRole, workspace_id));
}

}  // namespace

// The nearest role wins: the walk asks for a role on `id` itself, then on each parent in turn. For
// a file in a folder in workspace W, with a role on W only, it looks up the file, the folder, then
// W. A database error ends the walk at once and is never reported as "no role".
Result<std::optional<std::string>> role_chain_on(db::Connection& conn, std::string_view id,
                                              std::optional<std::string_view> fallback_ws) {
  std::string current(id);
  // The limit is tested after the role lookup, so a limit of 2 still checks three ids: `id`, its
  // parent and its grandparent.
  for (int steps = 0;; ++steps) {
    auto role = role_of(conn, current);
    if (!role) return role;
    if (*role) return role;
    // A deeper chain, or a cycle through parent_id, ends the walk here.
    if (steps == kRoleWalkSteps) break;
    auto parent = lift_optional(conn.query_one<std::optional<std::string>>(kSelectParent, current));
    if (!parent) return std::unexpected(std::move(parent.error()));
    // Two kinds of absence end the climb alike: no row for `current`, and a row whose parent is
    // NULL.
    if (!*parent || !**parent) break;
    current = std::move(***parent);
  }
  // Also reached when the step limit cuts the walk short. The fallback gets a single direct
  // lookup; its own parents are not climbed.
  if (!fallback_ws) return std::optional<std::string>{};
  return role_of(conn, *fallback_ws);
}

// Runs on the transaction's own connection, so it sees roles and parents changed earlier in that
// transaction and not yet committed.
Result<std::optional<std::string>> role_chain_tx(Tx& tx, std::string_view id,
                                                 std::optional<std::string_view> fallback_ws) {
  return role_chain_on(detail::conn(tx), id, fallback_ws);
}

// Exact lookup without inheritance; `role_for` is the one that climbs.
Result<std::optional<std::string>> EntityReads::role(std::string_view workspace_id) const {
  return read_op([&](db::Connection& conn) {
    auto st = conn.prepare(kSelectRole);
    if (!st) return Result<std::optional<std::string>>(std::unexpect, Error::from_db(std::move(st.error())));
    return lift_optional(st->query_one<std::string>(workspace_id));
  });
}

Result<void> Entities::set_role_tx(Tx& tx, std::string_view workspace_id, std::string_view role) const {
  auto st = detail::conn(tx).prepare(kUpsertRole);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return lift_changed(st->execute(workspace_id, role, now_ms()));
}

Result<void> Entities::drop_role_tx(Tx& tx, std::string_view workspace_id) const {
  auto st = detail::conn(tx).prepare(detail::kDeleteRole);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return lift_changed(st->execute(workspace_id));
}

// The ids come in no promised order, as the query has no ORDER BY.
Result<std::vector<std::string>> EntityReads::scoped_role_ids() const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectScoped, [](const db::Row& row) { return row.get<std::string>(0); }));
  });
}

// The whole walk runs inside one `read_op`, so every step uses the same connection.
Result<std::optional<std::string>> EntityReads::role_for(std::string_view id,
                                                   std::optional<std::string_view> fallback_ws) const {
  return read_op([&](db::Connection& conn) { return role_chain_on(conn, id, fallback_ws); });
}

}  // namespace q7::sync::store
