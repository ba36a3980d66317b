/*
 * Decides whether a task passes the dashboard's filters, and reads the days and instants this
 * needs out of loosely typed JSON. `matches_filters` checks one condition after another and stops
 * at the first that fails; a condition that is absent or unreadable is skipped, while a task
 * lacking the value a condition asks for fails it. Created and updated times go through
 * `instant_of` and become days, due dates through `due_day`, so all date ranges compare whole
 * days. Nothing is kept between calls, and the string views handed around point into the JSON
 * passed in.
 */
#include "sync/dashboard/filters.h"

#include "sync/dashboard/constants.h"
#include "sync/items/readers.h"

#include <algorithm>
#include <array>
#include <utility>

namespace q7::sync::dashboard {
namespace json = kernel::json;
using json::Json;

namespace {

// The length of a day written as YYYY-MM-DD.
constexpr std::size_t kDayText = 10;

// Keeps out numbers that the calendar functions of `items` do not cover, before one is turned into
// a day.
bool in_reading_range(std::int64_t ms) {
  return ms >= items::earliest_moment() && ms <= items::latest_moment();
}

std::optional<Day> day_of(std::optional<std::int64_t> instant) {
  if (!instant) return std::nullopt;
  return items::day_of_ms(*instant);
}

// The string elements of a non-empty array; none when the value is absent, not an array or empty
// (no condition). An array without strings gives an empty list, which no task passes.
std::optional<std::vector<std::string_view>> wanted(const Json& filters, std::string_view key) {
  // ["a", 5] gives the list "a", while [5] gives an empty list that fails every task; [] is no
  // condition at all. The views point into `filters`, which must outlive the result.
  const Json* list = json::get_array(filters, key);
  if (!list || list->empty()) return std::nullopt;
  std::vector<std::string_view> out;
  for (const auto& element : *list) {
    if (auto text = json::as_str(element)) out.push_back(*text);
  }
  return out;
}

bool holds(const std::vector<std::string_view>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// An empty string counts as a missing value, so a filter that lists "" does not select tasks with
// an empty member.
std::optional<std::string_view> non_empty(const Json& task, std::string_view key) {
  auto text = json::get_str(task, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// A bound that is no string or does not start with a day is dropped, as if the filter had not
// named it.
std::optional<Day> bound(const Json& filters, std::string_view key) {
  auto text = json::get_str(filters, key);
  if (!text) return std::nullopt;
  return day_prefix(*text);
}

// Both bounds inclusive; a bound present fails a task without a day.
bool within(const Json& filters, std::string_view from_key, std::string_view to_key, std::optional<Day> day) {
  // With from = 10 and to = 12, days 10, 11 and 12 pass and 13 fails. With neither bound a task
  // without a day passes too.
  if (auto from = bound(filters, from_key); from && (!day || *day < *from)) return false;
  if (auto to = bound(filters, to_key); to && (!day || *day > *to)) return false;
  return true;
}

// With today at day 100, `due_this_week` takes days 100 to 107, both ends included, and `overdue`
// anything up to 99. A task without a due day fails these three presets; an unknown preset lets
// every task pass.
bool preset_holds(std::string_view preset, std::optional<Day> due, Day today) {
  if (preset == "due_this_week") return due && *due >= today && *due <= today + kDueSoonDays;
  if (preset == "due_today") return due && *due == today;
  if (preset == "overdue") return due && *due < today;
  return true;
}

}  // namespace

// Only the first ten bytes are read, so "2024-05-01T23:30:00Z" gives 2024-05-01 with no time zone
// applied.
std::optional<Day> day_prefix(std::string_view text) {
  if (text.size() < kDayText) return std::nullopt;
  // A continuation byte at the cut would split a character.
  if (text.size() > kDayText && (static_cast<unsigned char>(text[kDayText]) & 0xC0) == 0x80) return std::nullopt;
  return items::parse_iso_day(text.substr(0, kDayText));
}

// RFC 3339 is tried first, then a plain decimal count of milliseconds. As text, zero and negative
// counts are accepted as long as they are in range.
std::optional<std::int64_t> text_instant(std::string_view text) {
  if (auto at = items::parse_rfc3339(text)) return at;
  if (auto ms = items::decimal_i64(text); ms && in_reading_range(*ms)) return ms;
  return std::nullopt;
}

std::optional<std::int64_t> instant_value(const Json& value) {
  if (value.is_string()) return text_instant(value.get_ref<const std::string&>());
  // Zero, negative and fractional numbers are no reading, unlike the same values written as text.
  if (auto ms = json::as_i64(value); ms && *ms > 0 && in_reading_range(*ms)) return ms;
  return std::nullopt;
}

// Text and numbers take different ways: text gives the day as written, whatever offset follows it,
// while a number is an instant that `day_of` turns into a day. Sending text through `text_instant`
// as well could move a due date to the neighbouring day.
std::optional<Day> due_value(const Json& value) {
  if (auto text = json::as_str(value)) return day_prefix(*text);
  return day_of(instant_value(value));
}

// The order of `keys` is the priority, but a value that cannot be read does not end the search:
// the next key is tried.
std::optional<std::int64_t> instant_of(const Json& task, std::span<const std::string_view> keys) {
  if (!task.is_object()) return std::nullopt;
  for (auto key : keys) {
    const Json* value = json::find(task, key);
    if (!value) continue;
    if (auto at = instant_value(*value)) return at;
  }
  return std::nullopt;
}

std::optional<Day> due_day(const Json& task) {
  const Json* due = task.is_object() ? json::find(task, "dueDate") : nullptr;
  if (!due) return std::nullopt;
  return due_value(*due);
}

// `performerId` is used only when `performerIds` yields no string, so the two are never mixed in
// the answer. The views point into `task`.
std::vector<std::string_view> assignees_of(const Json& task) {
  std::vector<std::string_view> out;
  if (const Json* ids = json::get_array(task, "performerIds")) {
    for (const auto& id : *ids) {
      if (auto text = json::as_str(id)) out.push_back(*text);
    }
  }
  if (out.empty()) {
    if (auto single = non_empty(task, "performerId")) out.push_back(*single);
  }
  return out;
}

// All conditions must hold together, while within one list any single match is enough. Filters
// that are not an object set no condition.
bool matches_filters(const Json& task, const Json& filters, Day today) {
  if (!filters.is_object()) return true;

  // Both members are searched here, unlike in `assignees_of`: a task also passes by its
  // `performerId` when its `performerIds` names other people.
  if (auto wanted_assignees = wanted(filters, "assignees")) {
    bool any = false;
    if (const Json* ids = json::get_array(task, "performerIds")) {
      for (const auto& id : *ids) {
        auto text = json::as_str(id);
        if (text && holds(*wanted_assignees, *text)) any = true;
      }
    }
    if (auto single = non_empty(task, "performerId"); single && holds(*wanted_assignees, *single)) any = true;
    if (!any) return false;
  }

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFields = {
      {{"statuses", "status"}, {"taskTypes", "typeId"}, {"priorities", "priority"}}};
  // A task whose member is missing, empty or not a string fails as soon as the filter lists
  // anything for it.
  for (const auto& [filter_key, task_key] : kFields) {
    auto list = wanted(filters, filter_key);
    if (!list) continue;
    auto value = non_empty(task, task_key);
    if (!value || !holds(*list, *value)) return false;
  }

  if (!within(filters, "createdFrom", "createdTo", day_of(instant_of(task, kCreatedKeys)))) return false;
  if (!within(filters, "updatedFrom", "updatedTo", day_of(instant_of(task, kUpdatedKeys)))) return false;
  // Read once for both the range and the preset; when a filter sets both, the due day must satisfy
  // both.
  const std::optional<Day> due = due_day(task);
  if (!within(filters, "dueDateFrom", "dueDateTo", due)) return false;
  if (auto preset = json::get_str(filters, "dueDatePreset"); preset && !preset_holds(*preset, due, today)) {
    return false;
  }
  return true;
}

}  // namespace q7::sync::dashboard
