// What the workspace item answers read off an entity, shared by the item trees, the folder contents
// and the workspace hierarchy: the first present member of a list, the item's creator and order, its
// children sorted as the interface lists them, whether it has children worth opening, the time it was
// deleted, and the tree item object itself. Reads go to the connection of the `Reader` handed in; a
// failed read is the caller's error, never a value made up in its place.
#pragma once
#include "kernel/json.h"
#include "sync/store/store.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::reply {

// The first of the object's members that is present and not null; null when none is (or the value is
// not an object).
kernel::json::Json first_of(const kernel::json::Json& data, std::initializer_list<std::string_view> keys);

// The member, or null when absent.
kernel::json::Json member_or_null(const kernel::json::Json& data, std::string_view key);

// Who made the item: data.createdBy or data.ownerId; else the user of its owner role; else, for an item
// the node has never acknowledged and that is changed here, the account's own user; else null.
store::Result<kernel::json::Json> created_by(const store::Reader& store, const store::Entity& entity);

// The item's order: data.order or data.sortOrder when a number or a non-empty text, else the same
// members of its cached detail; null otherwise.
store::Result<kernel::json::Json> item_order(const store::Reader& store, const store::Entity& entity);

// Sorts by display name (the lower-cased name that fills `name_lc`): entities without one first, then
// ascending byte order; equal names keep their order. Each name is computed once.
void sort_by_display_name(std::vector<store::Entity>& entities);

// The live children of an item (a replaced local id resolved first) of any type but access rows and
// comments, attachments only when asked, sorted by display name.
store::Result<std::vector<store::Entity>> children_of(const store::Reader& store, std::string_view id,
                                                      bool include_attachments);

// The item has a live child worth opening in the tree: with a type filter, one of those types; without
// one, anything but a folder (attachments, access rows and comments never count).
store::Result<bool> has_children(const store::Reader& store, std::string_view id,
                                 const std::vector<std::string>& type_filter);

// When a deleted item was deleted, as ISO text: its data's deletedAt unless that is the "never" time of
// 1970, else its updatedAt, else now.
kernel::json::Json deleted_at(const store::Entity& entity);

// The item object of the item trees, with `children` null when none are handed in.
store::Result<kernel::json::Json> tree_item(const store::Reader& store, const store::Entity& entity,
                             std::optional<kernel::json::Json> children, bool has_children, kernel::json::Json role);

}  // namespace q7::sync::reply
