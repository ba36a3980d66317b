/*
 * Turns a project's stored tasks into a JSON answer of totals and shares by status, type,
 * priority, assignee and milestone state. `statistics` checks the request body and hands over to
 * `compute`, which pulls a few members out of each task's text, drops tasks of another project or
 * outside the filters, and passes the remaining facts to one builder per section. Facts hold
 * borrowed texts, so the rows, the rewritten texts and the reader all have to live until the
 * answer is built. The status dictionary is read first, because the group of a task's status
 * decides whether it counts as completed, open or cancelled.
 */
#include "sync/dashboard/statistics.h"

#include "kernel/json_scan.h"
#include "kernel/text.h"
#include "sync/reply/by_parent.h"
#include "sync/reply/replies.h"
#include "sync/dashboard/constants.h"
#include "sync/dashboard/filters.h"
#include "sync/items/task_dates.h"
#include "sync/store/dashboard_queries.h"

#include <algorithm>
#include <array>
#include <compare>
#include <deque>
#include <limits>
#include <span>

namespace q7::sync::dashboard {
namespace json = kernel::json;
namespace text = kernel::text;
using json::Json;

namespace {

using Dictionary = std::vector<Json>;

constexpr std::string_view kMilestoneType = "MILESTONE";
constexpr std::string_view kUserType = "USER";

// Every member of a task's data the statistics and the filters read.
constexpr std::array<std::string_view, 11> kTaskMembers = {
    "projectId", "status",    kCreatedKeys[0], kCreatedKeys[1], kUpdatedKeys[0], kUpdatedKeys[1],
    "dueDate",   "typeId",    "priority",      "performerIds",  "performerId"};

// The place of each member in `kTaskMembers`.
enum MemberAt : std::size_t {
  // Creation and update take two places each, one per key, which is why the next name skips ahead
  // by 2: creation is at 2 and 3, update at 4 and 5, the due date at 6. The second key of a pair
  // has no name and is reached as the first plus 1.
  kProjectAt, kStatusAt, kCreatedAt, kUpdatedAt = kCreatedAt + 2, kDueAt = kUpdatedAt + 2, kTypeAt, kPriorityAt,
  kPerformersAt, kPerformerAt, kMemberCount
};
// Catches a member added to only one of the two lists. It compares counts alone, so the order of
// the names has to be kept in step by hand.
static_assert(kMemberCount == kTaskMembers.size());

// One task as the statistics count it: each member read as the JSON readers (`json::get_str`,
// `instant_of`, `due_day`, `assignees_of`) read it in the task's data, without building the data's
// object. Texts are borrowed from the rows read or from the reader that made them.
struct TaskFacts {
  // None both when the member is absent and when it holds something other than a string.
  std::optional<std::string_view> project;
  std::optional<std::string_view> status;
  std::optional<std::string_view> type;      // a non-empty text only
  std::optional<std::string_view> priority;  // a non-empty text only
  std::vector<std::string_view> assignees;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> updated;
  std::optional<Day> due;
};

std::optional<std::string_view> non_empty_text(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Makes the facts of tasks from their members' texts (`json::compact_member_texts`).
class FactReader {
 public:
  // False when a member's text is not JSON: the caller then reads the task's text whole.
  bool read(std::span<const std::optional<std::string_view>, kMemberCount> texts, TaskFacts& out) {
    // `compute` reads into the same slot again after a failed attempt, and a failure at a late
    // member can leave assignees already stored. Starting afresh keeps them from being counted
    // twice.
    out = TaskFacts{};
    std::array<Value, kMemberCount> values;
    for (std::size_t i = 0; i < kMemberCount; ++i) {
      // A list that `plain_strings` accepts goes straight to the assignees, and its slot in
      // `values` stays empty so that the array branch below does not add the ids again. Any other
      // form takes the general path.
      if (i == kPerformersAt && texts[i]) {
        if (auto list = json::plain_strings(*texts[i])) {
          out.assignees = std::move(*list);
          continue;
        }
      }
      if (!value(texts[i], values[i])) return false;
    }
    out.project = values[kProjectAt].text;
    out.status = values[kStatusAt].text;
    out.type = non_empty_text(values[kTypeAt].text);
    out.priority = non_empty_text(values[kPriorityAt].text);
    out.created = instant(values[kCreatedAt]);
    // The second key is tried whenever the first gives no instant, so an unreadable "createdAt"
    // falls back to "timestamp" just as a missing one does.
    if (!out.created) out.created = instant(values[kCreatedAt + 1]);
    out.updated = instant(values[kUpdatedAt]);
    if (!out.updated) out.updated = instant(values[kUpdatedAt + 1]);
    if (const Value& due = values[kDueAt]; due.text) {
      out.due = day_prefix(*due.text);
    } else if (due.other) {
      out.due = due_value(*due.other);
    }
    // Elements that are not strings are passed over one by one, so ["a", 5, "b"] still gives a and
    // b.
    if (const Json* ids = values[kPerformersAt].other; ids && ids->is_array()) {
      for (const auto& id : *ids) {
        if (auto text = json::as_str(id)) out.assignees.push_back(*text);
      }
    }
    // The single id counts only when the list gave nothing. A list holding one empty text is not
    // empty here, so it keeps "performerId" out.
    if (out.assignees.empty()) {
      if (auto single = non_empty_text(values[kPerformerAt].text)) out.assignees.push_back(*single);
    }
    return true;
  }

 private:
  // A member's value: the string it holds, or any other value parsed (none when absent).
  struct Value {
    // At most one of the two is set. Both stay empty for an absent member, while a JSON null is
    // parsed and sits behind `other`.
    std::optional<std::string_view> text;
    const Json* other = nullptr;
  };

  bool value(std::optional<std::string_view> text, Value& out) {
    if (!text) return true;
    // The cheap path borrows the string from the member's own text. When it gives nothing, the
    // value is parsed and has to be kept, since the fact will point into it.
    if (auto inside = json::plain_string(*text)) {
      out.text = inside;
      return true;
    }
    auto parsed = json::compact_value(*text);
    if (!parsed) return false;
    // Appending to a deque leaves earlier elements where they are. Facts hold views and pointers
    // into these values, and a vector that reallocated would leave them dangling.
    const Json& kept = kept_.emplace_back(std::move(*parsed));
    if (auto str = json::as_str(kept)) {
      out.text = str;
    } else {
      out.other = &kept;
    }
    return true;
  }

  // Strings and other values have separate readings; an absent member has no instant.
  static std::optional<std::int64_t> instant(const Value& v) {
    if (v.text) return text_instant(*v.text);
    if (v.other) return instant_value(*v.other);
    return std::nullopt;
  }

  // Parsed values pile up for the reader's whole life and are never dropped between tasks, so the
  // reader must outlive every fact it has filled.
  std::deque<Json> kept_;
};

// Group texts and the group each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kGroupWords = {{
    {"todo", kPlanned},
    {"planned", kPlanned},
    {"backlog", kNotStarted},
    {"unstarted", kNotStarted},
    {"not_started", kNotStarted},
    {"active", kStarted},
    {"started", kStarted},
    {"in_progress", kStarted},
    {"done", kCompleted},
    {"closed", kCompleted},
    {"completed", kCompleted},
    {"canceled", kCancelled},
    {"cancelled", kCancelled},
}};

// Words of a status name without a group, tried rule by rule; the first rule with a word found wins.
struct NameRule {
  std::initializer_list<std::string_view> words;
  std::string_view group;
};
// The order of the rules settles names that match more than one. "Review done" holds a word of the
// second rule and one of the third, and reads as completed because the second is tried first. The
// words are stems searched anywhere in the lower-cased name, so new ones must be written in lower
// case.
const std::array<NameRule, 3> kNameRules = {{
    {{"cancel", "reject", "declin", "отмен", "отклон"}, kCancelled},
    {{"done", "complet", "closed", "finish", "заверш", "готов", "сделан", "закрыт"}, kCompleted},
    {{"progress", "review", "testing", "работ", "провер"}, kStarted},
}};

// An empty text is treated like a missing one, which lets callers chain a fallback with
// `value_or`.
std::optional<std::string_view> statistics_non_empty(const Json& object, std::string_view key) {
  auto value = json::get_str(object, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Json copy_or_null(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  return value ? *value : Json(nullptr);
}

// A project's dictionary of one kind; no list at all reads as an empty one.
store::Result<Dictionary> dictionary(const store::Reader& store, std::string_view kind, std::string_view project_id) {
  // A failed read is passed on as an error and is kept apart from a project that simply has no
  // list.
  auto list = reply::by_parent_list(store, kind, project_id, std::nullopt);
  if (!list) return std::unexpected(std::move(list.error()));
  return list->value_or(Dictionary{});
}

// The first dictionary object whose string "id" is the key.
const Json* entry_of(const Dictionary& dictionary, std::string_view key) {
  // With repeated ids the first entry supplies the name and colour, whereas `group_map` keeps the
  // group of the last one.
  for (const auto& entry : dictionary) {
    if (json::get_str(entry, "id") == std::optional<std::string_view>(key)) return &entry;
  }
  return nullptr;
}

// Now less the period, or the earliest instant a reading accepts when the period reaches past it.
std::int64_t period_start(std::int64_t now_ms, std::int64_t days) {
  const std::int64_t earliest = items::earliest_moment();
  std::int64_t room = 0;
  // A distance too large for 64 bits is replaced by the largest value, which is enough for the
  // comparison below.
  if (__builtin_sub_overflow(now_ms, earliest, &room)) room = std::numeric_limits<std::int64_t>::max();
  // Dividing the room instead of multiplying the days avoids overflow for a huge period taken from
  // the request. If now is 10 days past the earliest moment, a period of 30 gives that moment,
  // while a period of 10 still goes through the subtraction. A negative room means now itself lies
  // before the earliest moment.
  if (room < 0 || days > room / kMsPerDay) return earliest;
  return now_ms - days * kMsPerDay;
}

// Any group word other than these two counts as open, including unfamiliar words that
// `status_group` passes through.
bool open_group(std::string_view group) {
  return group != kCompleted && group != kCancelled;
}

// `groups[i]` belongs to `tasks[i]`, so both lists must have the same length and order.
Json summary(const std::vector<const TaskFacts*>& tasks, const std::vector<std::string_view>& groups,
             std::int64_t start, Day today) {
  std::int64_t created = 0, updated = 0, completed = 0, due_soon = 0, overdue = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const TaskFacts& task = *tasks[i];
    if (auto at = task.created; at && *at >= start) ++created;
    if (auto at = task.updated; at && *at >= start) {
      ++updated;
      // Completion has no date of its own here: a task counts when its group is completed now and
      // its last update falls within the period. A task finished earlier but edited recently is
      // therefore included.
      if (groups[i] == kCompleted) ++completed;
    }
    if (!open_group(groups[i])) continue;
    if (auto due = task.due) {
      // Both ends are inclusive. A task due today is due soon and not overdue, one due yesterday
      // is only overdue, and no task is counted in both.
      if (*due >= today && *due <= today + kDueSoonDays) ++due_soon;
      if (*due < today) ++overdue;
    }
  }
  return Json{{"completed", completed},
              {"created", created},
              {"dueSoon", due_soon},
              {"overdue", overdue},
              {"totalTasks", static_cast<std::int64_t>(tasks.size())},
              {"updated", updated}};
}

// Lists the dictionary's statuses in their own order, zero counts included, and then the ids that
// tasks use but the dictionary lacks. Shares are taken of all tasks, so they fall short of 100
// when some have no status: with 4 tasks, 3 of them in one status and 1 without any, that status
// gets 75.
Json status_distribution(const std::vector<const TaskFacts*>& tasks, const Dictionary& statuses,
                         const GroupMap& groups) {
  const auto total = static_cast<std::int64_t>(tasks.size());
  std::unordered_map<std::string_view, std::int64_t> counts;
  for (const TaskFacts* task : tasks) {
    if (task->status) ++counts[*task->status];
  }
  Json out = Json::array();
  for (const auto& status : statuses) {
    auto id = json::get_str(status, "id");
    if (!id) continue;
    std::int64_t count = 0;
    if (auto found = counts.find(*id); found != counts.end()) {
      count = found->second;
      // Removing a matched id leaves only unknown ones for the second loop. It also means that a
      // repeated dictionary id shows its count once and 0 afterwards.
      counts.erase(found);
    }
    auto group = groups.find(std::string(*id));
    out.push_back(Json{{"count", count},
                       {"percentage", percentage(count, total)},
                       {"statusColor", item_color(status)},
                       {"statusGroup", group != groups.end() ? group->second : std::string(kPlanned)},
                       {"statusId", std::string(*id)},
                       {"statusName", std::string(statistics_non_empty(status, "name").value_or(kUnknown))}});
  }
  std::vector<std::pair<std::string_view, std::int64_t>> unknown(counts.begin(), counts.end());
  // The map's iteration order is unspecified; sorting by id makes the same data give the same
  // answer.
  std::sort(unknown.begin(), unknown.end());
  for (const auto& [id, count] : unknown) {
    out.push_back(Json{{"count", count},
                       {"percentage", percentage(count, total)},
                       {"statusColor", kNoColor},
                       {"statusGroup", kPlanned},
                       {"statusId", std::string(id)},
                       {"statusName", kUnknown}});
  }
  return out;
}

// Descending by a double in IEEE total order.
bool greater(double a, double b) {
  // Total order also ranks NaN and tells -0 from +0, so the sorts that use it always have a
  // consistent comparison, which plain `>` would not give for NaN.
  return std::strong_order(a, b) > 0;
}

std::string name_of(const Json& entry, std::string_view key) {
  return std::string(json::get_str(entry, key).value_or(""));
}

// Gives one key per task, including the empty ones, because `distribution` takes the number of
// keys as its total. The member pointer lets types and priorities share the code.
std::vector<std::optional<std::string_view>> keys_of(const std::vector<const TaskFacts*>& tasks,
                                                    std::optional<std::string_view> TaskFacts::*member) {
  std::vector<std::optional<std::string_view>> keys;
  keys.reserve(tasks.size());
  for (const TaskFacts* task : tasks) keys.push_back(task->*member);
  return keys;
}

Json type_distribution(const std::vector<const TaskFacts*>& active, const Dictionary& types) {
  auto entries = distribution(keys_of(active, &TaskFacts::type), "taskTypeId", types,
                              [](const std::optional<std::string>& key, const Json* type) {
                                // Three cases are kept apart: the task names no type, it names one
                                // the dictionary lacks, or the entry exists and supplies icon and
                                // name.
                                if (!key) return Json{{"taskTypeIcon", nullptr}, {"taskTypeName", kNotSpecified}};
                                if (!type) return Json{{"taskTypeIcon", nullptr}, {"taskTypeName", kUnknown}};
                                return Json{{"taskTypeIcon", copy_or_null(*type, "icon")},
                                            {"taskTypeName", std::string(statistics_non_empty(*type, "name").value_or(kUnknown))}};
                              });
  if (entries.size() >= 2) {
    // Largest share first, then by name in byte order. Entries equal in both keep the order in
    // which their keys first appeared.
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
      const double pa = a["percentage"].get<double>(), pb = b["percentage"].get<double>();
      if (std::strong_order(pa, pb) != 0) return greater(pa, pb);
      return name_of(a, "taskTypeName") < name_of(b, "taskTypeName");
    });
  }
  return Json(std::move(entries));
}

Json priority_distribution(const std::vector<const TaskFacts*>& active, const Dictionary& priorities) {
  auto entries = distribution(
      keys_of(active, &TaskFacts::priority), "priorityId", priorities, [](const std::optional<std::string>& key, const Json* priority) {
        // The colour and weight are the same for a missing key and an unknown one; only the name
        // tells them apart.
        if (!key || !priority) {
          return Json{{"priorityColor", kNoColor},
                      {"priorityName", key ? kUnknown : kNoPriority},
                      {"priorityWeight", nullptr}};
        }
        return Json{{"priorityColor", item_color(*priority)},
                    {"priorityName", std::string(statistics_non_empty(*priority, "name").value_or(kUnknown))},
                    {"priorityWeight", copy_or_null(*priority, "weight")}};
      });
  // Priorities are read by weight, not share.
  for (auto& entry : entries) entry.erase("percentage");
  // Heavier priorities come first and those without a numeric weight come last, so weights 1, none
  // and 5 end up as 5, 1, none. Equal weights are ordered by larger count, then by name.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    const auto wa = json::as_f64(a["priorityWeight"]), wb = json::as_f64(b["priorityWeight"]);
    if (wa.has_value() != wb.has_value()) return wa.has_value();
    if (wa && std::strong_order(*wa, *wb) != 0) return greater(*wa, *wb);
    const auto ca = a["count"].get<std::int64_t>(), cb = b["count"].get<std::int64_t>();
    if (ca != cb) return ca > cb;
    return name_of(a, "priorityName") < name_of(b, "priorityName");
  });
  return Json(std::move(entries));
}

// Counts assignments, not tasks: a task with two assignees adds one to each, and an id repeated
// within a task adds one per repeat. For three tasks assigned to A and B, to A, and to nobody, the
// total is 4 and the shares are 50 for A, 25 for B and 25 for unassigned.
Json assignee_distribution(const store::Reader& store, const std::vector<const TaskFacts*>& active) {
  std::vector<std::pair<std::string_view, std::int64_t>> counts;  // first-appearance order
  std::unordered_map<std::string_view, std::size_t> index;
  std::int64_t unassigned = 0;
  for (const TaskFacts* task : active) {
    const auto& assignees = task->assignees;
    if (assignees.empty()) ++unassigned;
    for (auto id : assignees) {
      // The map stores a position in `counts`, not a pointer, because the vector may reallocate as
      // members are added. A new id gets the current size, which is exactly where the next line
      // puts it.
      auto [at, added] = index.try_emplace(id, counts.size());
      if (added) counts.emplace_back(id, 0);
      ++counts[at->second].second;
    }
  }
  std::int64_t total = unassigned;
  for (const auto& [id, count] : counts) total += count;

  struct Entry {
    Json json;
    double share;
    std::int64_t count;
    std::string name_lc;
  };
  std::vector<Entry> entries;
  entries.reserve(counts.size() + 1);
  for (const auto& [id, count] : counts) {
    // One lookup per member; a row that cannot be read leaves the member unnamed.
    auto user = store.entities().entity(kUserType, id);
    // Stands in for the member's data when the lookup fails or finds no row, so one bad row does
    // not fail the whole answer. It must stay in scope as long as `data` refers to it.
    const Json none;
    const Json& data = user && *user ? (*user)->data : none;
    std::string name(kUnknownMember);
    for (auto key : {"name", "displayName", "fullName"}) {
      if (auto found = statistics_non_empty(data, key)) {
        name = std::string(*found);
        break;
      }
    }
    Json avatar = copy_or_null(data, "avatar");
    // A stored null avatar falls back to "avatarUrl" in the same way as a missing one.
    if (avatar.is_null()) avatar = copy_or_null(data, "avatarUrl");
    const double share = percentage(count, total);
    // The lower-cased copy has to be made before the name is moved into the entry below.
    std::string name_lc = text::to_lower(name);
    entries.push_back({Json{{"count", count},
                            {"memberAvatar", std::move(avatar)},
                            {"memberEmail", copy_or_null(data, "email")},
                            {"memberId", std::string(id)},
                            {"memberName", std::move(name)},
                            {"percentage", share}},
                       share, count, std::move(name_lc)});
  }
  // The row for unassigned tasks also appears when there are no rows at all, so the list is never
  // empty: without active tasks it holds this one row with count 0 and share 0.
  if (unassigned > 0 || entries.empty()) {
    const double share = percentage(unassigned, total);
    entries.push_back({Json{{"count", unassigned},
                            {"memberAvatar", nullptr},
                            {"memberEmail", nullptr},
                            {"memberId", nullptr},
                            {"memberName", kNotAssigned},
                            {"percentage", share}},
                       share, unassigned, text::to_lower(kNotAssigned)});
  }
  // Largest share first, then larger count, then name regardless of case; remaining ties keep the
  // order of first appearance.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (std::strong_order(a.share, b.share) != 0) return greater(a.share, b.share);
    if (a.count != b.count) return a.count > b.count;
    return a.name_lc < b.name_lc;
  });
  Json out = Json::array();
  for (auto& entry : entries) out.push_back(std::move(entry.json));
  return out;
}

Json milestone_distribution(const std::vector<store::Entity>& milestones, std::string_view project_id) {
  std::vector<const Json*> own;
  for (const auto& milestone : milestones) {
    if (json::get_str(milestone.data, "projectId") == std::optional<std::string_view>(project_id)) {
      own.push_back(&milestone.data);
    }
  }
  Json out = Json::array();
  // A project without milestones gets an empty list, not a row of zeros for each known status.
  if (own.empty()) return out;
  std::vector<std::pair<std::string, std::int64_t>> statuses;
  // Known statuses are seeded with 0 so that they come first and in a fixed order; other words are
  // added behind them as they are met.
  for (auto status : kMilestoneStatuses) statuses.emplace_back(std::string(status), 0);
  for (const Json* milestone : own) {
    // Upper-casing makes "done" and "DONE" one row. A missing or empty status counts as the first
    // known one.
    const std::string status = kernel::text::ascii_upper(
        statistics_non_empty(*milestone, "status").value_or(kMilestoneStatuses.front()));
    auto found = std::find_if(statuses.begin(), statuses.end(), [&](const auto& s) { return s.first == status; });
    if (found != statuses.end()) {
      ++found->second;
    } else {
      statuses.emplace_back(status, 1);
    }
  }
  const auto total = static_cast<std::int64_t>(own.size());
  for (auto& [status, count] : statuses) {
    out.push_back(Json{{"count", count}, {"percentage", percentage(count, total)}, {"status", std::move(status)}});
  }
  return out;
}

}  // namespace

double percentage(std::int64_t count, std::int64_t total) {
  // An empty total gives 0 instead of a division by zero. The result is not rounded: 1 of 8 is
  // 12.5.
  if (count <= 0 || total <= 0) return 0.0;
  return static_cast<double>(count) * 100.0 / static_cast<double>(total);
}

// A group text that is not blank decides alone, and the name is consulted only without one. "
// In_Progress " is trimmed and lower-cased to a listed synonym and becomes `kStarted`.
std::string status_group(const Json& status) {
  if (auto group = json::get_str(status, "group")) {
    const std::string_view trimmed = text::trim_white(*group);
    if (!trimmed.empty()) {
      std::string word = kernel::text::ascii_lower(trimmed);
      for (const auto& [synonym, mapped] : kGroupWords) {
        if (word == synonym) return std::string(mapped);
      }
      // A word outside the synonym list is kept as the group in lower case; it does not fall back
      // to the name or to `kPlanned`.
      return word;
    }
  }
  const std::string name = text::to_lower(json::get_str(status, "name").value_or(""));
  for (const auto& rule : kNameRules) {
    for (auto word : rule.words) {
      if (name.find(word) != std::string::npos) return std::string(rule.group);
    }
  }
  return std::string(kPlanned);
}

GroupMap group_map(const std::vector<Json>& statuses) {
  GroupMap groups;
  for (const auto& status : statuses) {
    auto id = json::get_str(status, "id");
    if (!id) continue;
    // With repeated ids the last status sets the group. Statuses without a string id are left out,
    // and tasks cannot refer to them.
    groups.insert_or_assign(std::string(*id), status_group(status));
  }
  return groups;
}

// The view returned may point into `groups`, so the map must outlive it and keep that entry
// unchanged. A missing or unknown status reads as planned.
std::string_view task_group(const GroupMap& groups, const Json& task) {
  auto status = json::get_str(task, "status");
  if (!status) return kPlanned;
  auto found = groups.find(std::string(*status));
  return found != groups.end() ? std::string_view(found->second) : kPlanned;
}

// Tries the item's own colour, then its icon. An icon text holding a JSON object with a "color"
// gives that colour, while any other icon text is returned as it stands; an icon object gives its
// "color". `kNoColor` is the last resort.
std::string item_color(const Json& item) {
  if (auto color = statistics_non_empty(item, "color")) return std::string(*color);
  const Json* icon = json::find(item, "icon");
  if (!icon) return std::string(kNoColor);
  if (auto icon_text = json::as_str(*icon)) {
    // An icon may carry its colour as a JSON text of an object.
    if (auto parsed = json::parse(*icon_text); parsed && parsed->is_object()) {
      if (auto color = statistics_non_empty(*parsed, "color")) return std::string(*color);
    }
    return std::string(*icon_text);
  }
  if (icon->is_object()) {
    if (auto color = json::get_str(*icon, "color")) return std::string(*color);
  }
  return std::string(kNoColor);
}

// Counts equal keys and lets `build` supply the fields particular to one kind. A missing key forms
// a group of its own: keys a, none, a, b give a with 2 and 50, none with 1 and 25, b with 1 and
// 25.
std::vector<Json> distribution(const std::vector<std::optional<std::string_view>>& keys, std::string_view id_key,
                               const Dictionary& dictionary, const EntryBuilder& build) {
  // Few distinct keys: a list searched linearly keeps them in order of first appearance.
  std::vector<std::pair<std::optional<std::string_view>, std::int64_t>> pairs;
  for (const std::optional<std::string_view>& key : keys) {
    auto found = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (found != pairs.end()) {
      ++found->second;
    } else {
      pairs.emplace_back(key, 1);
    }
  }
  const auto total = static_cast<std::int64_t>(keys.size());
  std::vector<Json> out;
  out.reserve(pairs.size());
  for (const auto& [key, count] : pairs) {
    const std::optional<std::string> owned = key ? std::optional<std::string>(std::string(*key)) : std::nullopt;
    // The builder gets a null entry both for a missing key and for one the dictionary lacks, and
    // has to look at the key to tell which. Id, count and percentage are written after it and
    // replace any fields it set under those names.
    Json entry = build(owned, key ? entry_of(dictionary, *key) : nullptr);
    entry[std::string(id_key)] = owned ? Json(*owned) : Json(nullptr);
    entry["count"] = count;
    entry["percentage"] = percentage(count, total);
    out.push_back(std::move(entry));
  }
  return out;
}

store::Result<Json> compute(const store::Reader& store, std::string_view project_id, const Json& filters,
                            std::int64_t period_days, std::int64_t now_ms) {
  auto statuses = dictionary(store, kStatusesKind, project_id);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  const GroupMap groups = group_map(*statuses);
  const Day today = items::day_of_ms(now_ms);

  auto texts = store::project_task_data(store, project_id);
  if (!texts) return std::unexpected(std::move(texts.error()));
  // Only the members the statistics read are taken out of each text, each read as the JSON readers
  // read it in the whole data: a member the data lacks and a null one read alike everywhere below.
  // A text of another form is parsed whole and read from its compact writing.
  std::vector<TaskFacts> facts(texts->size());
  // Facts borrow from these texts as well, and a deque does not move earlier strings when it
  // grows. Short strings keep their characters inside the object, so moving them would break the
  // views.
  std::deque<std::string> rewritten;
  FactReader reader;
  std::array<std::optional<std::string_view>, kMemberCount> members;
  const bool filtered = filters.is_object();
  std::vector<const TaskFacts*> tasks;
  std::vector<std::string_view> task_groups;
  tasks.reserve(texts->size());
  for (std::size_t i = 0; i < texts->size(); ++i) {
    std::string_view text = (*texts)[i];
    // The first attempt works on the stored text directly. If either step fails, the text is
    // parsed, written out compactly and read again; one that is not a JSON object, or fails again,
    // is skipped without failing the request.
    if (!json::compact_member_texts(text, kTaskMembers, members) || !reader.read(members, facts[i])) {
      auto whole = json::parse(text);
      if (!whole || !whole->is_object()) continue;
      text = rewritten.emplace_back(json::dump(*whole));
      if (!json::compact_member_texts(text, kTaskMembers, members) || !reader.read(members, facts[i])) continue;
    }
    const TaskFacts& task = facts[i];
    // A task whose own data names another project, or none as a string, is dropped here, before
    // the costlier filtering.
    if (task.project != std::optional<std::string_view>(project_id)) continue;
    if (filtered) {
      // The filters read the members as JSON; only a filtered request builds them.
      auto row = json::compact_members(text, kTaskMembers);
      if (!row || !matches_filters(*row, filters, today)) continue;
    }
    // The pointer stays valid because `facts` got its full size up front and never grows. The
    // group is pushed in the same pass, which keeps both lists aligned by index.
    tasks.push_back(&task);
    auto group = task.status ? groups.find(std::string(*task.status)) : groups.end();
    // The view points into `groups`, which is constant from here on. A task without a status, or
    // with an unknown one, counts as planned, as in `task_group`.
    task_groups.push_back(group != groups.end() ? std::string_view(group->second) : kPlanned);
  }

  // A period of zero or less is raised to one day, so the start never lies after now for an
  // ordinary date.
  const std::int64_t start = period_start(now_ms, std::max<std::int64_t>(period_days, 1));
  Json answer = Json::object();
  answer["summary"] = summary(tasks, task_groups, start, today);
  answer["statusDistribution"] = status_distribution(tasks, *statuses, groups);

  std::vector<const TaskFacts*> active;
  active.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // Cancelled tasks stay in the summary and the status shares but are left out of the type,
    // priority and assignee sections, whose totals are therefore smaller.
    if (task_groups[i] != kCancelled) active.push_back(tasks[i]);
  }
  auto types = dictionary(store, kTypesKind, project_id);
  if (!types) return std::unexpected(std::move(types.error()));
  answer["taskTypeDistribution"] = type_distribution(active, *types);
  auto priorities = dictionary(store, kPrioritiesKind, project_id);
  if (!priorities) return std::unexpected(std::move(priorities.error()));
  answer["priorityDistribution"] = priority_distribution(active, *priorities);
  answer["assigneeDistribution"] = assignee_distribution(store, active);

  auto milestones = store::project_entities(store, kMilestoneType, project_id);
  if (!milestones) return std::unexpected(std::move(milestones.error()));
  answer["milestoneStatusDistribution"] = milestone_distribution(*milestones, project_id);
  answer["offline"] = true;
  return answer;
}

// A body that is not JSON, or has no string "projectId", is answered as a bad request. The project
// id is a view into `parsed`, which must stay alive until `compute` returns.
store::Result<kernel::HttpResponse> statistics(const store::Reader& store, std::string_view body, std::int64_t now_ms) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(Error(error::BadRequest{"тело статистики: " + parsed.error().message}));
  auto project_id = json::get_str(*parsed, "projectId");
  if (!project_id) return std::unexpected(Error(error::BadRequest{"нет projectId"}));
  const Json* filters = json::find(*parsed, "filters");
  std::int64_t days = kDefaultPeriodDays;
  if (const Json* given = json::find(*parsed, "summaryPeriodDays")) {
    // Zero, negative and non-integer periods are ignored in favour of the default and do not fail
    // the request.
    if (auto n = json::as_i64(*given); n && *n >= 1) days = *n;
  }
  // Missing filters are passed as null, which `compute` treats as no filtering because it applies
  // only an object.
  auto answer = compute(store, *project_id, filters ? *filters : Json(nullptr), days, now_ms);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return reply::local_json(*answer);
}

}  // namespace q7::sync::dashboard
