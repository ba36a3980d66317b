// Task keys: the "PROJECT-12" name a task gets from its project's key and a number. A new task takes
// the number after the largest one already given under its project's prefix, counting the keys of
// both the tasks' entity data (tasks from the node) and their cached details (tasks made here). Tasks
// open by key offline, found in one query whatever the number of tasks.
#pragma once
#include "kernel/http.h"
#include "kernel/target.h"
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// The number of a key under the prefix ("ABC-" and "ABC-12" give 12): the rest after the prefix
// (byte for byte) read as a decimal integer with an optional sign; none for any other key.
std::optional<std::int64_t> task_key_number(std::string_view key, std::string_view prefix);

// The key of a new task of the project: its key (the project's cached detail first, then its entity
// data), "-" and one more than the largest number given under that prefix (1 for the first; the
// largest integer stays as it is). None when the project has no key; the store's error when the
// project or the keys given so far cannot be read (a guess could give a key twice).
store::Result<std::optional<std::string>> next_task_key(const store::Reader& store, std::string_view project_id);

// The first live task whose key is `key` ignoring ASCII case, in the workspace when one is given.
store::Result<std::optional<store::Entity>> find_task_by_key(const store::Reader& store, std::string_view key,
                                                             std::optional<std::string_view> workspace_id);
store::Result<std::optional<std::string>> task_id_by_key(const store::Reader& store, std::string_view key,
                                                         std::optional<std::string_view> workspace_id);

// GET /v1/project/task/by-key?key=…[&workspaceId=…]: {"key", "projectId", "task"}. NotFound "нужен
// key" without a key, NotFound "задачи {key} нет в копии" without such a task.
store::Result<kernel::HttpResponse> task_by_key(const store::Reader& store, const kernel::Target& target);

}  // namespace q7::sync::items
