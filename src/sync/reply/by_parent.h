// A project's dictionaries as the interface fetches them per parent (task tags, task types, item
// statuses, sprint priorities): the list the node last gave for the parent merged with the entries
// created, changed or deleted here. `by_parent_list` is the reader the dashboard statistics share.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/target.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <optional>
#include <string_view>
#include <vector>

namespace q7::sync::reply {

// The entity type of a dictionary kind: "task-tags" TAG, "task-types" TASKTYPE, "item-statuses"
// ITEMSTATUS, any other kind PRIORITY.
std::string_view dictionary_type(std::string_view kind);

// The dictionary of a parent: the cached node list without the entries deleted or changed here, then
// the local entries (dates as ISO text), sorted stably by (order number, id). With a parent type, local
// entries whose text "parentType" names another type (ASCII case ignored) are left out. None when
// neither a cached list nor a local entry exists.
store::Result<std::optional<std::vector<kernel::json::Json>>> by_parent_list(
    const store::Reader& store, std::string_view kind, std::string_view parent_id,
    std::optional<std::string_view> parent_type);

// GET /v1/{kind}/by-parent?parentId=…[&parentType=…] of a live parent, answered as a JSON array;
// misses are NotFound errors for the read error reply.
store::Result<kernel::HttpResponse> by_parent_read(const store::Reader& store, std::string_view kind,
                                                   const kernel::Target& target);

}  // namespace q7::sync::reply
