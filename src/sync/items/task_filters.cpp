/*
 * Turns the request's "filters" object into a list of tests and checks a task against one test at
 * a time. `read_filters` looks each key up in a fixed table, whose kind decides how the value is
 * split and parsed: days, integers or plain texts. The parsed form is held in a variant, and
 * `matches` picks its comparison by the alternative it finds there. The list readers at the end do
 * the splitting; they differ in whether blank entries survive, which matters only for date ranges.
 */
#include "sync/items/task_filters.h"

#include "kernel/text.h"
#include "sync/items/readers.h"
#include "sync/items/task_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace tasks {
namespace {

// Keys must be written in lower case, since the lookup lower-cases the request's key before
// comparing. Several keys may share a field, as "performerid" and "performerids" do. Each `Filt`
// keeps a view of `field`, which stays valid because the table holds string literals.
constexpr std::array<FieldName, 13> kFilterFields{{
    {"tags", "tags", Kind::Values},
    {"status", "status", Kind::Values},
    {"typeid", "typeId", Kind::Values},
    {"priority", "priority", Kind::Values},
    {"authorid", "authorId", Kind::Values},
    {"performerid", "performerIds", Kind::Values},
    {"performerids", "performerIds", Kind::Values},
    {"milestoneid", "milestoneId", Kind::Values},
    {"duedate", "dueDate", Kind::Range},
    {"startdate", "startDate", Kind::Range},
    {"createdat", "createdAt", Kind::Range},
    {"updatedat", "updatedAt", Kind::Range},
    {"actualresourcehours", "actualResourceHours", Kind::Numbers},
}};

}  // namespace

const FieldName* filter_field(std::string_view key) {
  const std::string lower = kernel::text::ascii_lower(kernel::text::trim_white(key));
  for (const auto& f : kFilterFields) {
    if (f.key == lower) return &f;
  }
  return nullptr;
}

// A task's values for a field.
std::vector<std::string> values_of(const T& t, std::string_view field) {
  if (field == "tags") return list(t, "tags");
  if (field == "performerIds") return performers(t);
  if (auto one = text(t, field)) return {*one};
  return {};
}

namespace {

// Brings a task's stored date to the same day numbers the range ends use. An integer is taken as
// milliseconds and rounded down, so -1 falls on day -1, not day 0.
std::optional<Day> day_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return parse_day(kernel::text::trim_white(v->get_ref<const std::string&>()));
  if (v->is_number_integer()) {
    if (auto ms = json::as_i64(*v)) return day_of_ms(*ms);
  }
  return std::nullopt;
}

}  // namespace

bool matches(const Filt& f, const T& t) {
  if (const auto* wanted = std::get_if<std::vector<std::string>>(&f.test)) {
    // A field of one value that is a string (the common case) is compared where it lies.
    if (f.field != "tags" && f.field != "performerIds") {
      // A value that isn't a string, such as a number, falls through to `values_of` below and is
      // compared as text.
      const Json* v = field_of(t, f.field);
      if (v && v->is_string()) return std::ranges::find(*wanted, v->get_ref<const std::string&>()) != wanted->end();
    }
    // One value in common is enough; a task with no value for the field fails.
    for (const auto& v : values_of(t, f.field)) {
      if (std::find(wanted->begin(), wanted->end(), v) != wanted->end()) return true;
    }
    return false;
  }
  if (const auto* range = std::get_if<Range>(&f.test)) {
    // With both ends open even a task without a readable date passes; with one end set, such a
    // task fails below.
    if (!range->from && !range->to) return true;
    auto day = day_value(date_of(t, f.field));
    return day && (!range->from || *day >= *range->from) && (!range->to || *day <= *range->to);
  }
  const auto& numbers = std::get<std::vector<std::int64_t>>(f.test);
  auto n = int_of(t, f.field);
  return n && std::find(numbers.begin(), numbers.end(), *n) != numbers.end();
}

Error bad_request(std::string what) {
  return Error(error::BadRequest{std::move(what)});
}

Filters read_filters(const Json& request) {
  std::vector<Filt> out;
  const Json* filters = json::find(request, "filters");
  if (!filters || !filters->is_object()) return out;
  for (const auto& [key, value] : filters->items()) {
    const FieldName* name = filter_field(key);
    if (!name) return std::unexpected(Unsupported{fmt::format("фильтр {}", key)});
    switch (name->kind) {
      case Kind::Range: {
        // Blank entries are kept here because position tells the ends apart: ",2024-03-01" leaves
        // the start open and sets only the end.
        auto entries = raw_list(value);
        if (entries.empty()) break;
        Range range;
        std::array<std::optional<Day>*, 2> ends{&range.from, &range.to};
        for (std::size_t i = 0; i < 2; ++i) {
          // A single entry serves as both ends, so "2024-03-01" admits just that day; entries
          // after the second are ignored.
          const std::string_view entry = kernel::text::trim_white(entries[std::min(i, entries.size() - 1)]);
          if (entry.empty()) continue;
          auto day = parse_day(entry);
          if (!day) {
            return std::unexpected(bad_request(fmt::format(
                "Invalid date for filter '{}': {} (expected yyyy-MM-dd or an ISO-8601 moment)", name->field, entry)));
          }
          *ends[i] = day;
        }
        // Ends given in reverse order are swapped, so the range never has its start after its end.
        if (range.from && range.to && *range.to < *range.from) std::swap(range.from, range.to);
        out.push_back(Filt{name->field, range});
        break;
      }
      case Kind::Numbers: {
        auto entries = str_list(value);
        if (entries.empty()) break;
        std::vector<std::int64_t> numbers;
        for (const auto& e : entries) {
          auto n = decimal_i64(e);
          if (!n) return std::unexpected(bad_request(fmt::format("фильтр {}: не число {}", name->field, e)));
          numbers.push_back(*n);
        }
        out.push_back(Filt{name->field, std::move(numbers)});
        break;
      }
      case Kind::Values: {
        auto entries = str_list(value);
        // A filter without entries is left out; kept with an empty list, it would match no task.
        if (entries.empty()) break;
        out.push_back(Filt{name->field, std::move(entries)});
        break;
      }
    }
  }
  return out;
}

}  // namespace tasks

// --- The value readers --------------------------------------------------------------------------------

namespace {

// Only a string value is split at commas; array elements go to `element` whole. Any other kind of
// value gives an empty list, which `read_filters` takes as no filter.
template <class Piece>
std::vector<std::string> split_list(const Json& value, bool keep_empty, Piece element) {
  std::vector<std::string> out;
  if (value.is_string()) {
    std::string_view rest = value.get_ref<const std::string&>();
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = kernel::text::trim_white(rest.substr(0, comma));
      if (keep_empty || !piece.empty()) out.emplace_back(piece);
      // Testing for the end after the piece is stored keeps the last one: with `keep_empty`, "a,"
      // gives "a" and a blank, and an empty string gives one blank.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.is_array()) {
    for (const Json& e : value) element(e, out);
  }
  return out;
}

}  // namespace

// Numbers become their JSON text, so [3, "3"] gives "3" twice; booleans, nulls and nested values
// are dropped.
std::vector<std::string> str_list(const Json& value) {
  return split_list(value, false, [](const Json& e, std::vector<std::string>& out) {
    if (e.is_string()) {
      auto piece = kernel::text::trim_white(e.get_ref<const std::string&>());
      if (!piece.empty()) out.emplace_back(piece);
    } else if (e.is_number()) {
      out.push_back(json::dump(e));
    }
  });
}

// A null becomes a blank entry and so holds its place: [null, "2024-03-01"] is a range with an
// open start. Other non-string elements are kept as JSON text, leaving the date parser to accept
// or refuse them.
std::vector<std::string> raw_list(const Json& value) {
  return split_list(value, true, [](const Json& e, std::vector<std::string>& out) {
    if (e.is_string()) {
      out.emplace_back(kernel::text::trim_white(e.get_ref<const std::string&>()));
    } else if (e.is_null()) {
      out.emplace_back();
    } else {
      out.push_back(json::dump(e));
    }
  });
}

}  // namespace q7::sync::items
