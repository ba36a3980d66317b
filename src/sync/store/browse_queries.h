// Store reads the offline browsing answers need beyond the store's own class: the live entity of an
// id through a chosen connection, the kinds of an item's children, the owner recorded in an item's
// roles, favorites and role records of the interface, the ids of deleted dictionary entries and the
// items of a workspace's hierarchy. Each reads on the connection of the `Reader` it is handed (the
// reader connection inside `Store::reading`).
#pragma once
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// The live (not deleted) entity with this id, of any type; none when there is none.
Result<std::optional<Entity>> find_live(const Reader& reader, std::string_view id);

// The distinct entity types of the live children of an item, access rows, comments and attachments
// left out.
Result<std::vector<std::string>> child_types(const Reader& reader, std::string_view parent_id);

// The "userId" of the first live owner role ("roleType" "mO") under the item, as text; none without
// one (or when it is null).
Result<std::optional<std::string>> owner_user_id(const Reader& reader, std::string_view item_id);

// One favorite of the interface: its own id and the item it marks.
struct FavoriteRow {
  std::string favorite_id;
  std::string item_id;
  friend bool operator==(const FavoriteRow&, const FavoriteRow&) = default;
};

// The live favorites of a workspace (by their workspace column or their data's "workspaceId") that
// their data does not mark deleted, oldest change first. Rows without an item id, or whose item id is
// not text, are left out.
Result<std::vector<FavoriteRow>> favorite_rows(const Reader& reader, std::string_view workspace_id);

// The data of the live ROLE entities whose data names the item as "workspaceItemId", in row order;
// data that is not JSON is left out.
Result<std::vector<Json>> role_records(const Reader& reader, std::string_view item_id);

// Ids of the deleted entities of a type under a parent.
Result<std::vector<std::string>> deleted_child_ids(const Reader& reader, std::string_view entity_type,
                                                   std::string_view parent_id);

// The live items of a workspace that its hierarchy shows (pages, projects, sprints, milestones, tasks,
// forms, folders, flows and assistant chats), read whole in one query; rows that cannot be read are
// left out.
Result<std::vector<Entity>> hierarchy_items(const Reader& reader, std::string_view workspace_id);

}  // namespace q7::sync::store
