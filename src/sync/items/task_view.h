// The task object of offline answers: one PROJECTTASK as the interface expects it from the node,
// built from its cached node detail with its local entity data laid over it, so unsent edits show and
// a task the node never described still has every key the interface reads. The task list builds one
// per listed task; the offline task creation shapes its answer with it.
#pragma once
#include "kernel/json.h"
#include "sync/store/store.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace q7::sync::items {

// The task fields a task's entity data carries over its cached detail.
inline constexpr std::array<std::string_view, 24> kTaskKeys = {
    "title",     "description", "status",     "priority",  "typeId",      "performerId",
    "performerIds", "milestoneId", "tags",   "sortOrder", "order",       "parentId",
    "parentType", "sprintId",   "projectId",  "startDate", "dueDate",     "endDate",
    "estimated", "timeLeft",    "timeSpent",  "actualResourceHours", "key", "authorId"};

// The task fields the task object writes as dates (ISO text for a number).
bool is_task_date_key(std::string_view key);

// The task object of `id`: its cached detail read through `handle` (a store failure or a detail that
// is not an object counts as none), then `task_object`.
kernel::json::Json task_view(const store::Reader& handle, std::string_view id, const kernel::json::Json& data,
                             std::int64_t depth, std::int64_t count);

// The task object over a detail already read (`detail`: the node's object, or none for the default
// object): the entity data's task fields laid over it (null included; dates as ISO text, the parent
// type as its number), "id", "timestamp" when missing, "updated", "depth", "subTasksCount",
// "hasChildren", "commentsCount" when missing, "subTasks" null and "offline" true.
kernel::json::Json task_object(std::optional<kernel::json::Json> detail, std::string_view id,
                               const kernel::json::Json& data, std::int64_t depth, std::int64_t count);

}  // namespace q7::sync::items
