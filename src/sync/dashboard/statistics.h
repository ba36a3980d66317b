// The project dashboard answered from the account's local copy while the node is away: a summary of
// counts over a period and five distributions (status, task type, priority, assignee, milestone
// status) of one project's tasks, locally created and edited ones included, in the shape the
// dashboard reads. The project's dictionaries come from `reply::by_parent_list`, so entries added here
// count. Everything is computed per request; nothing is cached or written.
//
// Blocking: reads go to the connection of the `Reader` handed in (the reader connection inside
// `Store::reading`).
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/store/store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace q7::sync::dashboard {

// POST /v1/project/dashboard/statistics: {"projectId", "filters"?, "summaryPeriodDays"?} answered with
// the local JSON reply of `compute`. `now_ms` is the request's one reading of the wall clock. A body
// that is not JSON is BadRequest "тело статистики: {reader's message}"; one without a string
// "projectId" is BadRequest "нет projectId"; store errors come back as they are.
store::Result<kernel::HttpResponse> statistics(const store::Reader& store, std::string_view body, std::int64_t now_ms);

// The answer object: "assigneeDistribution", "milestoneStatusDistribution", "offline" true,
// "priorityDistribution", "statusDistribution", "summary", "taskTypeDistribution". `period_days` is at
// least 1; a period reaching before the earliest instant a reading accepts starts there. A store error
// of any dictionary, task or milestone read ends it; a failed user lookup only loses that member's
// name, e-mail and avatar.
store::Result<kernel::json::Json> compute(const store::Reader& store, std::string_view project_id,
                                          const kernel::json::Json& filters, std::int64_t period_days,
                                          std::int64_t now_ms);

// --- The rules behind the answer ------------------------------------------------------------------

// Group of every item status of the dictionary that has a string "id" (a later entry wins).
using GroupMap = std::unordered_map<std::string, std::string>;

// The group of one item status: its "group" text (trimmed, ASCII lower-cased) through the table of
// synonyms, else words found in its Unicode lower-cased name, else "planned".
std::string status_group(const kernel::json::Json& status);
GroupMap group_map(const std::vector<kernel::json::Json>& statuses);
// The group of a task: its status's group in the map, "planned" for any other task.
std::string_view task_group(const GroupMap& groups, const kernel::json::Json& task);

// The colour of a status or a priority: its non-empty "color", else one its "icon" carries (a JSON
// text of an object with a non-empty "color", the icon text itself, an object's text "color"), else
// "#9CA3AF".
std::string item_color(const kernel::json::Json& item);

// (count * 100) / total as a double; 0.0 when either is not above 0.
double percentage(std::int64_t count, std::int64_t total);

// The counting shared by the type and priority distributions: each task's key (its field when a
// non-empty text, none otherwise), as (key, count) pairs in order of first appearance, tasks without a
// key forming one pair of their own. Each pair becomes one entry through `build` (the dictionary entry
// whose string "id" equals the key, first one found, or nullptr), with `id_key` set to the key (null
// without one), "count" and "percentage" of all the tasks counted.
using EntryBuilder = std::function<kernel::json::Json(const std::optional<std::string>& key,
                                                      const kernel::json::Json* dictionary_entry)>;
std::vector<kernel::json::Json> distribution(const std::vector<std::optional<std::string_view>>& keys,
                                             std::string_view id_key, const std::vector<kernel::json::Json>& dictionary,
                                             const EntryBuilder& build);

}  // namespace q7::sync::dashboard
