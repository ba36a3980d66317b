/*
 * Hands a matched offline write to the handler of its route, with just the parts of the match and
 * the request which that handler takes. An empty optional means the route has no case here; a
 * handler's own failure comes back as an error inside a filled one.
 */
#include "sync/api/edits.h"

namespace q7::sync::api {

std::optional<store::Result<kernel::HttpResponse>> edit_route(const api::SyncHandle& h, const WriteMatch& match,
                                                              const EditRequest& r) {
  // The handle is const while most handlers take a mutable Disk reference, so they work through
  // this copy.
  disk::Disk disk = h.disk;
  switch (match.route) {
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
    // A route added without a case lands here and yields no answer.
    default:
      return std::nullopt;
  }
}

}  // namespace q7::sync::api
