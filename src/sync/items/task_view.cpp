/*
 * Builds the offline object of one task in layers: the cached detail or a set of defaults at the
 * bottom, the entity data's task fields over it, then the members computed here. task_view reads
 * the detail from the store's caches and hands it to task_object, which does the merging without
 * touching the store. Later steps overwrite earlier ones, so their order decides which source
 * wins.
 */
#include "sync/items/task_view.h"

#include "sync/reply/dates.h"
#include "sync/items/parent_types.h"

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

// What the interface reads of a task the node never described.
Json default_object(std::string_view id) {
  return Json{{"activities", nullptr},     {"attachments", nullptr}, {"attributes", Json::array()},
              {"calendarReminder", nullptr}, {"cancelled", false},   {"commentsCount", 0},
              {"completed", false},          {"deleted", false},     {"hasAttachments", false},
              {"hasAttributes", false},      {"hasLinks", false},    {"hiddenFieldIds", Json::array()},
              {"id", std::string(id)},       {"key", nullptr},       {"links", nullptr},
              {"performerRoleId", nullptr},  {"statusGroup", nullptr}, {"statusName", nullptr}};
}

// The data's member `key`, else its member `fallback`, else null; as a date.
Json data_date(const Json& data, std::string_view key, std::string_view fallback) {
  // Presence decides, not content: with "updatedAt" null and "updated" set, the fallback is not
  // read.
  if (const Json* v = json::find(data, key)) return reply::date_value(*v);
  if (const Json* v = json::find(data, fallback)) return reply::date_value(*v);
  return nullptr;
}

}  // namespace

bool is_task_date_key(std::string_view key) {
  return key == "dueDate" || key == "endDate" || key == "startDate";
}

Json task_object(std::optional<Json> detail, std::string_view id, const Json& data, std::int64_t depth,
                 std::int64_t count) {
  Json object = detail && detail->is_object() ? std::move(*detail) : default_object(id);
  if (data.is_object()) {
    for (std::string_view key : kTaskKeys) {
      const Json* value = json::find(data, key);
      // A key the data lacks keeps the detail's value, or stays absent if the detail has none.
      if (!value) continue;
      Json& slot = object[std::string(key)];
      if (is_task_date_key(key)) {
        slot = reply::date_value(*value);
      } else if (key == "parentType") {
        // A name that is not recognised, or has no number, puts null over the detail's parent
        // type.
        auto name = parent_type_from_value(value);
        auto number = name ? parent_type_num(*name) : std::nullopt;
        slot = number ? Json(*number) : Json(nullptr);
      } else {
        slot = *value;
      }
    }
  }
  object["id"] = std::string(id);
  // kTaskKeys has no "timestamp", so a value found here comes from the detail and wins over the
  // data's.
  const Json* stamp = json::find(object, "timestamp");
  if (!stamp || stamp->is_null()) object["timestamp"] = data_date(data, "timestamp", "createdAt");
  object["updated"] = data_date(data, "updatedAt", "updated");
  object["depth"] = depth;
  object["subTasksCount"] = count;
  object["hasChildren"] = count > 0;
  const Json* comments = json::find(object, "commentsCount");
  if (!comments || comments->is_null()) object["commentsCount"] = 0;
  // Replaces whatever the detail held under this key.
  object["subTasks"] = nullptr;
  object["offline"] = true;
  return object;
}

Json task_view(const store::Reader& handle, std::string_view id, const Json& data, std::int64_t depth,
               std::int64_t count) {
  auto detail = handle.caches().detail("PROJECTTASK", id);
  std::optional<Json> base;
  // The outer test covers a failed read, the inner one a missing row.
  if (detail && *detail && (*detail)->is_object()) base = std::move(**detail);
  return task_object(std::move(base), id, data, depth, count);
}

}  // namespace q7::sync::items
