// Store reads and writes the offline edits need beyond the store's own class: the never-tried
// creation test, the pieces of a recorded write that must land in the transaction that queues it
// (served answer dropped, detail read, edit merged into the row, soft delete), the trash lookup and
// the restore of a row, and the favorite lookups. The `_tx` ones run in the caller's transaction; the
// others lock the connection they need themselves.
#pragma once
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::store {

// The queue holds a creation of the entity that is pending and was never tried; false on any failure.
bool created_offline(Store& store, std::string_view entity_type, std::string_view id);

// The node's last copy of the entity as its server data; none without one (or without a row).
Result<std::optional<Json>> server_copy(Store& store, std::string_view entity_type, std::string_view id);

// The answer served to the window for the entity is forgotten.
Result<void> drop_served_tx(Tx& tx, std::optional<std::string_view> window, std::string_view entity_type,
                            std::string_view id);
// The cached detail; text that is not JSON reads as none.
Result<std::optional<Json>> detail_tx(Tx& tx, std::string_view entity_type, std::string_view id);
Result<void> drop_detail_tx(Tx& tx, std::string_view entity_type, std::string_view id);
// The live entity with this id, of any type.
Result<std::optional<Entity>> find_any_tx(Tx& tx, std::string_view id);
// Copies every member of `body` but "id", "text", "mentions" and "collabSource" into the row's data,
// keeps "title" and "name" in step and refreshes the lower-case name; the local-changes flag, the
// version and the queue are untouched. Nothing when the row is not stored.
Result<void> merge_edit_tx(Tx& tx, std::string_view entity_type, std::string_view id, const Json& body);
// Marks the row of exactly this type deleted and locally changed.
Result<void> soft_delete_tx(Tx& tx, std::string_view entity_type, std::string_view id);

// The entity type of a row with this id that is marked deleted; none when there is none.
Result<std::optional<std::string>> trashed_type(Store& store, std::string_view id);
// Clears the row's deleted flag, sets its update time and drops "deletedAt" from JSON data.
Result<void> restore_row_tx(Tx& tx, std::string_view entity_type, std::string_view id, std::int64_t now);

// The first live favorite whose id, or whose "workspaceItemId", is `id`.
Result<std::optional<std::string>> favorite_for(Store& store, std::string_view id);
// A live favorite of the workspace (by row or by data) that points at the item and is not marked
// deleted in its data.
Result<std::optional<std::string>> favorite_in_workspace(Store& store, std::string_view workspace_id,
                                                         std::string_view item_id);

}  // namespace q7::sync::store
