// Sprints, flows and tags made on an account without a node, and the read-back of sprints and flows.
#include "kernel/node_paths.h"
#include "kernel/optional_view.h"
#include "kernel/uuid.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/constants.h"
#include "sync/items/create.h"
#include "sync/items/create_kinds.h"
#include "sync/items/creation.h"
#include "sync/items/form_read.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"

#include <array>
#include <fmt/format.h>
#include <vector>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// Copied after new_entity_object has run, so each of these replaces a value already set under the
// same key.
constexpr std::array<std::string_view, 7> kSprintValues = {"name",      "color",   "icon", "description",
                                                           "startDate", "endDate", "flags"};
// Applied to both the data and the detail of a flow, which keeps the two alike on these keys.
constexpr std::array<std::string_view, 4> kFlowValues = {"name", "icon", "color", "description"};
constexpr std::array<std::string_view, 3> kTagValues = {"name", "color", "icon"};

// Only a JSON true counts: a missing key, null, 1 or the text "true" all give false. The type is
// tested first, so get is asked only of a real boolean.
bool flag(const Json& body, std::string_view key) {
  const Json* value = json::find(body, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Fills "publicAccess" in a new flow's detail; "isPublic" beside it is false.
Json all_public() {
  return Json{{"canCopySelection", true}, {"canDuplicate", true}, {"showHeader", true}, {"showSidebar", true}};
}

}  // namespace

// One object serves as the entity data, the stored detail and, once marked, the reply. All lookups
// come before the recording, so a missing parent or a failed read ends the request with nothing
// written.
store::Result<HttpResponse> create_sprint(disk::Disk& disk, const kernel::Headers& headers, std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto store = disk.store();
  auto item_read = new_item(*store, headers, *object);
  if (!item_read) return std::unexpected(std::move(item_read.error()));
  const NewItem& item = *item_read;
  const std::optional<std::string> given_parent = text_field(*object, "parentId");
  // The given parent is kept apart from the fallback because its presence also decides the type
  // below: a given "parentId" has its type resolved with the body's "parentType" at hand, while a
  // parent taken from "workspaceId" is WORKSPACE without a lookup.
  const std::optional<std::string> parent = given_parent ? given_parent : item.workspace;
  if (!parent) return std::unexpected(Error(error::BadRequest{"Either parentId or workspaceId must be provided"}));
  // A failed read is returned as the store's own error; only a successful read that finds nothing
  // becomes "Parent not found".
  auto found = reply::find_any(*store, *parent);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(Error(error::BadRequest{"Parent not found"}));
  const std::string parent_type = given_parent
                                      ? resolve_parent_type(*store, *parent, json::find(*object, "parentType"))
                                      : std::string(kDefaultParentType);
  auto workspace_read = reply::workspace_of(disk, *parent);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  std::optional<std::string> workspace = std::move(*workspace_read);
  // The body's workspace is used only when the parent leads to none.
  if (!workspace) workspace = item.workspace;
  // Read before the sprint is recorded, so the count leaves the new one out: with three sprints
  // returned the new "order" is 3, with none it is 0.
  auto siblings = store->entities().children("SPRINT", *parent);
  if (!siblings) return std::unexpected(std::move(siblings.error()));
  // A parent that is itself a project is the owner, so no search is needed. When the search finds
  // no project the sprint is still made, with a null "projectId"; only a failed search stops it.
  auto owner = parent_type == "PROJECT" ? store::Result<std::optional<std::string>>(parent)
                                         : owning_project(*store, *parent);
  if (!owner) return std::unexpected(std::move(owner.error()));
  const std::optional<std::string>& project = *owner;

  auto sprint_made = new_entity_object(*store, "SPRINT", item.id, *parent, parent_type, kernel::optional_view(workspace), true, item.time);

  if (!sprint_made) return std::unexpected(std::move(sprint_made.error()));

  Json sprint = std::move(*sprint_made);
  for (auto key : kSprintValues) sprint[std::string(key)] = value_or_null(*object, key);
  sprint["order"] = static_cast<std::int64_t>(siblings->size());
  sprint["projectId"] = project ? Json(*project) : Json(nullptr);
  // Null differs from kEndedSprint, the status in which a sprint takes no new tasks.
  sprint["status"] = nullptr;

  auto earlier = record_new(disk, "SPRINT", item, sprint, sprint, workspace);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) return reply::local_json((*earlier)->answer);
  // Set after the recording, so the stored sprint stays without the mark.
  sprint["offline"] = true;
  return reply::local_json(sprint);
}

// Builds two separate objects: the data for the entity and its operation, and a fuller detail for
// the cache and the reply. The "nodes" and "edges" of the body are copied into the detail only.
store::Result<HttpResponse> create_flow(disk::Disk& disk, const kernel::Headers& headers, std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto store = disk.store();
  auto item_read = new_item(*store, headers, *object);
  if (!item_read) return std::unexpected(std::move(item_read.error()));
  const NewItem& item = *item_read;
  std::optional<std::string> parent = text_field(*object, "parentId");
  // Unlike a sprint, a flow has its parent's type resolved even when the parent came from
  // "workspaceId".
  if (!parent) parent = item.workspace;
  if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  auto found = reply::find_any(*store, *parent);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(Error(error::BadRequest{"Parent not found"}));
  const std::string parent_type = resolve_parent_type(*store, *parent, json::find(*object, "parentType"));
  // The flow lives in its parent's workspace only; the body's "workspaceId" does not place it.
  auto workspace_read = reply::workspace_of(disk, *parent);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  const std::optional<std::string> workspace = std::move(*workspace_read);
  const std::int64_t order = int_value(json::find(*object, "order")).value_or(0);
  const bool pinned = flag(*object, "pinned");
  const bool archived = flag(*object, "archived");
  // The detail takes this number, or null when the type has none, whereas new_entity_object is
  // given the type's text.
  const auto type_number = parent_type_num(parent_type);

  auto data_made = new_entity_object(*store, "FLOW", item.id, *parent, parent_type, kernel::optional_view(workspace), false, item.time);

  if (!data_made) return std::unexpected(std::move(data_made.error()));

  Json data = std::move(*data_made);
  for (auto key : kFlowValues) data[std::string(key)] = value_or_null(*object, key);
  // The body's "order" lands in "sortOrder", and "order" itself is fixed: a request with order 5
  // gives sortOrder 5 and order 0 in the data.
  data["sortOrder"] = order;
  data["order"] = 0;
  data["pinned"] = pinned;
  data["archived"] = archived;
  data["shared"] = flag(*object, "shared");

  // "pinned", "archived" and "sortOrder" come from the same locals as in the data, so a change to
  // how they are read reaches both objects.
  Json detail{{"accessRight", "EDIT"},
              {"accessType", "PRIVATE"},
              {"archived", archived},
              {"createdAt", item.time},
              {"deleted", false},
              {"deletedAt", std::string(kNeverDeleted)},
              {"edges", value_or_null(*object, "edges")},
              {"id", item.id},
              {"isPublic", false},
              {"lastOpened", nullptr},
              {"methodChain", Json::array({"NONE"})},
              {"nodes", value_or_null(*object, "nodes")},
              {"parentId", *parent},
              {"parentType", type_number ? Json(*type_number) : Json(nullptr)},
              {"pinned", pinned},
              {"publicAccess", all_public()},
              {"publicRootId", nullptr},
              {"shared", false},
              {"sharedWithGroup", Json::array()},
              {"sharedWithUser", Json::array()},
              {"size", 0},
              {"sortOrder", order},
              {"statusChain", nullptr},
              {"updatedAt", item.time},
              {"version", 0}};
  for (auto key : kFlowValues) detail[std::string(key)] = value_or_null(*object, key);

  auto earlier = record_new(disk, "FLOW", item, data, detail, workspace);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // For a repeated request the data and detail just built are dropped, and the earlier creation's
  // answer goes out instead.
  if (*earlier) return reply::local_json((*earlier)->answer);
  detail["offline"] = true;
  return reply::local_json(detail);
}

// The parent and its type come from the query and both are required; the body gives only the tag's
// values and its order. The type is stored as sent, without being resolved against the parent.
// With no operation id to match on, each successful call records a tag of its own under a new id.
store::Result<HttpResponse> tag_create(disk::Disk& disk, const kernel::Target& target, std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  const auto parent = target.param("parentId");
  if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  const auto parent_type = target.param("parentType");
  if (!parent_type) return std::unexpected(Error(error::BadRequest{"нет parentType"}));
  auto store = disk.store();
  auto found = reply::find_any(*store, *parent);
  if (!found) return std::unexpected(std::move(found.error()));
  // A missing parent is NotFound here, whereas sprints and flows answer BadRequest.
  if (!*found) return std::unexpected(Error(error::NotFound{fmt::format("{} не найден в копии", *parent)}));
  auto workspace_read = reply::workspace_of(disk, *parent);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  std::optional<std::string> workspace = std::move(*workspace_read);
  const std::string time = reply::iso_ms(store::now_ms());
  const std::string id = store::new_local_id();
  // "orderIndex" decides whenever it is sent, even as null; "order" only stands in for a missing one.
  const Json* given = json::find(*object, "orderIndex");
  if (!given) given = json::find(*object, "order");
  // Example: {"order": 4} gives 4, but {"orderIndex": null, "order": 4} gives no number, so the 4
  // is ignored and next_order chooses.
  const auto given_order = int_value(given);
  // next_order reads the store only when the request gave no usable number; wrapping the given
  // number in a Result lets both cases share the error check below.
  const auto order_read =
      given_order ? store::Result<std::int64_t>(*given_order)
                  : next_order(*store, "TAG", *parent, store::OrderField::OrderIndex);
  if (!order_read) return std::unexpected(order_read.error());
  const std::int64_t order = *order_read;

  // Both order keys hold the same number, whichever of them the request used.
  Json tag{{"createdAt", time},      {"deleted", false}, {"deletedAt", std::string(kNeverDeleted)},
           {"id", id},               {"order", order},   {"orderIndex", order},
           {"parentId", *parent},    {"parentType", *parent_type},
           {"updatedAt", time},      {"version", 0}};
  for (auto key : kTagValues) tag[std::string(key)] = value_or_null(*object, key);
  // Goes straight to the queue instead of through record_new, because a tag has no detail to
  // store. The workspace is the parent's alone and may be absent.
  if (auto recorded = enqueue_create_op(disk, "TAG", id, std::nullopt, tag, std::move(workspace)); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return reply::local_json(tag);
}

// Has three outcomes: an empty optional leaves the request to the caller, an error response
// reports a failed liveness read, and otherwise the stored detail is the answer.
std::optional<HttpResponse> created_read(const store::Reader& scope, std::string_view method,
                                         const kernel::Target& target) {
  const auto row = kernel::node_paths::created_read_row(method, target);
  if (!row) return std::nullopt;
  // The type and id come from the matched path row, so a request that matches no row never reaches
  // the store.
  auto detail = uuid_detail(scope, row->entity_type, row->id);
  if (!detail || !detail->json) return std::nullopt;
  // A stored detail does not prove that the entity still exists, so liveness is checked
  // separately, by the id that came back with the detail.
  auto live = scope.entities().live_any(detail->id);
  // A failed read is the store's error, never "not in the copy".
  if (!live) return reply::err(live.error());
  if (!*live) return std::nullopt;
  return reply::local_json(*detail->json);
}

}  // namespace q7::sync::items
