// Store reads and writes the sync service's hooks need beyond the store's own class: the live entity
// of an id whatever its type, an edit merged into an entity's data as the node would keep it, and a
// queued operation by its op id. Each one locks the connection it needs itself.
#pragma once
#include "sync/store/store.h"

#include <optional>
#include <string_view>

namespace q7::sync::store {

// The live (not deleted) entity with this id, of any type; none when there is none.
Result<std::optional<Entity>> find_any(Store& store, std::string_view id);

// Inserts every member of `members` into the entity's data except "id", "text", "mentions" and
// "collabSource", and refreshes its lower-case name. NotFound when the entity is not stored.
Result<void> apply_comment_edit(Store& store, std::string_view entity_type, std::string_view id,
                                const Json& members);

// The queued operation with this op id, none when there is none.
Result<std::optional<Op>> op_by_op_id(Store& store, std::string_view op_id);

}  // namespace q7::sync::store
