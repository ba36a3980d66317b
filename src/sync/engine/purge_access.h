// Removing the local access rows (roles and permissions) created under an entity that the node never
// saw, together with their untried creations and the entity's own role row.
#pragma once
#include "sync/store/store.h"

#include <string_view>

namespace q7::sync::engine {

// Inside the caller's transaction: the untried CREATE operations of local ROLE and PERMISSION rows
// under `parent_id`, those rows when nothing of theirs is left to send, and the `perms` row keyed by
// `parent_id`. The first failing statement's error is returned.
store::Result<void> purge_access_rows(store::Tx& tx, std::string_view parent_id);

}  // namespace q7::sync::engine
