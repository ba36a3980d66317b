// The reads behind the offline answers' edits: the never-tried creation test, the trash lookup and
// the favorite lookups. The row edits themselves are the entities' (entity_edits.cpp).
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

namespace q7::sync::store {
namespace db = kernel::db;

namespace {

// The table's key is type plus id, so several deleted rows may share an id; with no ORDER BY,
// which of their types comes back is not fixed.
constexpr std::string_view kTrashedType = "SELECT entity_type FROM entities WHERE id=?1 AND deleted=1 LIMIT 1";
// One bound value serves both tests, so callers may pass either the favorite's own id or the id of
// the item it marks.
constexpr std::string_view kFavoriteFor =
    "SELECT id FROM entities WHERE entity_type='FAVORITE' AND deleted=0 AND "
    "(id=?1 OR json_extract(data,'$.workspaceItemId')=?1) LIMIT 1";
// A "deleted" member missing from the data reads as NULL, which coalesce turns into 0, so such a
// favorite counts as live; a JSON true extracts as 1 and rules the row out. Among several matches
// the one with the oldest update time wins.
constexpr std::string_view kFavoriteInWorkspace =
    "SELECT id FROM entities WHERE entity_type='FAVORITE' AND deleted=0 AND "
    "(workspace_id=?1 OR json_extract(data,'$.workspaceId')=?1) AND "
    "coalesce(json_extract(data,'$.deleted'),0)=0 AND json_extract(data,'$.workspaceItemId')=?2 "
    "ORDER BY updated_at LIMIT 1";

}  // namespace

Result<bool> QueryReads::created_offline(std::string_view entity_type, std::string_view id) const {
  return read_op([&](db::Connection& conn) { return detail::any_row(conn, detail::kUntriedCreate, entity_type, id); });
}

Result<std::optional<std::string>> QueryReads::trashed_type(std::string_view id) const {
  return read_op([&](db::Connection& conn) { return detail::maybe<std::string>(conn, kTrashedType, id); });
}

Result<std::optional<std::string>> QueryReads::favorite_for(std::string_view id) const {
  return read_op([&](db::Connection& conn) { return detail::maybe<std::string>(conn, kFavoriteFor, id); });
}

// The argument order matters: the workspace binds to ?1 and the item to ?2.
Result<std::optional<std::string>> QueryReads::favorite_in_workspace(std::string_view workspace_id,
                                                                     std::string_view item_id) const {
  return read_op([&](db::Connection& conn) {
    return detail::maybe<std::string>(conn, kFavoriteInWorkspace, workspace_id, item_id);
  });
}

}  // namespace q7::sync::store
