/*
 * Drops fixed sets of members from a JSON object in place. Both strippers hand a key table to one
 * shared eraser and leave anything that is not an object untouched.
 */
#include "sync/perm/field_rights.h"
#include "kernel/text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace q7::sync::perm::field_rights {
namespace {

constexpr std::array<std::string_view, 17> kAccessKeys = {
    "inheritAccess", "inheritRoles", "accessIsolated", "accessMethods", "accessMethodList", "public",
    "isPublic",      "publicFlag",   "publicRootId",   "publicAccess",  "createdBy",        "created_by",
    "updatedBy",     "updated_by",   "ownerId",        "owner_id",      "isShared"};

constexpr std::array<std::string_view, 4> kAuthorshipKeys = {"createdBy", "created_by", "updatedBy",
                                                             "updated_by"};

// Looks only at the object's own members, so a listed key inside a nested object stays. A key that
// is absent adds nothing to the count.
template <std::size_t N>
std::size_t erase_keys(kernel::json::Json& object, const std::array<std::string_view, N>& keys) {
  std::size_t removed = 0;
  for (auto key : keys) removed += object.erase(std::string(key));
  return removed;
}

}  // namespace

bool is_access_key(std::string_view key) {
  return std::find(kAccessKeys.begin(), kAccessKeys.end(), key) != kAccessKeys.end();
}

std::size_t strip_on_edit(std::string_view entity_type, kernel::json::Json& object) {
  if (kernel::text::iequals_ascii(entity_type, "ROLE") ||
      kernel::text::iequals_ascii(entity_type, "PERMISSION"))
    return 0;
  if (!object.is_object()) return 0;
  return erase_keys(object, kAccessKeys);
}

void strip_legacy(std::string_view operation, kernel::json::Json& value) {
  if (!value.is_object()) return;
  // The authorship keys are also in the access table, so both branches remove them. Any text other
  // than CREATE, the empty one included, takes the wider table.
  if (kernel::text::iequals_ascii(operation, "CREATE")) {
    erase_keys(value, kAuthorshipKeys);
  } else {
    erase_keys(value, kAccessKeys);
  }
}

}  // namespace q7::sync::perm::field_rights
