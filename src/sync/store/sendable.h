// Whether a recorded write (an HTTP operation: the interface's request kept for the node) may go to
// the node: the one path rule of kernel/node_paths.h, asked where such a write is queued and again
// before a queued one is sent, so that one recorded before the rule, or by any other road, never
// carries the user's token to a path the node would read as another.
#pragma once
#include "kernel/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::store {

// Why the recorded write of `entity_id` with this data may not be sent; none when it may. Its "path"
// must be a text whose every segment is sendable (that it stays on the node is the node address's
// own check); the entity id, which the checks before the sending put in a path of their own, must be
// a sendable segment too.
std::optional<std::string> unsendable_write(const std::optional<kernel::json::Json>& data,
                                            std::string_view entity_id);

}  // namespace q7::sync::store
