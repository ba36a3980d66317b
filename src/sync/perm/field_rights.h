// Field rights: the members of an entity's JSON that carry access settings,
// authorship or ownership. The node alone decides them; the program never sends them as part of an edit and
// drops them from edits inherited from the earlier product's queue.
#pragma once
#include "kernel/json.h"

#include <cstddef>
#include <string_view>

namespace q7::sync::perm::field_rights {

// True when `key` is one of the access members, compared byte for byte.
bool is_access_key(std::string_view key);

// Removes every access member from an edit of an entity (changes `object` in place) and returns how
// many went. Roles and permissions are themselves access data and travel whole.
std::size_t strip_on_edit(std::string_view entity_type, kernel::json::Json& object);

// Cleans an edit of the earlier product's queue: a creation keeps its access settings but loses its
// authorship; every other kind loses every access member. Values that are not objects stay as they are.
void strip_legacy(std::string_view operation, kernel::json::Json& value);

}  // namespace q7::sync::perm::field_rights
