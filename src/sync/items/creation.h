// What every offline creation of a workspace item shares: the order value of an item appended under a
// parent, the project that owns an item, the sprint a new task falls into, the common JSON object of a
// new entity, and the step that records the entity with its CREATE operation. Only the recording step
// fails; the others give their defaults when the store cannot tell.
#pragma once
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// One more than the largest value of the field among the live siblings of the type under the parent
// (saturated at the largest integer); 0 without such a sibling; the store's error when it fails.
store::Result<std::int64_t> next_order(store::Store& store, std::string_view entity_type, std::string_view parent_id,
                        store::OrderField field);

// The project that owns an item: a PROJECT itself, else the first "projectId" text on the way up the
// parents; at most 32 entities are visited. None when the walk ends without one; the store's error
// when a read on the way fails.
store::Result<std::optional<std::string>> owning_project(store::Store& store, std::optional<std::string_view> id);

// The sprint a new task of the project goes to: the project's live sprints by (order, created text),
// the first not ended ("status" exactly "END"), else the first; none without a sprint; the store's
// error when the sprints cannot be read.
store::Result<std::optional<std::string>> first_sprint(store::Store& store, std::string_view project_id);

// The common object of a new entity: id, type, parent and its type number, workspace (as "rootId" and
// "workspaceId"), both times, the inherit flags, the author and the fixed defaults.
store::Result<kernel::json::Json> new_entity_object(store::Store& store, std::string_view entity_type, std::string_view id,
                                     std::string_view parent_id, std::string_view parent_type,
                                     std::optional<std::string_view> workspace_id, bool inherit,
                                     std::string_view time);

// Cache writes a creation makes together with its queued operation (details, served answers).
using CreateWrites = std::function<store::Result<void>(store::Tx&)>;

// Records a new entity and its CREATE operation: the role for creating the type is checked at the
// parent the data names first; then the entity row, the operation and `writes` go in one transaction.
// When the client's operation id is already queued nothing is written (`writes` is not run) and the
// result is the entity id of that earlier operation (NotFound "операция" when it cannot be read back).
// Otherwise none: the entity was recorded.
store::Result<std::optional<std::string>> enqueue_create_op(disk::Disk& disk, std::string_view entity_type,
                                                            std::string_view id,
                                                            std::optional<std::string> client_op_id,
                                                            kernel::json::Json data,
                                                            std::optional<std::string> workspace_id,
                                                            const CreateWrites& writes = {});

}  // namespace q7::sync::items
