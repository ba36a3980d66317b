// The reads and row edits of the offline answers' edits: the never-tried creation test, the pieces of
// a recorded write that must land in the transaction that queues it (edit merged into the row, soft
// delete), the trash lookup and the restore of a row, and the favorite lookups.
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/title_name.h"

#include <array>

namespace q7::sync::store {
namespace db = kernel::db;
namespace json = kernel::json;
using detail::lift_changed;
using detail::lift_optional;

namespace {

constexpr std::string_view kSoftDelete =
    "UPDATE entities SET deleted=1, local_dirty=1 WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kTrashedType = "SELECT entity_type FROM entities WHERE id=?1 AND deleted=1 LIMIT 1";
constexpr std::string_view kRestoreRow =
    "UPDATE entities SET deleted=0, updated_at=?3, "
    "data=CASE WHEN json_valid(data) THEN json_remove(data,'$.deletedAt') ELSE data END "
    "WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kFavoriteFor =
    "SELECT id FROM entities WHERE entity_type='FAVORITE' AND deleted=0 AND "
    "(id=?1 OR json_extract(data,'$.workspaceItemId')=?1) LIMIT 1";
constexpr std::string_view kFavoriteInWorkspace =
    "SELECT id FROM entities WHERE entity_type='FAVORITE' AND deleted=0 AND "
    "(workspace_id=?1 OR json_extract(data,'$.workspaceId')=?1) AND "
    "coalesce(json_extract(data,'$.deleted'),0)=0 AND json_extract(data,'$.workspaceItemId')=?2 "
    "ORDER BY updated_at LIMIT 1";

// Members an edit never carries into the stored data: the item's identity and a comment's own text.
constexpr std::array<std::string_view, 4> kKeptMembers = {"id", "text", "mentions", "collabSource"};

// The stored data (an object, or a new one) with the edit's members merged in.
Json merged_data(const Entity& stored, const Json& edit) {
  Json data = stored.data.is_object() ? stored.data : Json::object();
  if (edit.is_object()) {
    for (const auto& [key, value] : edit.items()) {
      bool kept = false;
      for (auto k : kKeptMembers) kept = kept || key == k;
      if (!kept) data[key] = value;
    }
  }
  return data;
}

Result<std::optional<Entity>> typed_row(Tx& tx, std::string_view entity_type, std::string_view id) {
  return lift_optional(detail::conn(tx).query_row(detail::kSelectTyped, entity_from_row, entity_type, id));
}

}  // namespace

Result<bool> QueryReads::created_offline(std::string_view entity_type, std::string_view id) const {
  return read_op([&](db::Connection& conn) { return detail::any_row(conn, detail::kUntriedCreate, entity_type, id); });
}

Result<std::optional<Json>> EntityReads::server_copy(std::string_view entity_type, std::string_view id) const {
  return read_op([&](db::Connection& conn) { return server_data_on(conn, entity_type, id); });
}

Result<std::optional<Entity>> Entities::live_any_tx(Tx& tx, std::string_view id) const {
  return lift_optional(detail::conn(tx).query_row(detail::kSelectLive, entity_from_row, id));
}

Result<void> Entities::merge_edit_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                     const Json& body) const {
  auto found = typed_row(tx, entity_type, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  Json data = merged_data(**found, body);
  mirror_title_name(entity_type, data, body);
  return lift_changed(detail::conn(tx).execute(detail::kUpdateData, entity_type, id, json::dump(data), entity_name(data)));
}

Result<void> Entities::apply_comment_edit(std::string_view entity_type, std::string_view id,
                                          const Json& members) const {
  return store().with_tx([&](Tx& tx) -> Result<void> {
    auto found = typed_row(tx, entity_type, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(Error(error::NotFound{std::string(entity_type) + " " + std::string(id)}));
    const Json data = merged_data(**found, members);
    return lift_changed(
        detail::conn(tx).execute(detail::kUpdateData, entity_type, id, json::dump(data), entity_name(data)));
  });
}

Result<void> Entities::soft_delete_tx(Tx& tx, std::string_view entity_type, std::string_view id) const {
  return lift_changed(detail::conn(tx).execute(kSoftDelete, entity_type, id));
}

Result<std::optional<std::string>> QueryReads::trashed_type(std::string_view id) const {
  return read_op([&](db::Connection& conn) { return detail::maybe<std::string>(conn, kTrashedType, id); });
}

Result<void> Entities::restore_row_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                      std::int64_t now) const {
  return lift_changed(detail::conn(tx).execute(kRestoreRow, entity_type, id, now));
}

Result<std::optional<std::string>> QueryReads::favorite_for(std::string_view id) const {
  return read_op([&](db::Connection& conn) { return detail::maybe<std::string>(conn, kFavoriteFor, id); });
}

Result<std::optional<std::string>> QueryReads::favorite_in_workspace(std::string_view workspace_id,
                                                                     std::string_view item_id) const {
  return read_op([&](db::Connection& conn) {
    return detail::maybe<std::string>(conn, kFavoriteInWorkspace, workspace_id, item_id);
  });
}

}  // namespace q7::sync::store
