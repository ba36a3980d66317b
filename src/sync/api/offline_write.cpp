#include "kernel/json.h"
#include "kernel/json_check.h"
#include "sync/error/error.h"
#include "sync/reply/dates.h"
#include "sync/dashboard/statistics.h"
#include "sync/api/dispatch.h"
#include "sync/api/edits.h"
#include "sync/api/routes.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/comments.h"
#include "sync/items/create.h"
#include "sync/items/parent_types.h"
#include "sync/items/projects.h"
#include "sync/items/readers.h"
#include "sync/items/task_list.h"
#include "sync/search/search.h"

#include <array>
#include <cstdint>
#include <optional>

namespace q7::sync::api {
using namespace reply;
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// Members of a new folder's body taken over as they are, null included.
constexpr std::array<std::string_view, 4> kFolderExtras = {"icon", "color", "description", "systemType"};

}  // namespace

store::Result<HttpResponse> create_folder(disk::Disk& disk, std::string_view body) {
  auto object = body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto name = json::get_str(*object, "name");
  if (!name) return std::unexpected(Error(error::BadRequest{"нет имени папки"}));
  auto parent = json::get_str(*object, "parentId");
  if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId"}));

  auto store = disk.store();
  const std::string id = store::new_local_id();
  const std::string time = iso_ms(store::now_ms());
  Json data{{"createdAt", time},
            {"id", id},
            {"name", std::string(*name)},
            {"parentId", std::string(*parent)},
            {"parentType", items::resolve_parent_type(*store, *parent, json::find(*object, "parentType"))},
            {"type", "FOLDER"},
            {"updatedAt", time}};
  auto workspace_read = workspace_of(disk, *parent);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  const std::optional<std::string> workspace = std::move(*workspace_read);
  if (workspace) data["rootId"] = *workspace;
  for (auto key : kFolderExtras) {
    if (const Json* extra = json::find(*object, key)) data[std::string(key)] = *extra;
  }

  store::Change change;
  change.operation = store::Operation::Create;
  change.entity_type = "FOLDER";
  change.entity_id = id;
  change.data = data;
  change.workspace_id = workspace;
  if (auto queued = disk.change(std::move(change)); !queued) return std::unexpected(std::move(queued.error()));
  // Queued: from here on the request must not fail, or a retry would create the folder twice.
  data["folderId"] = id;
  data["offline"] = true;
  return local_json(data);
}

namespace {

// What a row's handler makes of the request body, so that a body is refused only where it is read.
enum class BodyUse : std::uint8_t {
  Unread,    // never read, read as a multipart form, or read with defaults for anything it holds
  Optional,  // one JSON text when there is one; an empty body is none
  Required,  // one JSON text, the value the handler needs: an empty body is as unreadable as a bad one
};

BodyUse body_use(WriteRoute route) {
  switch (route) {
    case WriteRoute::CreateFlow:
    case WriteRoute::CreateForm:
    case WriteRoute::CreateFolder:
    case WriteRoute::CreateProject:
    case WriteRoute::CreateTag:
    case WriteRoute::CommentCreate:
    case WriteRoute::FavoriteAdd:
    case WriteRoute::CreatePage:
    case WriteRoute::CreateTask:
    case WriteRoute::DictBatch:
    case WriteRoute::Update:
    case WriteRoute::CreateSprint:
    case WriteRoute::DashboardStatistics:
    case WriteRoute::AttachmentMove:
    case WriteRoute::TaskBulk:
      return BodyUse::Required;
    // Recorded for the node as sent (JSON, or none).
    case WriteRoute::Replay:
    case WriteRoute::CommentWrite:
    case WriteRoute::TaskList:
      return BodyUse::Optional;
    // What is read depends on the item's kind, known only to the handler: a file or a folder is
    // deleted without its body; any other item's deletion is recorded as sent, and the recording
    // refuses a body that is not JSON before it keeps anything.
    case WriteRoute::WorkspaceItemDelete:
    case WriteRoute::Upload:
    case WriteRoute::Search:
    case WriteRoute::Delete:
    case WriteRoute::FavoriteRemove:
    case WriteRoute::AttachmentDuplicate:
    case WriteRoute::Restore:
    case WriteRoute::AttachmentRename:
      return BodyUse::Unread;
  }
  return BodyUse::Required;
}

// A body the row's handler would read that is not one JSON text is the window's mistake, answered
// 400 with the reader's own words before any handler stores or queues anything; checked without
// building it.
std::optional<Error> unreadable_body(BodyUse use, std::string_view body) {
  if (use == BodyUse::Unread || (use == BodyUse::Optional && body.empty())) return std::nullopt;
  auto checked = json::check(body);
  if (checked) return std::nullopt;
  return Error(error::BadRequest{std::move(checked.error().message)});
}

// One request as a row's handler sees it.
struct WriteRequest {
  const kernel::RequestCtx& ctx;
  std::string_view method;
  const kernel::Target& target;
  const kernel::Headers& headers;
  std::string_view body;
};

// The handler of the row. The three reads run on the store's reader connection.
store::Result<HttpResponse> row_answer(const api::SyncHandle& h, const WriteMatch& match, const WriteRequest& r) {
  disk::Disk disk = h.disk;
  auto reading = [&disk](auto&& read) { return disk.store()->reading(read); };
  switch (match.route) {
    case WriteRoute::Search:
      return reading([&](const store::ReadScope& scope) { return search::search(scope, r.target, r.body); });
    case WriteRoute::TaskList:
      return reading([&](const store::ReadScope& scope) { return items::task_list(scope, r.body); });
    case WriteRoute::DashboardStatistics:
      return reading(
          [&](const store::ReadScope& scope) { return dashboard::statistics(scope, r.body, store::now_ms()); });
    case WriteRoute::CreateFolder:
      return create_folder(disk, r.body);
    case WriteRoute::CommentCreate:
      return items::comment_create(disk, r.headers, r.body);
    case WriteRoute::CommentWrite:
      return items::comment_write(disk, match.id, r.method, r.target, r.body);
    case WriteRoute::CreateProject:
      return items::create_project(disk, r.headers, r.body, store::now_ms());
    case WriteRoute::DictBatch:
      return items::dict_batch(disk, match.word, r.target, r.body, store::now_ms());
    case WriteRoute::CreateForm:
      return items::create(disk, "FORM", r.headers, r.body);
    case WriteRoute::CreatePage:
      return items::create(disk, "PAGE", r.headers, r.body);
    case WriteRoute::CreateTask:
      return items::create(disk, "PROJECTTASK", r.headers, r.body);
    case WriteRoute::CreateSprint:
      return items::create_sprint(disk, r.headers, r.body);
    case WriteRoute::CreateFlow:
      return items::create_flow(disk, r.headers, r.body);
    case WriteRoute::CreateTag:
      return items::tag_create(disk, r.target, r.body);
    case WriteRoute::Update:
      return update_entity(disk, match.entity_type, match.id, r.body);
    case WriteRoute::Delete:
      return delete_entity(disk, match.entity_type, match.id);
    case WriteRoute::Replay:
      return replay(h, r.ctx, match.entity_type, match.id, r.method, r.target, r.body);
    case WriteRoute::Upload:
      return upload_multipart(disk, r.target, r.headers, r.body);
    case WriteRoute::AttachmentDuplicate:
      return duplicate_attachment(disk, match.id, r.target);
    case WriteRoute::AttachmentMove:
      return move_attachment(disk, match.id, r.body);
    case WriteRoute::AttachmentRename:
      return rename_attachment(disk, match.id, r.target);
    case WriteRoute::Restore:
      return restore_item(disk, match.id, r.method, r.target);
    case WriteRoute::WorkspaceItemDelete:
      return delete_item(h, r.ctx, match.id, r.method, r.target, r.body);
    case WriteRoute::FavoriteAdd:
      return favorite_add(disk, r.body);
    case WriteRoute::FavoriteRemove:
      return favorite_remove(disk, match.id);
    case WriteRoute::TaskBulk:
      return task_bulk(h, r.ctx, match.word, r.body);
  }
  // Only a value outside the rows' enumeration comes here; the compiler holds the switch to every row.
  return std::unexpected(Error(error::BadRequest{"строка без обработчика"}));
}

}  // namespace

std::optional<WriteAnswer> offline_write(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                         std::string_view method, const kernel::Target& target, const kernel::Headers& headers,
                                         std::string body) {
  const auto match = match_write(method, target);
  if (!match) return std::nullopt;
  disk::Disk disk = h.disk;
  if (match->local_only && !items::local_only(disk)) return std::nullopt;
  if (auto refusal = unreadable_body(body_use(match->route), body)) return WriteAnswer{err(*refusal), false};

  auto answer = row_answer(h, *match, WriteRequest{ctx, method, target, headers, body});
  if (is_read_answer(match->route)) {
    if (!answer) return WriteAnswer{offline_err(disk, answer.error()), false};
    return WriteAnswer{std::move(*answer), false};
  }
  // A write takes at least its body's bytes on the disk.
  if (!answer) return WriteAnswer{err(disk.with_sizes(std::move(answer.error()), body.size())), false};
  return WriteAnswer{std::move(*answer), true};
}

}  // namespace q7::sync::api
