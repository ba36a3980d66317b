// Small lookups over one account's local data that the offline answers share: the workspace of an
// item, the role on an entity, the live entity of an id whatever its type, and the name shown for a
// queued operation. A failed read of the store is the caller's error, never "none".
#pragma once
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::reply {

// The workspace an item belongs to; none for an unknown id.
store::Result<std::optional<std::string>> workspace_of(disk::Disk& disk, std::string_view item_id);

// The role text on the entity (its workspace as fallback) as a JSON string; null when none is known.
store::Result<kernel::json::Json> role_value(const store::Reader& store, const store::Entity& entity);

// The live entity with this id, of any type; none when there is none.
store::Result<std::optional<store::Entity>> find_any(const store::Reader& store, std::string_view id);

// The name shown for a queued operation: the display name of a CREATE's or UPDATE's data, of a
// recorded write's body, else of the stored entity; none when nothing names it.
store::Result<std::optional<std::string>> op_display_name(const store::Reader& store, const store::Op& op);

}  // namespace q7::sync::reply
