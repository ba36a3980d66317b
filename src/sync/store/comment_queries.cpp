// The reads behind comments written here, behind node answers amended with what is not sent yet and
// behind the sync service's hooks: the comments whose creation the node has not accepted, one level of
// a comment thread, whether an item exists only here so far, and the unsent operations of one entity.
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;

namespace {

// Through the queue's (entity_type, entity_id, state) index: the COMMENT creations not yet done.
constexpr std::string_view kPendingComments =
    "SELECT e.* FROM entities e JOIN (SELECT entity_id, min(seq) AS first FROM ops "
    "WHERE entity_type='COMMENT' AND operation='CREATE' AND state<>'done' GROUP BY entity_id) o "
    "ON e.entity_type='COMMENT' AND e.id=o.entity_id WHERE e.deleted=0 ORDER BY o.first";
// Through the (entity_type, parent_id) index, one level of a thread at a time; the parents come as
// one bound JSON array so the text stays the same whatever their number.
constexpr std::string_view kReplies =
    "SELECT * FROM entities WHERE entity_type='COMMENT' AND parent_id IN (SELECT value FROM json_each(?1)) "
    "AND deleted=0 ORDER BY name_lc, rowid";
constexpr std::string_view kCreationUnsettled =
    "SELECT EXISTS(SELECT 1 FROM ops WHERE entity_id=?1 AND operation='CREATE' AND state IN "
    "('pending','inflight'))";
constexpr std::string_view kUnsentOf =
    "SELECT * FROM ops WHERE entity_id=?1 AND state IN " Q7_SYNC_UNSENT_STATES " ORDER BY seq";

}  // namespace

Result<std::vector<Entity>> QueryReads::pending_comment_rows() const {
  return read_op([&](db::Connection& conn) { return lift(conn.query_all(kPendingComments, entity_from_row)); });
}

Result<std::vector<Entity>> QueryReads::comment_replies(std::span<const std::string> parent_ids) const {
  if (parent_ids.empty()) return std::vector<Entity>{};
  Json ids = Json::array();
  for (const auto& id : parent_ids) ids.push_back(id);
  const std::string bound = kernel::json::dump(ids);
  return read_op([&](db::Connection& conn) { return lift(conn.query_all(kReplies, entity_from_row, bound)); });
}

Result<bool> QueryReads::creation_unsettled(std::string_view entity_id) const {
  return read_op([&](db::Connection& conn) { return detail::one<bool>(conn, kCreationUnsettled, entity_id); });
}

Result<std::vector<Op>> QueryReads::unsent_ops_of(std::string_view entity_id) const {
  return read_op([&](db::Connection& conn) { return lift(conn.query_all(kUnsentOf, op_row_lean, entity_id)); });
}

}  // namespace q7::sync::store
