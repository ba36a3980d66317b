#include "kernel/optional_view.h"
#include "sync/reply/constants.h"
#include "sync/api/dispatch.h"
#include "sync/api/routes.h"
#include "sync/reply/replies.h"
#include "sync/reply/by_parent.h"
#include "sync/api/browse.h"
#include "sync/items/form_read.h"
#include "sync/items/hierarchy.h"
#include "sync/items/comment_tree.h"
#include "sync/items/task_keys.h"
#include "sync/api/task_key_route.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace q7::sync::api {
using namespace reply;
using kernel::HttpResponse;
using kernel::json::Json;

store::Result<HttpResponse> cached_detail(const api::SyncHandle& h, const store::Reader& scope,
                                          const kernel::RequestCtx& ctx, std::string_view entity_type,
                                          std::string_view id) {
  // Served as the text it was stored as: a long document's detail is never built as a document here.
  auto detail = scope.caches().detail_text(entity_type, id);
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (!*detail) {
    return std::unexpected(Error(error::NotFound{fmt::format("{} {}: подробностей нет в копии", entity_type, id)}));
  }
  // One text for both: the answer shown, held in memory until the store's writer job writes it (the
  // read waits for no write transaction), and the answer sent.
  auto text = std::make_shared<const std::string>(std::move(**detail));
  (void)h.disk.store()->caches().put_served_text(kernel::optional_view(ctx.window), entity_type, id, text);
  return local_json_text(std::move(text));
}

namespace {

// The answer of a read row; none where its handler leaves the answer to the caller's fallbacks (a
// comment thread or a parent's attachments the copy does not wholly hold, a form id that is no UUID).
std::optional<store::Result<HttpResponse>> read_route(const api::SyncHandle& h, const store::ReadScope& scope,
                                                      const kernel::RequestCtx& ctx, const ReadMatch& match,
                                                      const kernel::Target& target) {
  switch (match.route) {
    case ReadRoute::PageDetail:
      return cached_detail(h, scope, ctx, "PAGE", match.id);
    case ReadRoute::ProjectDetail:
      return cached_detail(h, scope, ctx, "PROJECT", match.id);
    case ReadRoute::TaskDetail:
      return cached_detail(h, scope, ctx, "PROJECTTASK", match.id);
    case ReadRoute::DiskGuardIncidents:
      return local_json(Json::array());
    case ReadRoute::ItemsTree:
      return items_tree(scope, match.id, target);
    case ReadRoute::ItemPath:
      return item_path(scope, match.id);
    case ReadRoute::Folder:
      return folder_read(scope, match.id);
    case ReadRoute::FolderContents:
      return folder_contents(h, scope, match.id, target);
    case ReadRoute::AttachmentFile:
      return attachment_file(h, scope, match.id);
    case ReadRoute::Search:
      return disk_search(h, scope, target);
    case ReadRoute::WorkspacePages:
      return pages_of_workspace(scope, match.id);
    case ReadRoute::Favorites:
      return favorites(scope, match.id);
    case ReadRoute::AccessRoles:
      return access_roles(scope, target);
    case ReadRoute::MeetingModel:
      return meeting_model(scope, match.id);
    case ReadRoute::ByParentDictionary:
      return by_parent_read(scope, match.word, target);
    case ReadRoute::Hierarchy:
      return items::hierarchy(scope, match.id, target);
    case ReadRoute::FormRead:
      return items::form_read(scope, match.id,
                              match.word.empty() ? std::nullopt : std::optional<std::string_view>(match.word));
    case ReadRoute::CommentsTree: {
      disk::Disk disk = h.disk;
      return items::comments_tree(disk, target);
    }
    case ReadRoute::AttachmentsByParent: {
      disk::Disk disk = h.disk;
      return items::attachments_by_parent(disk, target);
    }
    case ReadRoute::TaskByKeyQuery:
      return items::task_by_key(scope, target);
    case ReadRoute::TaskByKeyPath:
      return task_by_key_path(h, scope, ctx, match.id);
  }
  std::unreachable();
}

}  // namespace

std::optional<HttpResponse> offline_read(const api::SyncHandle& h, const store::ReadScope& scope,
                                         const kernel::RequestCtx& ctx, std::string_view method,
                                         const kernel::Target& target) {
  const auto match = match_read(method, target);
  if (!match) return std::nullopt;
  auto answer = read_route(h, scope, ctx, *match, target);
  if (!answer) return std::nullopt;
  if (!*answer) return offline_err(h.disk, answer->error());
  return std::move(**answer);
}

}  // namespace q7::sync::api
