// The dashboard's narrowing of a project's tasks by the request's "filters" object, and the date
// readings of task data it shares with the summary. Pure functions of JSON values and a day: unusable
// values read as absent and never fail anything.
//
// An instant is a UTC moment in Unix milliseconds (finer parts of a text are dropped rounding toward
// the past, which keeps every comparison with a whole-millisecond bound exact); a day is a calendar
// date counted in days since 1970-01-01.
#pragma once
#include "kernel/json.h"
#include "sync/items/task_dates.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace q7::sync::dashboard {

using Day = items::Day;

// Task keys of the creation and of the last update, in the order they are tried.
inline constexpr std::array<std::string_view, 2> kCreatedKeys = {"createdAt", "timestamp"};
inline constexpr std::array<std::string_view, 2> kUpdatedKeys = {"updatedAt", "updated"};

// The day the first ten bytes of a text write as "YYYY-MM-DD"; whatever follows is ignored. None for a
// shorter text, or when the eleventh byte falls inside a character.
std::optional<Day> day_prefix(std::string_view text);

// One value read as an instant (see `instant_of`), and a text as a string value would read.
std::optional<std::int64_t> instant_value(const kernel::json::Json& value);
std::optional<std::int64_t> text_instant(std::string_view text);
// One "dueDate" value read as `due_day` reads it.
std::optional<Day> due_value(const kernel::json::Json& value);

// The first of the keys whose value reads as an instant: an RFC 3339 date-time with its zone, a text
// holding a signed decimal integer of milliseconds, or a positive integer number of milliseconds (the
// last two only inside the years a reading accepts). None for data that is not an object.
std::optional<std::int64_t> instant_of(const kernel::json::Json& task, std::span<const std::string_view> keys);

// The day a task is due: the `day_prefix` of a text "dueDate", the UTC day of a positive integer
// number of milliseconds; none otherwise.
std::optional<Day> due_day(const kernel::json::Json& task);

// The task passes every condition the filters object names (assignees, statuses, task types,
// priorities, creation, update and due day bounds, the due preset); filters of any other JSON type let
// every task pass. `today` is the UTC day of the request's now.
bool matches_filters(const kernel::json::Json& task, const kernel::json::Json& filters, Day today);

// The assignees a task is counted for: the string elements of "performerIds", in order (empty texts
// and repeats kept); when there are none, "performerId" when it is a non-empty text.
std::vector<std::string_view> assignees_of(const kernel::json::Json& task);

}  // namespace q7::sync::dashboard
