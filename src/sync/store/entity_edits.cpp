// The row edits of the offline answers' edits: the pieces of a recorded write that must land in the
// transaction that queues it (the edit merged into the row, the soft delete, the restore of a row) and
// a comment's edit kept as the node keeps it.
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/title_name.h"

#include <array>

namespace q7::sync::store {
namespace json = kernel::json;
using detail::lift_changed;
using detail::lift_optional;

namespace {

constexpr std::string_view kSoftDelete =
    "UPDATE entities SET deleted=1, local_dirty=1 WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kRestoreRow =
    "UPDATE entities SET deleted=0, updated_at=?3, "
    "data=CASE WHEN json_valid(data) THEN json_remove(data,'$.deletedAt') ELSE data END "
    "WHERE entity_type=?1 AND id=?2";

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

Result<void> Entities::restore_row_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                      std::int64_t now) const {
  return lift_changed(detail::conn(tx).execute(kRestoreRow, entity_type, id, now));
}

}  // namespace q7::sync::store
