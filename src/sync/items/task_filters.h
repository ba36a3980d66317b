// Inside the offline task list: the request's filters read and tested against a task. Each filter
// names a field (by a key the request may write in any case) and the values, the dates or the
// numbers it admits; a key the list does not know refuses the list.
#pragma once
#include "sync/items/task_dates.h"
#include "sync/items/task_records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace q7::sync::items::tasks {

enum class Kind { Values, Range, Numbers };

struct FieldName {
  std::string_view key;  // lower-cased request key
  std::string_view field;
  Kind kind;
};

// The field a filter key names (trimmed, any case); null when the list knows none.
const FieldName* filter_field(std::string_view key);

// A day range; an open end admits every day on its side.
struct Range {
  std::optional<Day> from;
  std::optional<Day> to;
};

struct Filt {
  std::string_view field;
  std::variant<std::vector<std::string>, Range, std::vector<std::int64_t>> test;
};

// A task's values for a field.
std::vector<std::string> values_of(const T& t, std::string_view field);

// Whether task `t` passes filter `f`.
bool matches(const Filt& f, const T& t);

// A BadRequest error with the message `what`.
Error bad_request(std::string what);

// The filters of the request, in ascending key order; an unknown key refuses.
using Filters = std::expected<std::vector<Filt>, std::variant<Error, Unsupported>>;
// Errors: a date or a number a filter cannot read (BadRequest).
Filters read_filters(const Json& request);

}  // namespace q7::sync::items::tasks
