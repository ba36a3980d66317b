/*
 * Answers small questions about an entity or a queued operation by asking the disk or the store.
 * Results keep two kinds of "no" apart: the outer layer carries a failed read, the inner optional
 * an absent value, and callers must test them in that order.
 */
#include "sync/reply/lookups.h"

#include "sync/store/store.h"

namespace q7::sync::reply {
using kernel::json::Json;

store::Result<std::optional<std::string>> workspace_of(disk::Disk& disk, std::string_view item_id) {
  return disk.workspace_of(item_id);
}

store::Result<Json> role_value(const store::Reader& store, const store::Entity& entity) {
  std::optional<std::string_view> workspace;
  // The view points into the entity's own string, so it is valid only while the entity lives.
  // Without a workspace the lookup gets an empty optional.
  if (entity.workspace_id) workspace = *entity.workspace_id;
  auto role = store.entities().role_for(entity.id, workspace);
  if (!role) return std::unexpected(std::move(role.error()));
  if (!*role) return Json(nullptr);
  return Json(std::move(**role));
}

store::Result<std::optional<store::Entity>> find_any(const store::Reader& store, std::string_view id) {
  auto found = store.entities().live_any(id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<store::Entity>{};
  // Read again by type, so a replaced local id resolves as every typed read does.
  return store.entities().entity((*found)->entity_type, id);
}

store::Result<std::optional<std::string>> op_display_name(const store::Reader& store, const store::Op& op) {
  using store::Operation;
  if ((op.operation == Operation::Create || op.operation == Operation::Update) && op.data) {
    if (auto name = store::display_name(*op.data)) return name;
  } else if (op.operation == Operation::Http && op.data) {
    if (const Json* body = kernel::json::find(*op.data, "body")) {
      // A body without a name does not end the search; control goes on to the stored entity below.
      if (auto name = store::display_name(*body)) return name;
    }
  }
  auto entity = store.entities().entity(op.entity_type, op.entity_id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  if (!*entity) return std::optional<std::string>{};
  return store::display_name((*entity)->data);
}

}  // namespace q7::sync::reply
