// A task made while the node is away: where it goes (parent, sprint, project, workspace), its sort
// order, its depth below other tasks, its entity data, the node's task answer and its key.
#include "sync/reply/lookups.h"
#include "sync/items/constants.h"
#include "sync/items/create_kinds.h"
#include "sync/items/creation.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/items/task_keys.h"
#include "sync/items/task_view.h"
#include "kernel/optional_view.h"

#include <array>
#include <limits>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

constexpr std::array<std::string_view, 6> kTaskValues = {"typeId",      "status",    "priority",
                                                         "milestoneId", "estimated", "topParentId"};
constexpr std::array<std::string_view, 3> kTaskDates = {"startDate", "dueDate", "endDate"};

struct Placement {
  std::optional<std::string> parent;   // P
  std::optional<std::string> sprint;   // S
  std::optional<std::string> project;  // J
  std::string parent_type;             // T
  std::optional<std::string> workspace;
};

store::Result<Placement> place(disk::Disk& disk, store::Store& store, const Json& body, const NewItem& item) {
  Placement p{text_field(body, "parentId"), text_field(body, "sprintId"), text_field(body, "projectId"), {}, {}};
  p.parent_type = resolve_parent_type(store, kernel::optional_view(p.parent), json::find(body, "parentType"));
  if (!p.sprint) {
    if (p.parent_type == "PROJECT") {
      // A task put into a project goes into the project's current sprint when it has one.
      const std::optional<std::string>& project = p.project ? p.project : p.parent;
      if (project) {
        auto sprint = first_sprint(store, *project);
        if (!sprint) return std::unexpected(std::move(sprint.error()));
        if (*sprint) {
          p.sprint = *sprint;
          p.parent = *sprint;
          p.parent_type = "SPRINT";
        }
      }
    } else if (p.parent_type == "SPRINT") {
      p.sprint = p.parent;
    }
  }
  if (!p.parent && p.sprint) {
    p.parent = p.sprint;
    p.parent_type = "SPRINT";
  }
  if (!p.project) {
    auto project = owning_project(store, kernel::optional_view(p.parent));
    if (!project) return std::unexpected(std::move(project.error()));
    p.project = std::move(*project);
  }
  if (!p.parent) return p;
  auto workspace = reply::workspace_of(disk, *p.parent);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  p.workspace = std::move(*workspace);
  if (!p.workspace) p.workspace = item.workspace;
  if (!p.workspace && p.project) {
    auto of_project = reply::workspace_of(disk, *p.project);
    if (!of_project) return std::unexpected(std::move(of_project.error()));
    p.workspace = std::move(*of_project);
  }
  return p;
}

store::Result<std::int64_t> sort_order(store::Store& store, const Json& body, std::string_view parent) {
  if (auto given = int_value(json::find(body, "sortOrder"))) return *given;
  auto next = next_order(store, "PROJECTTASK", parent, store::OrderField::SortOrder);
  if (!next) return std::unexpected(std::move(next.error()));
  const std::int64_t n = *next;
  if (n < 2) return kTaskSortStep;
  // The largest sibling already near the top of the range: the new one stays at the top.
  std::int64_t out = 0;
  if (__builtin_add_overflow(n, kTaskSortStep, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// The tasks above a sub-task, at most 64; stored rows marked deleted count too.
store::Result<std::int64_t> depth_of(store::Store& store, const Placement& p) {
  if (p.parent_type != "PROJECTTASK" || !p.parent) return 0;
  std::string current = *p.parent;
  std::int64_t count = 0;
  while (true) {
    auto entity = store.entities().entity("PROJECTTASK", current);
    // A failed read would undercount the depth and let a task past the limit.
    if (!entity) return std::unexpected(std::move(entity.error()));
    if (!*entity) break;
    if (count >= kTaskDepthLimit) break;
    ++count;
    const Json* type = json::find((*entity)->data, "parentType");
    if (!(*entity)->parent_id || parent_type_from_value(type) != std::optional<std::string>("PROJECTTASK")) break;
    current = *(*entity)->parent_id;
  }
  return count;
}

Json description_of(const Json& body) {
  const Json* given = json::find(body, "description");
  if (!given || given->is_null()) return nullptr;
  if (given->is_string()) return *given;
  return json::dump(*given);
}

Json has_time(const Json& value) {
  if (!value.is_string()) return nullptr;
  return value.get_ref<const std::string&>().find('T') != std::string::npos;
}

Json create_task_text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

}  // namespace

std::expected<BuiltItem, Error> build_task(disk::Disk& disk, const Json& body, const NewItem& item) {
  auto store = disk.store();
  const auto placed = place(disk, *store, body, item);
  if (!placed) return std::unexpected(placed.error());
  const Placement& p = *placed;
  if (!p.parent) return std::unexpected(Error(error::BadRequest{"нет parentId или sprintId"}));

  const std::string title = text_field(body, "title").value_or(std::string());
  Json performers = Json::array();
  if (const Json* given = json::find(body, "performerIds"); given && given->is_array()) performers = *given;
  Json performer = nullptr;
  if (const Json* given = json::find(body, "performerId"); given && !given->is_null()) {
    performer = *given;
  } else if (!performers.empty()) {
    performer = performers.front();
  }
  Json tags = Json::array();
  if (const Json* given = json::find(body, "tags"); given && !given->is_null()) tags = *given;
  const auto sort_read = sort_order(*store, body, *p.parent);
  if (!sort_read) return std::unexpected(sort_read.error());
  const std::int64_t sort = *sort_read;
  const std::int64_t order = int_value(json::find(body, "order")).value_or(0);
  const auto depth_read = depth_of(*store, p);
  if (!depth_read) return std::unexpected(depth_read.error());
  const std::int64_t depth = *depth_read;
  const auto type_number = parent_type_num(p.parent_type);

  Json data{{"authorId", item.user},
            {"createdAt", item.time},
            {"createdBy", item.user},
            {"deleted", false},
            {"description", description_of(body)},
            {"id", item.id},
            {"inheritAccess", true},
            {"inheritRoles", true},
            {"name", title},
            {"order", order},
            {"parentId", *p.parent},
            {"parentType", type_number ? Json(*type_number) : Json(nullptr)},
            {"performerId", performer},
            {"performerIds", performers},
            {"projectId", create_task_text_or_null(p.project)},
            {"rootId", create_task_text_or_null(p.workspace)},
            {"sortOrder", sort},
            {"sprintId", create_task_text_or_null(p.sprint)},
            {"tags", tags},
            {"timestamp", item.time},
            {"title", title},
            {"type", "PROJECTTASK"},
            {"updatedAt", item.time},
            {"updatedBy", item.user},
            {"workspaceId", create_task_text_or_null(p.workspace)}};
  for (auto key : kTaskValues) data[std::string(key)] = value_or_null(body, key);
  for (auto key : kTaskDates) {
    const Json value = value_or_null(body, key);
    data[std::string(key) + "HasTime"] = has_time(value);
    data[std::string(key)] = value;
  }

  BuiltItem out;
  out.detail = task_view(*store, item.id, data, depth, 0);
  if (p.project) {
    auto key = next_task_key(*store, *p.project);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) out.detail["key"] = **key;
  }
  out.reply = out.detail;
  out.reply["offline"] = true;
  // The cache keeps the node's shape: "offline" marks only what this creation answers, so a repeated
  // request answers the stored task without it.
  out.detail.erase("offline");
  out.data = std::move(data);
  return out;
}

}  // namespace q7::sync::items
