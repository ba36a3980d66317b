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

// The handler of a write row; none for a row whose handler is not built yet.
std::optional<store::Result<HttpResponse>> write_route(disk::Disk& disk, const WriteMatch& match,
                                                       std::string_view method, const kernel::Target& target,
                                                       const kernel::Headers& headers, std::string_view body) {
  switch (match.route) {
    case WriteRoute::CreateFolder:
      return create_folder(disk, body);
    case WriteRoute::CommentCreate:
      return items::comment_create(disk, headers, body);
    case WriteRoute::CommentWrite:
      return items::comment_write(disk, match.id, method, target, body);
    case WriteRoute::CreateProject:
      return items::create_project(disk, headers, body, store::now_ms());
    case WriteRoute::DictBatch:
      return items::dict_batch(disk, match.word, target, body, store::now_ms());
    case WriteRoute::CreateForm:
      return items::create(disk, "FORM", headers, body);
    case WriteRoute::CreatePage:
      return items::create(disk, "PAGE", headers, body);
    case WriteRoute::CreateTask:
      return items::create(disk, "PROJECTTASK", headers, body);
    case WriteRoute::CreateSprint:
      return items::create_sprint(disk, headers, body);
    case WriteRoute::CreateFlow:
      return items::create_flow(disk, headers, body);
    case WriteRoute::CreateTag:
      return items::tag_create(disk, target, body);
    default:
      return std::nullopt;
  }
}

// The handler of one of the three reads the node answers to POST; none until it is built.
std::optional<store::Result<HttpResponse>> read_answer(const store::ReadScope& scope, const WriteMatch& match,
                                                       const kernel::Target& target, std::string_view body) {
  switch (match.route) {
    case WriteRoute::Search:
      return search::search(scope, target, body);
    case WriteRoute::TaskList:
      return items::task_list(scope, body);
    case WriteRoute::DashboardStatistics:
      return dashboard::statistics(scope, body, store::now_ms());
    default:
      return std::nullopt;
  }
}

// The one rule for every row's body, whichever handler reads it: a body that is there is one JSON
// text, except an upload's (multipart). One that is not is the window's mistake, answered 400 with the
// reader's own words, before any handler stores or queues anything; checked without building it.
std::optional<Error> unreadable_body(const WriteMatch& match, std::string_view body) {
  if (body.empty() || match.route == WriteRoute::Upload) return std::nullopt;
  auto checked = json::check(body);
  if (checked) return std::nullopt;
  return Error(error::BadRequest{std::move(checked.error().message)});
}

}  // namespace

std::optional<WriteAnswer> offline_write(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                         std::string_view method, const kernel::Target& target, const kernel::Headers& headers,
                                         std::string body) {
  const auto match = match_write(method, target);
  if (!match) return std::nullopt;
  disk::Disk disk = h.disk;
  if (match->local_only && !items::local_only(disk)) return std::nullopt;
  if (auto refusal = unreadable_body(*match, body)) return WriteAnswer{err(*refusal), false};

  if (is_read_answer(match->route)) {
    auto answer = disk.store()->reading(
        [&](const store::ReadScope& scope) { return read_answer(scope, *match, target, body); });
    if (!answer) return std::nullopt;
    if (!*answer) return WriteAnswer{offline_err(disk, answer->error()), false};
    return WriteAnswer{std::move(**answer), false};
  }

  auto answer = write_route(disk, *match, method, target, headers, body);
  if (!answer) answer = edit_route(h, *match, EditRequest{ctx, method, target, headers, body});
  // Answered once its handler exists; until then the caller's fallbacks answer.
  if (!answer) return std::nullopt;
  // A write takes at least its body's bytes on the disk.
  if (!*answer) return WriteAnswer{err(disk.with_sizes(std::move(answer->error()), body.size())), false};
  return WriteAnswer{std::move(**answer), true};
}

}  // namespace q7::sync::api
