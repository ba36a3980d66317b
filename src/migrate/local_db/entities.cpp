#include "migrate/local_db/entities.h"

#include "kernel/text.h"
#include "migrate/local_db/page.h"
#include "migrate/local_db/status.h"

#include <fmt/format.h>

namespace q7::migrate::local_db {

namespace {

Json opt_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}
Json opt_text(std::optional<std::string_view> s) {
  return s ? Json(std::string(*s)) : Json(nullptr);
}
Json opt_int(const std::optional<std::int64_t>& i) {
  return i ? Json(*i) : Json(nullptr);
}
Json opt_flag(const std::optional<bool>& b) {
  return b ? Json(*b) : Json(nullptr);
}
Json copy_of(const Json& obj, std::string_view key) {
  const Json* v = kernel::json::find(obj, key);
  return v ? *v : Json(nullptr);
}

Json common(const MainRow& in) {
  const Row& row = in.row;
  Json data = Json::object();
  data["id"] = in.id;
  data["type"] = in.type;
  data["name"] = in.name;
  data["parentId"] = opt_text(in.parent);
  data["parentType"] = opt_int(in.parent_type);
  data["accessMethods"] = text_or_null(row, {"access_methods"});
  const auto hierarchy = in.hierarchy.find(in.id);
  data["additionalData"] = hierarchy == in.hierarchy.end() ? Json(nullptr) : hierarchy->second;
  data["createdAt"] = timestamp(row, {"createdAt", "created_at"});
  data["updatedAt"] = timestamp(row, {"updatedAt", "updatedat", "updated_at"});
  data["createdBy"] = text_or_null(row, {"created_by"});
  data["updatedBy"] = text_or_null(row, {"updated_by"});
  data["deleted"] = flag(row, {"is_deleted"}).value_or(false);
  data["deletedAt"] = timestamp(row, {"deleted_at"});
  data["inheritAccess"] = flag(row, {"inherit_access"}).value_or(true);
  data["inheritRoles"] = flag(row, {"inherit_roles"}).value_or(true);
  data["public"] = flag(row, {"is_public"}).value_or(false);
  data["publicRootId"] = text_or_null(row, {"public_root_id"});
  auto root = text(row, {"root_id"});
  data["rootId"] = root ? Json(std::move(*root)) : opt_text(in.workspace_id);
  data["workspaceId"] = opt_text(in.workspace_id);
  data["version"] = integer_or_null(row, "version");
  return data;
}

void folder(const Row& row, Json& data) {
  for (std::string_view name : {"icon", "color", "systemType", "description"}) data[name] = text_or_null(row, {name});
  for (std::string_view name : {"pinned", "archived", "shared"}) data[name] = flag(row, {name}).value_or(false);
  data["sortOrder"] = integer(row, {"sortOrder"}).value_or(0);
  data["order"] = integer(row, {"item_order"}).value_or(0);
}

void sprint(const MainRow& in, Json& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  data["color"] = text_or_null(row, {"color"});
  data["icon"] = text_or_null(row, {"st_icon"});
  data["description"] = text_or_null(row, {"description"});
  data["startDate"] = timestamp(row, {"startDate"});
  data["endDate"] = timestamp(row, {"endDate"});
  data["flags"] = text_or_null(row, {"flags"});
  data["status"] = text_or_null(row, {"status"});
  data["order"] = integer(row, {"item_order"}).value_or(0);
  data["projectId"] = text_or_null(row, {"projectId", "project_id"});
  snapshot.details.push_back({"SPRINT", std::string(in.id), data});
}

void form(const MainRow& in, Json& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  data["icon"] = text_or_null(row, {"icon"});
  data["color"] = text_or_null(row, {"color"});
  data["editorConfig"] = text_or_null(row, {"editor_config"});
  data["uiConfig"] = form_ui_config(row);
  data["formData"] = text_or_null(row, {"form_data"});
  data["order"] = integer(row, {"item_order"}).value_or(0);

  Json detail = Json::object();
  detail["id"] = in.id;
  detail["name"] = in.name;
  for (std::string_view name : {"icon", "formData", "editorConfig", "uiConfig", "order", "public", "createdAt",
                                "updatedAt", "workspaceId"}) {
    detail[name] = copy_of(data, name);
  }
  detail["isPublic"] = copy_of(data, "public");
  detail["deleted"] = copy_of(data, "deleted");
  for (std::string_view name : {"pinned", "archived", "shared"}) detail[name] = flag(row, {name}).value_or(false);
  detail["description"] = text_or_null(row, {"description"});
  detail["sortOrder"] = integer(row, {"sortOrder"}).value_or(0);
  detail["lastOpened"] = timestamp(row, {"lastOpened"});
  detail["size"] = integer(row, {"size"}).value_or(0);
  detail["publicRootId"] = text_or_null(row, {"public_root_id"});
  detail["publicConfig"] = text_or_null(row, {"public_config"});
  detail["parentId"] = opt_text(in.parent);
  detail["parentType"] = in.parent_type ? opt_text(type_name(*in.parent_type)) : Json(nullptr);
  detail["methodChain"] = Json::array({"NONE"});
  detail["sharedWithUser"] = Json::array();
  detail["sharedWithGroup"] = Json::array();
  detail["statusChain"] = nullptr;
  detail["publicAccess"] = nullptr;
  snapshot.details.push_back({"FORM", std::string(in.id), std::move(detail)});
}

void project(const MainRow& in, Json& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  data["key"] = text_or_null(row, {"key_value", "key"});
  data["order"] = integer(row, {"item_order"}).value_or(0);
  data["icon"] = text_or_null(row, {"st_icon"});
  data["color"] = text_or_null(row, {"color"});
  data["description"] = text_or_null(row, {"description"});
  data["flags"] = text_or_null(row, {"flags"});
  data["status"] = text_or_null(row, {"status"});
  data["customerId"] = integer(row, {"customerId"}).value_or(0);

  Json detail = Json::object();
  detail["id"] = in.id;
  detail["name"] = in.name;
  for (std::string_view name : {"key", "order", "color", "description", "customerId"}) detail[name] = copy_of(data, name);
  detail["parentId"] = opt_text(in.parent);
  detail["parentType"] = opt_int(in.parent_type);
  detail["icon"] = text(row, {"st_icon"}).value_or("");
  detail["shared"] = false;
  detail["sharedWithUser"] = Json::array();
  detail["sharedWithGroup"] = Json::array();
  detail["updated"] = copy_of(data, "updatedAt");
  snapshot.details.push_back({"PROJECT", std::string(in.id), std::move(detail)});

  for (std::string_view collection : kProjectCollections) {
    Json list = Json::array();
    for (const DictionaryRecord& record : in.dictionary) {
      if (record.collection != collection || record.parent_id != in.id) continue;
      if (kernel::json::get_bool(record.data, "deleted") == true) continue;
      list.push_back(record.data);
    }
    snapshot.details.push_back({std::string(kByParentPrefix) + std::string(collection), std::string(in.id),
                                std::move(list)});
  }
}

// The 28 members a task's data and detail share.
void task_members(const MainRow& in, Json& out) {
  const Row& row = in.row;
  const auto performer_id = text(row, {"performer_id"});
  Json performers = Json::array();
  if (const auto it = in.performers.find(in.id); it != in.performers.end() && !it->second.empty()) {
    for (const std::string& p : it->second) performers.push_back(p);
  } else if (performer_id) {
    performers.push_back(*performer_id);
  }
  out["title"] = in.name;
  out["description"] = text_or_null(row, {"description"});
  out["typeId"] = text_or_null(row, {"type_id"});
  out["status"] = text_or_null(row, {"pr_status"});
  out["priority"] = text_or_null(row, {"priority_id"});
  out["milestoneId"] = text_or_null(row, {"milestone_id"});
  out["performerId"] = performer_id ? Json(*performer_id) : (performers.empty() ? Json(nullptr) : performers.front());
  out["performerIds"] = std::move(performers);
  out["performerRoleId"] = integer_or_null(row, "performer_role_id");
  out["projectId"] = text_or_null(row, {"project_id", "projectId"});
  out["sprintId"] = text_or_null(row, {"sprint_id", "sprintId"});
  out["topParentId"] = text_or_null(row, {"top_parentid"});
  out["startDate"] = timestamp(row, {"startDate"});
  out["dueDate"] = timestamp(row, {"dueDate"});
  out["endDate"] = timestamp(row, {"endDate"});
  out["startDateHasTime"] = opt_flag(flag(row, {"start_date_has_time"}));
  out["dueDateHasTime"] = opt_flag(flag(row, {"due_date_has_time"}));
  out["endDateHasTime"] = opt_flag(flag(row, {"end_date_has_time"}));
  out["estimated"] = integer_or_null(row, "estimated");
  out["timeLeft"] = integer_or_null(row, "timeLeft");
  out["timeSpent"] = integer_or_null(row, "timeSpent");
  out["actualResourceHours"] = integer_or_null(row, "actual_resource_hours");
  Json tags = Json::array();
  if (const auto it = in.tags.find(in.id); it != in.tags.end()) {
    for (const std::string& t : it->second) tags.push_back(t);
  }
  out["tags"] = std::move(tags);
  out["sortOrder"] = integer(row, {"sort_order"}).value_or(kTaskDefaultSortOrder);
  out["order"] = integer(row, {"item_order"}).value_or(0);
  out["key"] = text_or_null(row, {"key_value"});
  out["authorId"] = text_or_null(row, {"author_id"});
  out["timestamp"] = timestamp(row, {"timestamp"});
}

void task(const MainRow& in, Json& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  Json members = Json::object();
  task_members(in, members);
  for (auto& [key, value] : members.items()) data[key] = value;

  std::optional<std::string> status_name;
  std::optional<std::string> status_group;
  if (const auto* status = kernel::json::find(members, "status"); status && status->is_string()) {
    if (const auto it = in.statuses.find(status->get_ref<const std::string&>()); it != in.statuses.end()) {
      status_name = it->second.name;
      status_group = it->second.group;
    }
  }
  const bool deleted = flag(row, {"is_deleted"}).value_or(false);
  bool cancelled = false;
  if (status_name) {
    const bool group_counts = status_group && !kernel::text::trim_white(*status_group).empty();
    cancelled = is_cancelled_status(group_counts ? *status_group : *status_name);
  }
  std::int64_t children = 0;
  if (const auto it = in.child_counts.find(in.id); it != in.child_counts.end()) children = it->second;

  Json detail = std::move(members);
  detail["id"] = in.id;
  detail["parentId"] = opt_text(in.parent);
  detail["parentType"] = copy_of(data, "parentType");
  detail["statusName"] = opt_text(status_name);
  detail["statusGroup"] = opt_text(status_group);
  detail["completed"] = is_closed_status(status_name, status_group).value_or(false) || deleted;
  detail["cancelled"] = cancelled;
  detail["deleted"] = deleted;
  detail["depth"] = task_depth(in.nodes, in.id);
  detail["hasChildren"] = children > 0;
  detail["subTasksCount"] = children;
  for (std::string_view name : {"hasLinks", "hasAttributes", "hasAttachments"}) {
    detail[name] = flag(row, {name}).value_or(false);
  }
  for (std::string_view name : {"subTasks", "activities", "attachments", "links", "calendarReminder"}) {
    detail[name] = nullptr;
  }
  detail["attributes"] = Json::array();
  detail["hiddenFieldIds"] = Json::array();
  detail["commentsCount"] = 0;
  detail["updated"] = copy_of(data, "updatedAt");
  snapshot.details.push_back({"PROJECTTASK", std::string(in.id), std::move(detail)});
}

std::string_view group_colour(const Json& group) {
  if (group.is_string()) {
    for (const auto& [name, colour] : kGroupColours) {
      if (group.get_ref<const std::string&>() == name) return colour;
    }
  }
  return kOtherGroupColour;
}

}  // namespace

std::string entity_name(const Row& row, std::string_view type) {
  const bool title_first = type == "PAGE" || type == "PROJECTTASK";
  auto name = title_first ? text(row, {"title", "name"}) : text(row, {"name", "title"});
  return name.value_or("");
}

Json convert_main(const MainRow& in, LocalSnapshot& snapshot) {
  Json data = common(in);
  if (in.type == "WORKSPACE") {
    data["parentId"] = nullptr;
    data["icon"] = text_or_null(in.row, {"icon"});
  } else if (in.type == "FOLDER") {
    folder(in.row, data);
  } else if (in.type == "SPRINT") {
    sprint(in, data, snapshot);
  } else if (in.type == "PAGE") {
    convert_page(in.row, in.id, data, snapshot);
  } else if (in.type == "FORM") {
    form(in, data, snapshot);
  } else if (in.type == "PROJECT") {
    project(in, data, snapshot);
  } else if (in.type == "PROJECTTASK") {
    task(in, data, snapshot);
  }
  return data;
}

std::optional<DictionaryRecord> convert_dictionary(const DictionaryTable& table, const Row& row, StatusMap& statuses) {
  auto id = text(row, {"id"});
  auto parent = text(row, {"parentId", "parent_id"});
  if (!id || !parent) return std::nullopt;
  Json data = Json::object();
  data["id"] = *id;
  data["parentId"] = *parent;
  data["parentType"] = text_or_null(row, {"parentType", "parent_type"});
  data["name"] = text_or_null(row, {"name"});
  data["icon"] = text_or_null(row, {"st_icon", "icon"});
  data["deleted"] = flag(row, {"is_deleted"}).value_or(false);
  data["deletedAt"] = timestamp(row, {"deleted_at"});
  data["version"] = integer_or_null(row, "version");
  data["createdAt"] = timestamp(row, {"createdAt", "created_at"});
  data["updatedAt"] = timestamp(row, {"updatedAt", "updated_at"});
  data["orderIndex"] = integer(row, {"order_index", "orderIndex"}).value_or(0);
  if (table.type == "TASKTYPE") {
    data["color"] = text_or_null(row, {"color"});
    data["pattern"] = text_or_null(row, {"pattern"});
    data["type"] = text_or_null(row, {"type"});
  } else if (table.type == "PRIORITY") {
    data["pattern"] = text_or_null(row, {"pattern"});
    data["weight"] = integer(row, {"weight"}).value_or(0);
  } else if (table.type == "ITEMSTATUS") {
    data["pattern"] = text_or_null(row, {"pattern"});
    auto group = canonical_group(text(row, {"group_name", "group"}));
    data["group"] = opt_text(group);
    if (data["icon"].is_null()) {
      data["icon"] = fmt::format(fmt::runtime(kStatusIconPattern), group_colour(data["group"]));
    }
    statuses[*id] = StatusEntry{text(row, {"name"}).value_or(""), std::move(group)};
  } else if (table.type == "TAG") {
    data["color"] = text_or_null(row, {"color"});
    data["order"] = data["orderIndex"];
  }
  return DictionaryRecord{std::string(table.type), std::string(table.collection), std::move(*id), std::move(*parent),
                          std::move(data)};
}

}  // namespace q7::migrate::local_db
