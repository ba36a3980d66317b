// The two tables of offline routes: which interface reads and which writes the account's local data
// can answer, decided by the number of path segments and the exact text of fixed segments (the paths
// arrive as the interface sent them to the node). Matching reads nothing but the request line; the
// dispatchers (dispatch.h) run the handler of the row.
#pragma once
#include "sync/api/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::dispatch {

// The URI's path without its query, leading "/" stripped, split at every "/" (empty segments count).
using api::path_segments;

enum class ReadRoute : std::uint8_t {
  Search,               // /v1/disk/search, /v1/folders/search
  PageDetail,           // /v1/pages/{id}
  AccessRoles,          // /v1/access/roles
  Folder,               // /v1/folders/{id}
  CommentsTree,         // /v1/comments/tree2
  DiskGuardIncidents,   // /v1/disk-guard/incidents
  AttachmentsByParent,  // /v1/attachments/by-parent
  AttachmentFile,       // /v1/attachments/{id}, /v1/attachments/{id}/content
  ByParentDictionary,   // /v1/{kind}/by-parent; `word` is the kind
  FormRead,             // /v1/forms/{uuid}[/{uiConfig|editorConfig}]; `word` is the sub-document
  ProjectDetail,        // /v1/project/{id}
  ItemsTree,            // /v1/items/tree/{id}
  WorkspacePages,       // /v1/pages/workspace/{workspace}
  MeetingModel,         // /v1/pages/{id}/meeting-model
  FolderContents,       // /v1/folders/{id}/contents
  TaskByKeyQuery,       // /v1/project/task/by-key
  TaskByKeyPath,        // /v1/project/task/{key}; `id` is the key
  TaskDetail,           // /v1/project/task/{id}
  Favorites,            // /v1/favorites/workspace/{workspace}
  ItemPath,             // /v1/items/tree/{id}/path
  Hierarchy,            // /v1/workspaces/items/hierarchy/tree/multiple/{workspace}
};

struct ReadMatch {
  ReadRoute route;
  std::string id;    // the path's id or workspace as sent (not percent-decoded); a task key decoded
  std::string word;  // the dictionary kind or the form's sub-document
  friend bool operator==(const ReadMatch&, const ReadMatch&) = default;
};

// The read row a GET request takes; none for any other method or a path no row holds.
std::optional<ReadMatch> match_read(std::string_view method, std::string_view uri);

enum class WriteRoute : std::uint8_t {
  CreateFlow,           // POST /v1/flow (L)
  CreateForm,           // POST /v1/forms, POST /v1/forms/ui
  CreateFolder,         // POST /v1/folders
  CreateProject,        // POST /v1/project (L)
  CreateTag,            // POST /v1/task-tags (L)
  Upload,               // POST /v1/attachments
  CommentCreate,        // POST /v1/comments
  FavoriteAdd,          // POST /v1/favorites (L)
  Search,               // POST /v1/search, a read answer
  CreatePage,           // POST /v1/pages/ui
  CreateTask,           // POST /v1/project/task
  DictBatch,            // POST /v1/{kind}/batch (L); `word` is the kind
  Update,               // PUT|PATCH /v1/{attachments|folders}/{id}
  Delete,               // DELETE /v1/{attachments|folders}/{id}
  Replay,               // edits of pages, forms, flows and tasks; `entity_type` names the row's type
  CommentWrite,         // PUT|DELETE /v1/comments/{id}, PUT /v1/comments/{id}/{accept|reject}
  FavoriteRemove,       // DELETE /v1/favorites/{id} (L)
  AttachmentDuplicate,  // POST /v1/attachments/{id}/duplicate
  Restore,              // POST /v1/attachments/{id}/restore, PUT /v1/workspaces/items/{id}/restore
  CreateSprint,         // POST /v1/project/save/sprint (L)
  DashboardStatistics,  // POST /v1/project/dashboard/statistics, a read answer
  AttachmentMove,       // PATCH /v1/attachments/{id}/move
  AttachmentRename,     // PATCH /v1/attachments/{id}/rename
  WorkspaceItemDelete,  // DELETE /v1/workspaces/items/{id}
  TaskList,             // POST /v1/project/task/list/smart, a read answer
  TaskBulk,             // POST /v1/project/task/bulk/{update|delete}; `word` is the kind
};

struct WriteMatch {
  WriteRoute route;
  std::string entity_type;  // Update, Delete and Replay: the entity type of the row
  std::string id;           // the path's id, as sent (the empty one included)
  std::string word;         // the dictionary kind or the bulk change's kind
  bool local_only = false;  // (L): taken only for an account without a node
  friend bool operator==(const WriteMatch&, const WriteMatch&) = default;
};

// The write row a request takes, before the local-only test of (L) rows; none for a method other than
// POST, PUT, PATCH and DELETE or a path no row holds.
std::optional<WriteMatch> match_write(std::string_view method, std::string_view uri);

// The three POST rows that read rather than write: no engine wake, the read error reply.
bool is_read_answer(WriteRoute route);

}  // namespace q7::sync::dispatch
