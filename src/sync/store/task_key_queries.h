// Store reads behind task keys ("ABC-12"): the keys already given under a project's prefix, for
// numbering a new task, and the task a key opens. A task's key is its entity data's "key" when that is
// a string, else the "key" string of its cached detail. Each is one query over the store, never one
// read per task; each reads on the connection of the `Reader` it is handed.
#pragma once
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// Every "key" string of a PROJECTTASK's entity data or cached detail (deleted tasks too) that begins
// with `prefix`, byte for byte; in no particular order, repeats kept.
Result<std::vector<std::string>> task_keys_with_prefix(const Reader& reader, std::string_view prefix);

// The first live PROJECTTASK (in `EntityReads::list`'s order: by lower-case name), of the workspace when
// one is given, whose key equals `key` with ASCII letters compared without case; none without one.
Result<std::optional<Entity>> task_with_key(const Reader& reader, std::string_view key,
                                            std::optional<std::string_view> workspace_id);

}  // namespace q7::sync::store
