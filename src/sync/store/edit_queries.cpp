#include "sync/store/edit_queries.h"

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

}  // namespace

bool created_offline(Store& store, std::string_view entity_type, std::string_view id) {
  auto found = store.with_tx([&](Tx& tx) { return detail::any_row(detail::conn(tx), detail::kUntriedCreate, entity_type, id); });
  return found && *found;
}

Result<std::optional<Json>> server_copy(Store& store, std::string_view entity_type, std::string_view id) {
  return store.with_tx([&](Tx& tx) { return server_data_on(detail::conn(tx), entity_type, id); });
}

Result<void> drop_served_tx(Tx& tx, std::optional<std::string_view> window, std::string_view entity_type,
                            std::string_view id) {
  return lift_changed(detail::conn(tx).execute(detail::kDeleteServed, entity_type, Caches::served_key(id, window)));
}

Result<std::optional<Json>> detail_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  auto text = lift_optional(detail::conn(tx).query_one<std::string>(detail::kSelectDetail, entity_type, id));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Json>{};
  auto value = json::parse(**text);
  if (!value) return std::optional<Json>{};
  return std::optional<Json>(std::move(*value));
}

Result<void> drop_detail_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  return lift_changed(detail::conn(tx).execute(detail::kDeleteDetails, entity_type, id));
}

Result<std::optional<Entity>> find_any_tx(Tx& tx, std::string_view id) {
  return lift_optional(detail::conn(tx).query_row(detail::kSelectLive, entity_from_row, id));
}

Result<void> merge_edit_tx(Tx& tx, std::string_view entity_type, std::string_view id, const Json& body) {
  auto found = lift_optional(detail::conn(tx).query_row(detail::kSelectTyped, entity_from_row, entity_type, id));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  Json data = (*found)->data.is_object() ? (*found)->data : Json::object();
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      bool kept = false;
      for (auto k : kKeptMembers) kept = kept || key == k;
      if (!kept) data[key] = value;
    }
  }
  mirror_title_name(entity_type, data, body);
  return lift_changed(detail::conn(tx).execute(detail::kUpdateData, entity_type, id, json::dump(data), entity_name(data)));
}

Result<void> soft_delete_tx(Tx& tx, std::string_view entity_type, std::string_view id) {
  return lift_changed(detail::conn(tx).execute(kSoftDelete, entity_type, id));
}

Result<std::optional<std::string>> trashed_type(Store& store, std::string_view id) {
  return store.with_tx([&](Tx& tx) { return detail::maybe<std::string>(detail::conn(tx), kTrashedType, id); });
}

Result<void> restore_row_tx(Tx& tx, std::string_view entity_type, std::string_view id, std::int64_t now) {
  return lift_changed(detail::conn(tx).execute(kRestoreRow, entity_type, id, now));
}

Result<std::optional<std::string>> favorite_for(Store& store, std::string_view id) {
  return store.with_tx([&](Tx& tx) { return detail::maybe<std::string>(detail::conn(tx), kFavoriteFor, id); });
}

Result<std::optional<std::string>> favorite_in_workspace(Store& store, std::string_view workspace_id,
                                                         std::string_view item_id) {
  return store.with_tx([&](Tx& tx) {
    return detail::maybe<std::string>(detail::conn(tx), kFavoriteInWorkspace, workspace_id, item_id);
  });
}

}  // namespace q7::sync::store
