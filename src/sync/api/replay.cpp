#include "sync/api/replay.h"

#include "kernel/target.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/replies.h"
#include "sync/api/edits.h"
#include "sync/items/recorded.h"
#include "sync/perm/perm.h"
#include "sync/store/queue.h"
#include "kernel/optional_view.h"

namespace q7::sync::api {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// The before copy of one source: the server copy gains "content" from "contentText" when it lacks it.
store::Result<std::optional<Json>> server_before(store::Store& store, std::string_view type, std::string_view id) {
  auto copy = store.entities().server_copy(type, id);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy || !(*copy)->is_object()) return std::optional<Json>{};
  Json out = std::move(**copy);
  if (!out.contains("content")) {
    if (const Json* text = json::find(out, "contentText")) out["content"] = *text;
  }
  return out;
}

}  // namespace

store::Result<ReplayPlan> plan_replay(disk::Disk& disk, const std::optional<std::string>& window,
                                      std::string_view entity_type, std::string_view id, std::string_view method,
                                      const kernel::Target& target, std::string_view body, bool seen_unsent) {
  auto store = disk.store();
  ReplayPlan plan;
  plan.entity_type = std::string(entity_type);
  plan.id = std::string(id);
  plan.method = std::string(method);
  plan.window = window;
  if (!body.empty()) {
    auto parsed = json::parse(body);
    // The window's body: text that is not JSON (bad bytes, NaN, a number out of range) is its mistake.
    if (!parsed) return std::unexpected(Error(error::BadRequest{parsed.error().message}));
    plan.body = std::move(*parsed);
  }
  plan.path = recorded_path(target);
  plan.path_only = recorded_path_only(target);

  auto row = reply::find_any(*store, id);
  if (!row) return std::unexpected(std::move(row.error()));
  plan.row = std::move(*row);

  // A failure to read the queue leaves the flag clear: at worst the edit carries a before copy.
  bool unsent = seen_unsent;
  if (!unsent) {
    auto queued = store->queue().has_unsent(id);
    unsent = queued && *queued;
  }

  const std::optional<std::string_view> win = kernel::optional_view(window);
  auto served = store->caches().served(win, entity_type, id);
  if (!served) return std::unexpected(std::move(served.error()));
  std::optional<Json> before;
  if (!unsent) {
    if (*served) {
      before = **served;
    } else {
      auto cached = store->caches().detail(entity_type, id);
      if (!cached) return std::unexpected(std::move(cached.error()));
      if (*cached && !(*cached)->is_null()) before = std::move(**cached);
      if (!before) {
        auto server = server_before(*store, entity_type, id);
        if (!server) return std::unexpected(std::move(server.error()));
        before = std::move(*server);
      }
    }
  }
  plan.before = before ? std::move(*before) : Json(nullptr);
  plan.before_unknown = !before && !unsent;

  const auto action = perm::action_for(entity_type, method == "DELETE" ? store::Operation::Delete
                                                                      : store::Operation::Update);
  if (plan.row && plan.row->workspace_id) {
    if (auto ok = disk.check_at(id, *plan.row->workspace_id, action); !ok) return std::unexpected(std::move(ok.error()));
  } else if (!*served && !unsent) {
    if (auto ok = disk.check_at(id, std::nullopt, action); !ok) return std::unexpected(std::move(ok.error()));
  }

  plan.snapshot = std::move(*served);
  if (method == "DELETE") {
    auto untried = store->queries().created_offline(entity_type, id);
    if (!untried) return std::unexpected(std::move(untried.error()));
    plan.drop_creation = *untried;
  }
  return plan;
}

store::Result<Json> commit_replay_tx(store::Tx& tx, const store::Store& store, const ReplayPlan& plan) {
  const std::optional<std::string> workspace = plan.row ? plan.row->workspace_id : std::nullopt;
  if (plan.drop_creation) {
    store::Change change;
    change.operation = store::Operation::Delete;
    change.entity_type = plan.entity_type;
    change.entity_id = plan.id;
    change.workspace_id = workspace;
    if (auto queued = store.queue().enqueue_tx(tx, std::move(change)); !queued)
      return std::unexpected(std::move(queued.error()));
    if (auto dropped = store.caches().drop_detail_tx(tx, plan.entity_type, plan.id); !dropped)
      return std::unexpected(std::move(dropped.error()));
    return Json{{"offline", true}, {"success", true}};
  }

  Json data{{"before", plan.before}, {"body", plan.body}, {"method", plan.method}, {"path", plan.path}};
  if (plan.before_unknown) data["beforeUnknown"] = true;
  store::Change change;
  change.operation = store::Operation::Http;
  change.entity_type = plan.entity_type;
  change.entity_id = plan.id;
  change.data = std::move(data);
  change.base_version = plan.row ? plan.row->version : std::nullopt;
  change.workspace_id = workspace;
  if (auto queued = store.queue().enqueue_tx(tx, std::move(change)); !queued)
    return std::unexpected(std::move(queued.error()));

  const std::optional<std::string_view> win =
      kernel::optional_view(plan.window);
  if (auto dropped = store.caches().drop_served_tx(tx, win, plan.entity_type, plan.id); !dropped)
    return std::unexpected(std::move(dropped.error()));

  if (plan.method == "DELETE") {
    if (auto marked = store.entities().soft_delete_tx(tx, plan.entity_type, plan.id); !marked)
      return std::unexpected(std::move(marked.error()));
    return Json{{"offline", true}, {"success", true}};
  }

  auto cached = store.caches().detail_tx(tx, plan.entity_type, plan.id);
  if (!cached) return std::unexpected(std::move(cached.error()));
  Json copy;
  if (*cached && !(*cached)->is_null()) {
    copy = std::move(**cached);
  } else if (plan.snapshot) {
    copy = *plan.snapshot;
  } else {
    copy = Json{{"id", plan.id}};
  }
  // A cached answer that is not an object cannot carry the edit: it is answered as the bare entity.
  if (!copy.is_object()) copy = Json{{"id", plan.id}};

  draft_fields(copy, plan.path_only, plan.body);
  if (plan.body.is_object() && !plan.path_only.ends_with(items::kDraftSuffix)) {
    if (auto merged = store.entities().merge_edit_tx(tx, plan.entity_type, plan.id, plan.body); !merged)
      return std::unexpected(std::move(merged.error()));
  }
  copy["updatedAt"] = reply::iso_ms(store::now_ms());
  auto live = store.entities().live_any_tx(tx, plan.id);
  if (!live) return std::unexpected(std::move(live.error()));
  const std::optional<std::int64_t> version = *live ? (*live)->version : std::nullopt;
  if (auto put = store.caches().put_detail_tx(tx, plan.entity_type, plan.id, version, copy); !put)
    return std::unexpected(std::move(put.error()));
  copy["offline"] = true;
  return copy;
}

store::Result<HttpResponse> replay(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                   std::string_view entity_type, std::string_view id, std::string_view method,
                                   const kernel::Target& target, std::string_view body) {
  disk::Disk disk = h.disk;
  auto plan = plan_replay(disk, ctx.window, entity_type, id, method, target, body);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto store = disk.store();
  auto answer = store->with_tx([&](store::Tx& tx) { return commit_replay_tx(tx, *store, *plan); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return reply::local_json(*answer);
}

}  // namespace q7::sync::api
