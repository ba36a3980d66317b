// The node paths the program recognises, side by side: what the proxy caches, answers at once or hands
// to the document router; the detail reads that both forwarding and the amended answers know; the rows
// of offline reads and writes; the entity a write changes for the after-write follow-up; the segment
// patterns of the serverless answers. Each table reads a target taken apart once (kernel/target.h).
//
// Where two tables name the same path they may still differ on purpose:
// - `detail_read` takes any page id but "workspace", "search" and "ui"; the offline read rows refuse
//   only "search" and "ui", so "/v1/pages/workspace" is read offline as a page. A form's detail takes
//   any id, an offline form read only an id the id parser reads.
// - `detail_read` refuses only the task id "bulk"; the offline read rows and `op_target_from_path`
//   refuse "list" too, because "/v1/project/task/list" is no task the node keeps.
// - `op_target_from_path` tests a form id with its own strict 8-4-4-4-12 shape; the offline rows take
//   any spelling the id parser reads.
// - The proxy's tables keep every leading "/" (a doubled one matches nothing); the detail, offline
//   and follow-up tables ignore them.
#pragma once
#include "kernel/target.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace q7::kernel::node_paths {

// --- The proxy's tables (leading "/" kept; trailing "/" ignored; "*" any one segment, even empty).

// GET paths whose answers are cached and served offline.
bool proxy_readable(const Target& target);
// Writes answered locally at once when the node is away.
bool proxy_silent_write(std::string_view method, const Target& target);
// A good answer on such a path says nothing about the session being alive (a plain prefix test).
bool public_path(std::string_view path);
// Paths the shell sends to the document router.
bool docs_path(std::string_view method, const Target& target);
// Document paths that serverless mode answers itself.
bool node_answer_path(const Target& target);
// Attachment uploads.
bool upload_path(const Target& target);
// A preference write's path: "/v1/ui-prefs/" and a key of at least one byte without "/".
bool pref_path(std::string_view path);

// --- The one rule for a path that goes to the node, now (forwarding) or later (a recorded write):
// each segment must be read there, and by any server before it, as this one segment naming itself.

// A segment sent as it stands that is read as itself: not "." or ".." once its escapes are read; no
// "/" or "\" (raw or escaped: another segment), no ";" (raw or escaped: a parameter, and "..;" is ".."
// to some servers), no escape that is itself escaped ("%252e%252e" read twice is ".."), no control byte
// (raw or escaped). The empty segment passes: it is the path's own "//" or trailing "/".
bool sendable_segment(std::string_view segment);
// Every segment of the target's path is sendable (the query is not a path).
bool sendable_path(const Target& target);
// A text placed in a path as one segment, such as an id taken from a body: not empty, a sendable
// segment, and only bytes a segment holds unescaped (letters, digits, "-._~!$&'()*+,=:@"). No "%":
// the node would decode it into another id; no space or other byte a path cannot hold as it is.
bool id_segment(std::string_view id);

// --- The entity a detail read names (forwarding keeps such answers; the amended answers merge into
// them): "/v1/project/task/{id}" (not "bulk"), "/v1/pages/{id}" (not "workspace", "search" or "ui"),
// "/v1/forms/{id}"; leading and trailing "/" do not count.
struct DetailPath {
  std::string entity_type;
  std::string id;
  friend bool operator==(const DetailPath&, const DetailPath&) = default;
};
std::optional<DetailPath> detail_read(const Target& target);
// The reads whose answers the local changes amend (and whose amending reads the local store): the
// detail reads, "/v1/comments/tree2" and "/v1/project/task/{id}/activity". Any other answer passes
// through the offline handlers unchanged.
bool amended_from_local(const Target& target);

// --- The rows of offline reads and writes, by the number of segments and the exact text of the fixed
// ones (ids as sent, not decoded).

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

// Whether a text is a task key; the items own that rule.
using TaskKeyTest = bool (*)(std::string_view);

// The read row a GET request takes; none for any other method or a path no row holds.
std::optional<ReadMatch> offline_read_row(std::string_view method, const Target& target, TaskKeyTest is_task_key);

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
std::optional<WriteMatch> offline_write_row(std::string_view method, const Target& target);

// --- The after-write follow-up.

// The entity a window's write changes.
struct WriteTarget {
  std::string entity_type;
  std::string id;
  bool draft = false;  // a page's draft-content write
  friend bool operator==(const WriteTarget&, const WriteTarget&) = default;
};
// PUT and PATCH on the entity paths the follow-up knows (the query is ignored).
std::optional<WriteTarget> op_target_from_path(std::string_view method, const Target& target);
// "/v1/project/task/{id}", "/v1/pages/{id}", "/v1/forms/{id}"; none for other types.
std::optional<std::string> detail_path(std::string_view entity_type, std::string_view id);

// --- The reads of items this computer created that no other row holds: GET
// "/v1/project/sprint/{uuid}" and GET "/v1/flow/{uuid}" (ids as sent; leading "/" ignored).
struct CreatedRow {
  std::string entity_type;  // "SPRINT" or "FLOW"
  std::string id;
  friend bool operator==(const CreatedRow&, const CreatedRow&) = default;
};
std::optional<CreatedRow> created_read_row(std::string_view method, const Target& target);

// --- The window's attachment transfers the sync service takes over (leading and trailing "/"
// ignored, unlike the proxy's `upload_path`, which names the same two uploads).

// POST "/v1/attachments" (a new file: no id) or POST "/v1/attachments/{id}/replace".
struct UploadRow {
  std::optional<std::string> replaced_id;
  friend bool operator==(const UploadRow&, const UploadRow&) = default;
};
std::optional<UploadRow> window_upload_row(std::string_view method, const Target& target);
// The attachment a download names: "/v1/attachments/{id}" or "/v1/attachments/{id}/content". Unlike
// the offline read rows it does not set "by-parent" apart: no attachment has that id.
std::optional<std::string> attachment_download(const Target& target);

// --- The serverless answers: the segments after the first "/" with the trailing empty ones dropped,
// held against a pattern such as "v1/forms/*/limits" ("*" any one segment).
Target::Segments serverless_segments(const Target& target);
bool serverless_is(Target::Segments segments, std::string_view pattern);
bool serverless_is_any(Target::Segments segments, std::initializer_list<std::string_view> patterns);

}  // namespace q7::kernel::node_paths
