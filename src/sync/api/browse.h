// The workspace browsed offline, as the read dispatcher (dispatch.h) answers it from the local copy:
// item trees (and the trash tree) and paths; folders, their contents, attachment files and the
// disk search; the page tree of a workspace, favorites, access roles and meeting models. Every reader
// reads through the scope it is handed (the store's reader connection); a miss is a NotFound error
// for the read error reply, and only live entities are listed, the trash tree aside.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/api/handle.h"
#include "sync/store/store.h"
#include "kernel/target.h"

#include <string_view>

namespace q7::sync::api {

// GET /v1/items/tree/{id}[?depth=…&entityTypes=…&deletedFilter=onlyDeleted]: the item with its
// children down to the depth (1 to 8), folders left to the folder contents; or the trash below it.
store::Result<kernel::HttpResponse> items_tree(const store::Reader& scope, std::string_view id, const kernel::Target& target);

// GET /v1/items/tree/{id}/path: the chain of live parents from the top down to the item (at most 64).
store::Result<kernel::HttpResponse> item_path(const store::Reader& scope, std::string_view id);

// GET /v1/folders/{id}: the folder's own record, also when it is marked deleted.
store::Result<kernel::HttpResponse> folder_read(const store::Reader& scope, std::string_view id);

// GET /v1/folders/{id}/contents[?search=…&type=folder|file]: the entries of any live item.
store::Result<kernel::HttpResponse> folder_contents(const api::SyncHandle& h, const store::Reader& scope,
                                                    std::string_view id, const kernel::Target& target);

// GET /v1/attachments/{id}[/content]: the attachment's stored file as a download; 503
// CONTENT_UNAVAILABLE when its content is not on the computer.
store::Result<kernel::HttpResponse> attachment_file(const api::SyncHandle& h, const store::Reader& scope,
                                                    std::string_view id);

// GET /v1/disk/search, /v1/folders/search: folders and files by name (query, q or search), at most 50.
store::Result<kernel::HttpResponse> disk_search(const api::SyncHandle& h, const store::Reader& scope,
                                                const kernel::Target& target);

// GET /v1/pages/workspace/{workspace}: the workspace's page tree, to any depth.
store::Result<kernel::HttpResponse> pages_of_workspace(const store::Reader& scope, std::string_view workspace_id);

// GET /v1/favorites/workspace/{workspace}: the user's favorites whose items are stored and live.
store::Result<kernel::HttpResponse> favorites(const store::Reader& scope, std::string_view workspace_id);

// GET /v1/access/roles?workspaceItemId=…: the role records of an item.
store::Result<kernel::HttpResponse> access_roles(const store::Reader& scope, const kernel::Target& target);

// GET /v1/pages/{id}/meeting-model: the cached meeting model of a page.
store::Result<kernel::HttpResponse> meeting_model(const store::Reader& scope, std::string_view page_id);

// The content entry of folder contents and search results.
kernel::json::Json content_item(const store::Entity& entity, bool available, kernel::json::Json role);

}  // namespace q7::sync::api
