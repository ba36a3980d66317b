/*
 * Turns one row of the earlier database into the JSON text of the new store. convert_main writes
 * the members shared by the main types first, then lets one function per type add its own to the
 * same builder and, for some types, append detail records to the snapshot. convert_dictionary does
 * the same for statuses, task types, priorities and tags, and fills the status map on the way.
 * Tasks look up that map and projects list the dictionary records, so the dictionary rows have to
 * be converted before the main rows that refer to them.
 */
#include "migrate/local_db/entities.h"

#include "kernel/text.h"
#include "migrate/local_db/page.h"
#include "migrate/local_db/status.h"

#include <fmt/format.h>

namespace q7::migrate::local_db {

namespace {

// Both constants are finished JSON text handed to raw(), which appends without escaping, so they
// must stay valid JSON.
constexpr std::string_view kNoneChain = "[\"NONE\"]";
constexpr std::string_view kEmptyArray = "[]";

// Has to run before the function of the type: form, project and task read members such as
// "public", "deleted" and "updatedAt" back out of this builder, and get_or_null would turn a
// member not yet set into null.
ObjectText common(const MainRow& in) {
  const Row& row = in.row;
  ObjectText data;
  data.string("id", in.id);
  data.string("type", in.type);
  data.string("name", in.name);
  data.string_or_null("parentId", in.parent);
  data.integer_or_null("parentType", in.parent_type);
  put_text(data, "accessMethods", row, {"access_methods"});
  // An id without an entry and an entry without a value both end as null.
  const auto hierarchy = in.maps.hierarchy.find(in.id);
  data.string_or_null("additionalData",
                      hierarchy == in.maps.hierarchy.end() ? std::nullopt : hierarchy->second);
  put_timestamp(data, "createdAt", row, {"createdAt", "created_at"});
  put_timestamp(data, "updatedAt", row, {"updatedAt", "updatedat", "updated_at"});
  put_text(data, "createdBy", row, {"created_by"});
  put_text(data, "updatedBy", row, {"updated_by"});
  data.boolean("deleted", flag(row, {"is_deleted"}).value_or(false));
  put_timestamp(data, "deletedAt", row, {"deleted_at"});
  // A missing column means inheriting, so the two inherit flags default to true, while "deleted"
  // and "public" default to false.
  data.boolean("inheritAccess", flag(row, {"inherit_access"}).value_or(true));
  data.boolean("inheritRoles", flag(row, {"inherit_roles"}).value_or(true));
  data.boolean("public", flag(row, {"is_public"}).value_or(false));
  put_text(data, "publicRootId", row, {"public_root_id"});
  // The row's own root wins over the workspace found by the caller; "rootId" is null only when
  // both are missing.
  if (auto root = text(row, {"root_id"})) {
    data.string("rootId", *root);
  } else {
    data.string_or_null("rootId", in.workspace_id);
  }
  data.string_or_null("workspaceId", in.workspace_id);
  data.integer_or_null("version", integer(row, {"version"}));
  return data;
}

void folder(const Row& row, ObjectText& data) {
  // Here the column and the JSON member share one name; "order" below is the exception, being read
  // from "item_order".
  for (std::string_view name : {"icon", "color", "systemType", "description"}) put_text(data, name, row, {name});
  for (std::string_view name : {"pinned", "archived", "shared"}) data.boolean(name, flag(row, {name}).value_or(false));
  data.integer("sortOrder", integer(row, {"sortOrder"}).value_or(0));
  data.integer("order", integer(row, {"item_order"}).value_or(0));
}

void sprint(const MainRow& in, ObjectText& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  put_text(data, "color", row, {"color"});
  put_text(data, "icon", row, {"st_icon"});
  put_text(data, "description", row, {"description"});
  put_timestamp(data, "startDate", row, {"startDate"});
  put_timestamp(data, "endDate", row, {"endDate"});
  put_text(data, "flags", row, {"flags"});
  put_text(data, "status", row, {"status"});
  data.integer("order", integer(row, {"item_order"}).value_or(0));
  put_text(data, "projectId", row, {"projectId", "project_id"});
  // The detail is the same text as the data, taken at this moment. A member added to the data
  // after this push would be missing from the detail.
  snapshot.details.push_back(Record::text("SPRINT", std::string(in.id), data.text()));
}

void form(const MainRow& in, ObjectText& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  put_text(data, "icon", row, {"icon"});
  put_text(data, "color", row, {"color"});
  put_text(data, "editorConfig", row, {"editor_config"});
  data.string_or_null("uiConfig", form_ui_config(row));
  put_text(data, "formData", row, {"form_data"});
  data.integer("order", integer(row, {"item_order"}).value_or(0));

  // Unlike a sprint, a form gets a detail with its own set of members, built beside the data and
  // partly copied from it.
  ObjectText detail;
  detail.string("id", in.id);
  detail.string("name", in.name);
  for (std::string_view name : {"icon", "formData", "editorConfig", "uiConfig", "order", "public", "createdAt",
                                "updatedAt", "workspaceId"}) {
    // The values are already encoded JSON, so they go through raw(); string() would quote and
    // escape them a second time.
    detail.raw(name, data.get_or_null(name));
  }
  detail.raw("isPublic", data.get_or_null("public"));
  detail.raw("deleted", data.get_or_null("deleted"));
  for (std::string_view name : {"pinned", "archived", "shared"}) detail.boolean(name, flag(row, {name}).value_or(false));
  put_text(detail, "description", row, {"description"});
  detail.integer("sortOrder", integer(row, {"sortOrder"}).value_or(0));
  put_timestamp(detail, "lastOpened", row, {"lastOpened"});
  detail.integer("size", integer(row, {"size"}).value_or(0));
  put_text(detail, "publicRootId", row, {"public_root_id"});
  put_text(detail, "publicConfig", row, {"public_config"});
  detail.string_or_null("parentId", in.parent);
  // The detail names the parent's type where the data holds its number. A code without a name,
  // such as 14, stays 14 in the data and becomes null here.
  detail.string_or_null("parentType", in.parent_type ? type_name(*in.parent_type) : std::nullopt);
  detail.raw("methodChain", kNoneChain);
  detail.raw("sharedWithUser", kEmptyArray);
  detail.raw("sharedWithGroup", kEmptyArray);
  detail.null("statusChain");
  detail.null("publicAccess");
  snapshot.details.push_back(Record::text("FORM", std::string(in.id), detail.text()));
}

// Appends one PROJECT detail, then one list record for each entry of kProjectCollections, all
// under the project's id.
void project(const MainRow& in, ObjectText& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  put_text(data, "key", row, {"key_value", "key"});
  data.integer("order", integer(row, {"item_order"}).value_or(0));
  put_text(data, "icon", row, {"st_icon"});
  put_text(data, "color", row, {"color"});
  put_text(data, "description", row, {"description"});
  put_text(data, "flags", row, {"flags"});
  put_text(data, "status", row, {"status"});
  data.integer("customerId", integer(row, {"customerId"}).value_or(0));

  ObjectText detail;
  detail.string("id", in.id);
  detail.string("name", in.name);
  for (std::string_view name : {"key", "order", "color", "description", "customerId"}) {
    detail.raw(name, data.get_or_null(name));
  }
  detail.string_or_null("parentId", in.parent);
  // The numeric code is kept here, whereas a FORM detail carries the type name.
  detail.integer_or_null("parentType", in.parent_type);
  // Read from the row again instead of copied from the data, so that a project without an icon
  // gets an empty string and not null.
  detail.string("icon", text(row, {"st_icon"}).value_or(""));
  detail.boolean("shared", false);
  detail.raw("sharedWithUser", kEmptyArray);
  detail.raw("sharedWithGroup", kEmptyArray);
  detail.raw("updated", data.get_or_null("updatedAt"));
  snapshot.details.push_back(Record::text("PROJECT", std::string(in.id), detail.text()));

  // Every collection gets its record even when nothing matches, so a reader finds an empty list
  // and not a missing record. The whole dictionary is scanned once per collection, and the items
  // keep the dictionary's order.
  for (std::string_view collection : kProjectCollections) {
    ArrayText list;
    for (const DictionaryRecord& record : in.maps.dictionary) {
      if (record.collection != collection || record.parent_id != in.id) continue;
      // Deleted entries are left out of the lists only; they remain in the dictionary itself.
      if (record.data.is_true("deleted")) continue;
      list.raw(record.data.text());
    }
    snapshot.details.push_back(
        Record::text(std::string(kByParentPrefix) + std::string(collection), std::string(in.id), list.text()));
  }
}

// The 28 members a task's data and detail share.
ObjectText task_members(const MainRow& in, const std::optional<std::string>& status) {
  const Row& row = in.row;
  ObjectText out;
  const auto performer_id = text(row, {"performer_id"});
  ArrayText performers;
  std::optional<std::string_view> first_performer;
  // Linked performers take precedence, and the row's own column fills the list only when there are
  // none. With links u2, u3 and a performer_id of u1, "performerIds" is ["u2","u3"] while
  // "performerId" below is still "u1".
  if (const auto it = in.maps.performers.find(in.id); it != in.maps.performers.end() && !it->second.empty()) {
    for (const std::string& p : it->second) performers.string(p);
    // A view, not a copy: it points into the performers map or into performer_id above, and both
    // outlive its use in this function.
    first_performer = it->second.front();
  } else if (performer_id) {
    performers.string(*performer_id);
    first_performer = *performer_id;
  }
  out.string("title", in.name);
  put_text(out, "description", row, {"description"});
  put_text(out, "typeId", row, {"type_id"});
  out.string_or_null("status", status);
  put_text(out, "priority", row, {"priority_id"});
  put_text(out, "milestoneId", row, {"milestone_id"});
  // The opposite precedence to the list: the column first, then the first linked performer, and
  // null when there is neither.
  out.string_or_null("performerId", performer_id ? std::optional<std::string_view>(*performer_id) : first_performer);
  out.raw("performerIds", performers.text());
  out.integer_or_null("performerRoleId", integer(row, {"performer_role_id"}));
  put_text(out, "projectId", row, {"project_id", "projectId"});
  put_text(out, "sprintId", row, {"sprint_id", "sprintId"});
  put_text(out, "topParentId", row, {"top_parentid"});
  put_timestamp(out, "startDate", row, {"startDate"});
  put_timestamp(out, "dueDate", row, {"dueDate"});
  put_timestamp(out, "endDate", row, {"endDate"});
  // These three stay null when the column has no value, so unknown is kept apart from false.
  out.boolean_or_null("startDateHasTime", flag(row, {"start_date_has_time"}));
  out.boolean_or_null("dueDateHasTime", flag(row, {"due_date_has_time"}));
  out.boolean_or_null("endDateHasTime", flag(row, {"end_date_has_time"}));
  out.integer_or_null("estimated", integer(row, {"estimated"}));
  out.integer_or_null("timeLeft", integer(row, {"timeLeft"}));
  out.integer_or_null("timeSpent", integer(row, {"timeSpent"}));
  out.integer_or_null("actualResourceHours", integer(row, {"actual_resource_hours"}));
  ArrayText tags;
  if (const auto it = in.maps.tags.find(in.id); it != in.maps.tags.end()) {
    for (const std::string& t : it->second) tags.string(t);
  }
  out.raw("tags", tags.text());
  out.integer("sortOrder", integer(row, {"sort_order"}).value_or(kTaskDefaultSortOrder));
  out.integer("order", integer(row, {"item_order"}).value_or(0));
  put_text(out, "key", row, {"key_value"});
  put_text(out, "authorId", row, {"author_id"});
  put_timestamp(out, "timestamp", row, {"timestamp"});
  return out;
}

// The shared members are built once and merged into both the data and the detail, so the two
// cannot disagree on them. What follows goes into the detail alone.
void task(const MainRow& in, ObjectText& data, LocalSnapshot& snapshot) {
  const Row& row = in.row;
  const std::optional<std::string> status = text(row, {"pr_status"});
  const ObjectText members = task_members(in, status);
  data.merge(members);

  // Both stay empty when the row has no status or its id is not in the map. The detail then shows
  // null for both, and "cancelled" is false.
  std::optional<std::string> status_name;
  std::optional<std::string> status_group;
  if (status) {
    if (const auto it = in.maps.statuses.find(*status); it != in.maps.statuses.end()) {
      status_name = it->second.name;
      status_group = it->second.group;
    }
  }
  const bool deleted = flag(row, {"is_deleted"}).value_or(false);
  bool cancelled = false;
  if (status_name) {
    // A group of nothing but white space counts as no group, and the status name is judged in its
    // place.
    const bool group_counts = status_group && !kernel::text::trim_white(*status_group).empty();
    cancelled = is_cancelled_status(group_counts ? *status_group : *status_name);
  }
  // The map holds only parents that some task names, so a missing entry means zero children.
  std::int64_t children = 0;
  if (const auto it = in.maps.child_counts.find(in.id); it != in.maps.child_counts.end())
    children = it->second;

  ObjectText detail;
  detail.merge(members);
  detail.string("id", in.id);
  detail.string_or_null("parentId", in.parent);
  detail.raw("parentType", data.get_or_null("parentType"));
  detail.string_or_null("statusName", status_name);
  detail.string_or_null("statusGroup", status_group);
  // A deleted task is reported as completed whatever its status; "cancelled" depends on the status
  // alone.
  detail.boolean("completed", is_closed_status(status_name, status_group).value_or(false) || deleted);
  detail.boolean("cancelled", cancelled);
  detail.boolean("deleted", deleted);
  detail.integer("depth", task_depth(in.maps.nodes, in.id));
  detail.boolean("hasChildren", children > 0);
  detail.integer("subTasksCount", children);
  for (std::string_view name : {"hasLinks", "hasAttributes", "hasAttachments"}) {
    detail.boolean(name, flag(row, {name}).value_or(false));
  }
  for (std::string_view name : {"subTasks", "activities", "attachments", "links", "calendarReminder"}) {
    detail.null(name);
  }
  detail.raw("attributes", kEmptyArray);
  detail.raw("hiddenFieldIds", kEmptyArray);
  detail.integer("commentsCount", 0);
  detail.raw("updated", data.get_or_null("updatedAt"));
  snapshot.details.push_back(Record::text("PROJECTTASK", std::string(in.id), detail.text()));
}

// The comparison is exact, so the group should already have passed through canonical_group. No
// group and an unlisted group share the fallback colour.
std::string_view group_colour(const std::optional<std::string>& group) {
  if (group) {
    for (const auto& [name, colour] : kGroupColours) {
      if (*group == name) return colour;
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

// A type not listed below yields the common members alone and no detail.
ObjectText convert_main(const MainRow& in, LocalSnapshot& snapshot) {
  ObjectText data = common(in);
  if (in.type == "WORKSPACE") {
    // Sets the key a second time on purpose: text() writes only the last value of equal keys, so
    // this null replaces the parent set by common().
    data.null("parentId");
    put_text(data, "icon", in.row, {"icon"});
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
  // Leaves before `statuses` is touched, so a rejected status row cannot be found by tasks either.
  if (!id || !parent) return std::nullopt;
  ObjectText data;
  data.string("id", *id);
  data.string("parentId", *parent);
  put_text(data, "parentType", row, {"parentType", "parent_type"});
  put_text(data, "name", row, {"name"});
  const auto icon = text(row, {"st_icon", "icon"});
  data.string_or_null("icon", icon);
  data.boolean("deleted", flag(row, {"is_deleted"}).value_or(false));
  put_timestamp(data, "deletedAt", row, {"deleted_at"});
  data.integer_or_null("version", integer(row, {"version"}));
  put_timestamp(data, "createdAt", row, {"createdAt", "created_at"});
  put_timestamp(data, "updatedAt", row, {"updatedAt", "updated_at"});
  data.integer("orderIndex", integer(row, {"order_index", "orderIndex"}).value_or(0));
  if (table.type == "TASKTYPE") {
    put_text(data, "color", row, {"color"});
    put_text(data, "pattern", row, {"pattern"});
    put_text(data, "type", row, {"type"});
  } else if (table.type == "PRIORITY") {
    put_text(data, "pattern", row, {"pattern"});
    data.integer("weight", integer(row, {"weight"}).value_or(0));
  } else if (table.type == "ITEMSTATUS") {
    put_text(data, "pattern", row, {"pattern"});
    auto group = canonical_group(text(row, {"group_name", "group"}));
    data.string_or_null("group", group);
    // Replaces the null icon set above, as the later value of a key wins. fmt::runtime moves the
    // check of the pattern from compile time to run time, where a malformed one throws.
    if (!icon) data.string("icon", fmt::format(fmt::runtime(kStatusIconPattern), group_colour(group)));
    // Must come after the group's last use, since it is moved away here. Deleted statuses enter
    // too, so a task still pointing to one keeps its status name; for a repeated id the last row
    // wins.
    statuses[*id] = StatusEntry{text(row, {"name"}).value_or(""), std::move(group)};
  } else if (table.type == "TAG") {
    put_text(data, "color", row, {"color"});
    // Repeats the value just written, so an order index of 4 gives "order" 4 as well.
    data.copy("order", "orderIndex");
  }
  return DictionaryRecord{std::string(table.type), std::string(table.collection), std::move(*id), std::move(*parent),
                          std::move(data)};
}

}  // namespace q7::migrate::local_db
