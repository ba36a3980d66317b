/*
 * Refuses a recorded write at the first test it fails, path before entity id, and hands back the
 * reason as text; an empty result means both passed.
 */
#include "sync/store/sendable.h"

#include "kernel/node_paths.h"
#include "kernel/target.h"

#include <fmt/format.h>

namespace q7::sync::store {

std::optional<std::string> unsendable_write(const std::optional<kernel::json::Json>& data,
                                            std::string_view entity_id) {
  const std::optional<std::string_view> path =
      data ? kernel::json::get_str(*data, "path") : std::optional<std::string_view>();
  // Absent data lands here too, so a write without data is refused, not passed.
  if (!path) return std::string("нет пути");
  if (!kernel::node_paths::sendable_path(kernel::Target(*path))) {
    return fmt::format("путь {} не отправляется на узел", *path);
  }
  // A write failing both tests reports only its path.
  if (!kernel::node_paths::sendable_segment(entity_id)) {
    return fmt::format("id {} не отправляется на узел", entity_id);
  }
  return std::nullopt;
}

}  // namespace q7::sync::store
