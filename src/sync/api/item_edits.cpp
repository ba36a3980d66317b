/*
 * Answers item deletions, restores, favorites and bulk task edits from the local copy, leaving a
 * queued change behind wherever the node still has to hear of the edit. Lookups and checks come
 * first, and a failure there returns an error before anything is written. Deletions and task edits
 * reuse the replay functions, which work from the request itself, while a restore builds its own
 * change and writes queue, row and cached detail in one transaction. Restores, new favorites and
 * bulk edits answer with small JSON built here, not with the node's full reply.
 */
#include "kernel/node_paths.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/api/edits.h"
#include "sync/api/replay.h"
#include "sync/perm/perm.h"
#include "sync/store/store.h"
#include "sync/store/queue.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace q7::sync::api {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

Error item_edits_not_found(std::string what) { return Error(error::NotFound{std::move(what)}); }

}  // namespace

// The request names only an id, so the type that decides the road is read from the local row.
// Attachments and folders are deleted as entities; every other type is replayed with the caller's
// method, target and body.
store::Result<HttpResponse> delete_item(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                        std::string_view id, std::string_view method, const kernel::Target& target,
                                        std::string_view body) {
  disk::Disk disk = h.disk;
  // Two levels of failure: an outer error means the store could not be read, an empty inner value
  // means the id is unknown locally and becomes NotFound.
  auto row = reply::find_any(*disk.store(), id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(item_edits_not_found(fmt::format("элемент {} не найден в копии", id)));
  const std::string type = (*row)->entity_type;
  if (type == "ATTACHMENT" || type == "FOLDER") return delete_entity(disk, type, id);
  return replay(h, ctx, type, id, method, target, body);
}

store::Result<HttpResponse> restore_item(disk::Disk& disk, std::string_view id, std::string_view method,
                                         const kernel::Target& target) {
  auto store = disk.store();
  const std::string missing = fmt::format("в корзине копии нет {}", id);
  // A trash that cannot be read is the store's error, not an empty trash; nothing is queued either way.
  auto type = store->queries().trashed_type(id);
  if (!type) return std::unexpected(std::move(type.error()));
  if (!*type) return std::unexpected(item_edits_not_found(missing));
  auto row = store->entities().entity(**type, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(item_edits_not_found(missing));
  const store::Entity& entity = **row;
  // Coming back from the trash is checked as a creation under the item's parent, and before the
  // transaction, so a refusal leaves queue and row as they were.
  if (auto ok = disk.check_at(entity.parent_id, entity.workspace_id,
                              perm::action_for(entity.entity_type, store::Operation::Create));
      !ok)
    return std::unexpected(std::move(ok.error()));

  // The restore is queued as the HTTP request itself, with the trashed row's version as its base.
  // The body is null because this call takes none.
  store::Change change;
  change.operation = store::Operation::Http;
  change.entity_type = entity.entity_type;
  change.entity_id = std::string(id);
  change.base_version = entity.version;
  change.workspace_id = entity.workspace_id;
  change.data = Json{{"before", nullptr}, {"body", nullptr}, {"method", std::string(method)},
                     {"path", recorded_path(target)}};
  // One transaction holds the queue, the row and the cached detail together, so the item cannot
  // show as restored while its change failed to queue.
  auto done = store->with_tx([&](store::Tx& tx) -> store::Result<void> {
    // A deletion the node never heard of is simply taken back: the node keeps the item as it is.
    auto taken_back = store::take_back_untried_delete_tx(tx, entity.entity_type, id);
    if (!taken_back) return std::unexpected(std::move(taken_back.error()));
    // Deleting an item and restoring it before the deletion was tried adds no restore to the
    // queue; otherwise the request built above is queued.
    if (!*taken_back) {
      if (auto queued = store->queue().enqueue_tx(tx, std::move(change)); !queued)
        return std::unexpected(std::move(queued.error()));
    }
    if (auto restored = store->entities().restore_row_tx(tx, entity.entity_type, id, store::now_ms()); !restored)
      return restored;
    auto cached = store->caches().detail_tx(tx, entity.entity_type, id);
    if (!cached) return std::unexpected(std::move(cached.error()));
    // Without a cached detail, or with one that is not an object, there is nothing to correct and
    // the restore still succeeds.
    if (!*cached || !(*cached)->is_object()) return {};
    Json detail = std::move(**cached);
    // Only flags already present are reset, so the detail gains no key it did not have.
    for (auto key : {"deleted", "isDeleted"}) {
      if (detail.contains(key)) detail[key] = false;
    }
    return store->caches().put_detail_tx(tx, entity.entity_type, id, entity.version, detail);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return reply::local_json(Json{{"offline", true}, {"success", true}});
}

store::Result<HttpResponse> favorite_add(disk::Disk& disk, std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto workspace = json::get_str(*object, "workspaceId");
  if (!workspace) return std::unexpected(Error(error::BadRequest{"нет workspaceId"}));
  auto item_id = json::get_str(*object, "workspaceItemId");
  if (!item_id) return std::unexpected(Error(error::BadRequest{"нет workspaceItemId"}));
  auto store = disk.store();
  auto item = reply::find_any(*store, *item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return std::unexpected(item_edits_not_found(fmt::format("элемент {} не найден в копии", *item_id)));
  auto existing = store->queries().favorite_in_workspace(*workspace, *item_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Adding the same favorite again answers with the existing id and queues nothing.
  if (*existing) return reply::local_json(Json{{"id", **existing}});

  // This one local id goes into the change, its data and the answer, so the caller can refer to
  // the favorite at once.
  const std::string id = store::new_local_id();
  const std::string time = reply::iso_ms(store::now_ms());
  store::Change change;
  change.operation = store::Operation::Create;
  change.entity_type = "FAVORITE";
  change.entity_id = id;
  change.data = Json{{"createdAt", time},
                     {"deleted", false},
                     {"id", id},
                     {"parentType", (*item)->entity_type},
                     {"updatedAt", time},
                     {"workspaceId", std::string(*workspace)},
                     {"workspaceItemId", std::string(*item_id)}};
  change.workspace_id = std::string(*workspace);
  if (auto queued = disk.change(std::move(change)); !queued) return std::unexpected(std::move(queued.error()));
  return reply::local_json(Json{{"id", id}});
}

// The deletion uses the id that the lookup returns, which need not be the one passed in.
store::Result<HttpResponse> favorite_remove(disk::Disk& disk, std::string_view id) {
  auto found = disk.store()->queries().favorite_for(id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(item_edits_not_found(fmt::format("избранное {} не найдено в копии", id)));
  return delete_entity(disk, "FAVORITE", **found);
}

store::Result<HttpResponse> task_bulk(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                      std::string_view kind, std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  // The ids are moved out before the erase invalidates the iterator. What remains is the patch
  // shared by all tasks: {"taskIds":["a","b"],"x":1} leaves {"x":1}, sent as {"x":1,"id":"a"} and
  // {"x":1,"id":"b"}.
  Json ids = Json::array();
  if (auto it = object->find("taskIds"); it != object->end()) {
    ids = std::move(*it);
    object->erase(it);
  } else {
    return std::unexpected(Error(error::BadRequest{"нет taskIds"}));
  }
  // An empty array passes and answers with count 0.
  if (!ids.is_array()) return std::unexpected(Error(error::BadRequest{"нет taskIds"}));

  disk::Disk disk = h.disk;
  // Any kind other than "delete" is treated as an update.
  const bool remove = kind == "delete";
  // Every task is checked before any is written, so a bad id or a refused one changes nothing.
  std::vector<ReplayPlan> plans;
  std::set<std::string, std::less<>> seen;
  std::int64_t count = 0;
  for (const Json& element : ids) {
    // Elements that are not strings are skipped and not counted.
    auto id = json::as_str(element);
    if (!id) continue;
    // The id becomes a path segment below, so one that does not qualify refuses the whole call.
    if (!kernel::node_paths::id_segment(*id)) return std::unexpected(Error(error::BadRequest{fmt::format("id {}", *id)}));
    const kernel::Target target(fmt::format("/v1/project/task/{}", *id));
    std::string text;
    if (!remove) {
      Json patch = *object;
      patch["id"] = std::string(*id);
      text = json::dump(patch);
    }
    // Repeats count too: ["a","a","b"] answers 3 either way, with two plans for a deletion and
    // three for an update.
    ++count;
    const bool repeated = !seen.emplace(*id).second;
    // A task named twice is deleted once; a second update is recorded after the first.
    if (repeated && remove) continue;
    // No plan is committed yet, so the store cannot show an earlier one for the same task; the
    // last argument tells the planner of it.
    auto plan = plan_replay(disk, ctx.window, "PROJECTTASK", *id, remove ? "DELETE" : "PATCH", target, text, repeated);
    if (!plan) return std::unexpected(std::move(plan.error()));
    plans.push_back(std::move(*plan));
  }
  auto store = disk.store();
  // Plans are committed in request order, which keeps a repeated task's updates in sequence, and
  // the first failure stops the loop with its error.
  auto done = store->with_tx([&](store::Tx& tx) -> store::Result<void> {
    for (const auto& plan : plans) {
      if (auto one = commit_replay_tx(tx, *store, plan); !one) return std::unexpected(std::move(one.error()));
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return reply::local_json(
      Json{{"count", count}, {"offline", true}, {"success", true}});
}

}  // namespace q7::sync::api
