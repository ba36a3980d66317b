#include "sync/items/creation.h"

#include "sync/reply/lookups.h"
#include "sync/items/constants.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/perm/perm.h"
#include "sync/store/queue.h"
#include "kernel/optional_view.h"

#include <algorithm>
#include <limits>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

store::Result<std::int64_t> next_order(store::Store& store, std::string_view entity_type,
                                       std::string_view parent_id, store::OrderField field) {
  auto max = store.queries().max_sibling_order(entity_type, parent_id, field);
  if (!max) return std::unexpected(std::move(max.error()));
  if (!*max) return 0;
  // A sibling already at the largest integer: the new one shares it rather than wrapping around.
  if (**max == std::numeric_limits<std::int64_t>::max()) return **max;
  return **max + 1;
}

store::Result<std::optional<std::string>> owning_project(store::Store& store, std::optional<std::string_view> id) {
  using Found = std::optional<std::string>;
  Found current = id ? Found(*id) : std::nullopt;
  for (std::size_t step = 0; step < kOwningProjectSteps && current; ++step) {
    auto found = reply::find_any(store, *current);
    // A failed read would file the item under no project: the caller answers with the error instead.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return Found{};
    const store::Entity& entity = **found;
    if (entity.entity_type == "PROJECT") return Found(entity.id);
    if (auto project = json::get_str(entity.data, "projectId")) return Found(std::string(*project));
    current = entity.parent_id;
  }
  return Found{};
}

store::Result<std::optional<std::string>> first_sprint(store::Store& store, std::string_view project_id) {
  auto sprints = store.entities().children("SPRINT", project_id);
  if (!sprints) return std::unexpected(std::move(sprints.error()));
  if (sprints->empty()) return std::optional<std::string>{};
  struct Keyed {
    std::int64_t order;
    std::string created;
    const store::Entity* sprint;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(sprints->size());
  for (const auto& s : *sprints) {
    const Json* order = s.data.is_object() ? json::find(s.data, "order") : nullptr;
    const Json* created = json::find(s.data, "createdAt");
    keyed.push_back({int_value(order).value_or(0), created ? json::dump(*created) : std::string(), &s});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.created < b.created;
  });
  for (const auto& k : keyed) {
    if (json::get_str(k.sprint->data, "status") != std::optional<std::string_view>(kEndedSprint)) {
      return std::optional<std::string>(k.sprint->id);
    }
  }
  return std::optional<std::string>(keyed.front().sprint->id);
}

store::Result<Json> new_entity_object(store::Store& store, std::string_view entity_type, std::string_view id,
                       std::string_view parent_id, std::string_view parent_type,
                       std::optional<std::string_view> workspace_id, bool inherit, std::string_view time) {
  const auto type_number = parent_type_num(parent_type);
  const Json workspace = workspace_id ? Json(std::string(*workspace_id)) : Json(nullptr);
  auto user_read = current_user_id(store);
  if (!user_read) return std::unexpected(std::move(user_read.error()));
  const Json user = std::move(*user_read);
  return Json{{"accessMethods", nullptr},
              {"createdAt", std::string(time)},
              {"createdBy", user},
              {"deleted", false},
              {"deletedAt", std::string(kNeverDeleted)},
              {"id", std::string(id)},
              {"inheritAccess", inherit},
              {"inheritRoles", inherit},
              {"parentId", std::string(parent_id)},
              {"parentType", type_number ? Json(*type_number) : Json(nullptr)},
              {"public", false},
              {"publicRootId", nullptr},
              {"rootId", workspace},
              {"type", std::string(entity_type)},
              {"updatedAt", std::string(time)},
              {"updatedBy", user},
              {"workspaceId", workspace}};
}

store::Result<std::optional<std::string>> enqueue_create_op(disk::Disk& disk, std::string_view entity_type,
                                                            std::string_view id,
                                                            std::optional<std::string> client_op_id, Json data,
                                                            std::optional<std::string> workspace_id,
                                                            const CreateWrites& writes) {
  auto store = disk.store();
  // The role is asked where the item is made, before anything is written.
  const std::optional<std::string> parent = store::parent_of(data);
  std::optional<std::string> workspace = workspace_id;
  if (!workspace) {
    auto stored = store->entities().entity(entity_type, id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) workspace = (*stored)->workspace_id;
  }
  if (auto allowed = disk.check_at(kernel::optional_view(parent), kernel::optional_view(workspace),
                                   perm::action_for(entity_type, store::Operation::Create));
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  store::Change change;
  change.operation = store::Operation::Create;
  change.entity_type = std::string(entity_type);
  change.entity_id = std::string(id);
  change.op_id = std::move(client_op_id);
  change.workspace_id = std::move(workspace);
  change.data = std::move(data);
  auto done = store->with_tx([&](store::Tx& tx) -> store::Result<store::Enqueued> {
    auto queued = store->queue().enqueue_tx(tx, std::move(change));
    if (!queued || queued->kind == store::Enqueued::Kind::Duplicate || !writes) return queued;
    if (auto ok = writes(tx); !ok) return std::unexpected(std::move(ok.error()));
    return queued;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (done->kind != store::Enqueued::Kind::Duplicate) return std::optional<std::string>{};
  auto earlier = store->queue().op(done->seq);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (!*earlier) return std::unexpected(Error(error::NotFound{"операция"}));
  return std::optional<std::string>((*earlier)->entity_id);
}

}  // namespace q7::sync::items
