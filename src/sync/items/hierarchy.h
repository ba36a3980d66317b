// The workspace hierarchy offline: GET /v1/workspaces/items/hierarchy/tree/multiple/{workspace}
// answered from the local copy as the tree of the workspace's pages, projects, sprints, milestones,
// tasks, forms, folders, flows and assistant chats, cut to a depth and optionally filtered by type.
#pragma once
#include "kernel/http.h"
#include "kernel/target.h"
#include "sync/store/store.h"

#include <string_view>

namespace q7::sync::items {

// The trash is refused ("корзина без сети не показывается"); an unknown workspace is a NotFound miss.
// `depth` (default 10, 1 to 64) and `entityTypes` (comma-separated, any case) come from the query.
store::Result<kernel::HttpResponse> hierarchy(const store::Reader& scope, std::string_view workspace_id,
                                              const kernel::Target& target);

}  // namespace q7::sync::items
