// The grouped answer of the offline task list: each task filed under the keys one of its fields
// gives (a day, month or year of a date, a value, the first letter of the title), groups in order of
// first appearance (milestones by their own order), each group with its own page of task objects.
#include "kernel/json_write.h"
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/items/json_write.h"
#include "sync/items/readers.h"
#include "sync/items/task_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

namespace q7::sync::items::tasks {
namespace json = kernel::json;

namespace {

struct GroupField {
  std::string_view key;  // lower-cased "groupBy"
  std::string_view field;
};

constexpr std::array<GroupField, 16> kGroupFields{{
    {"type", "typeId"},
    {"typeid", "typeId"},
    {"tags", "tags"},
    {"title", "title"},
    {"status", "status"},
    {"priority", "priority"},
    {"estimated", "estimated"},
    {"duedate", "dueDate"},
    {"startdate", "startDate"},
    {"milestone", "milestoneId"},
    {"milestoneid", "milestoneId"},
    {"performerid", "performerIds"},
    {"performerids", "performerIds"},
    {"actualhours", "actualResourceHours"},
    {"actualresourcehours", "actualResourceHours"},
    {"spentresourcehours", "actualResourceHours"},
}};

constexpr std::array<std::string_view, 5> kGroupTypes = {"day", "value", "month", "year", "first_letter"};

// The first `n` characters (code points) of UTF-8 text; all of it when shorter.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) (void)kernel::text::next_code_point(s, pos);
  return s.substr(0, pos);
}

// The texts a grouping files tasks under: a view of a value the request's tasks hold (they outlive
// the grouping), or a text made here and kept in `made` (a deque: its texts stay where they are).
class KeyTexts {
 public:
  std::string_view keep(std::string text) { return made_.emplace_back(std::move(text)); }

  // The view's value as text, as `text` gives it, without a copy when it is a string.
  std::optional<std::string_view> text_of(const T& t, std::string_view field) {
    const Json* v = field_of(t, field);
    if (!v) return std::nullopt;
    if (v->is_string()) return std::string_view(v->get_ref<const std::string&>());
    if (v->is_number()) return keep(json::dump(*v));
    return std::nullopt;
  }

 private:
  std::deque<std::string> made_;
};

// Hands `take` the strings of the view's array as `list` gives them (trimmed, blank ones dropped),
// each repeat of the one before it left out; false when none.
template <class Take>
bool each_listed(const T& t, std::string_view field, Take&& take) {
  const Json* v = field_of(t, field);
  if (!v || !v->is_array()) return false;
  bool any = false;
  std::string_view last;
  for (const Json& e : *v) {
    if (!e.is_string()) continue;
    const std::string_view trimmed = kernel::text::trim_white(e.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    if (any && trimmed == last) continue;
    take(trimmed);
    last = trimmed;
    any = true;
  }
  return any;
}

// Hands `take` each key the task is filed under, in order, once each where the field lists one value
// more than once in a row.
template <class Take>
void each_key(const T& t, std::string_view field, std::string_view type, KeyTexts& texts, Take&& take) {
  if (field == "tags") {
    if (!each_listed(t, "tags", take)) take(std::string_view("no_tag"));
    return;
  }
  if (field == "performerIds") {
    if (each_listed(t, "performerIds", take)) return;
    if (auto one = texts.text_of(t, "performerId")) {
      take(*one);
    } else {
      take(std::string_view("no_performer"));
    }
    return;
  }
  if (field == "title") {
    auto title = texts.text_of(t, "title");
    const std::string_view trimmed = title ? kernel::text::trim_white(*title) : std::string_view();
    if (trimmed.empty()) {
      take(std::string_view("no_title"));
    } else if (type == "first_letter") {
      std::size_t pos = 0;
      (void)kernel::text::next_code_point(trimmed, pos);
      take(texts.keep(kernel::text::to_upper(trimmed.substr(0, pos))));
    } else {
      take(trimmed);
    }
    return;
  }
  if (field == "milestoneId") {
    take(texts.text_of(t, "milestoneId").value_or("no_milestone"));
    return;
  }
  if (field == "dueDate" || field == "startDate") {
    const Json* v = field_of(t, field);
    if (v && !v->is_null()) {
      const Json date = reply::date_value(*v);
      if (date.is_string()) {
        const std::size_t n = type == "month" ? 7 : type == "year" ? 4 : 10;
        take(texts.keep(first_chars(date.get<std::string>(), n)));
        return;
      }
    }
    take(field == "dueDate" ? std::string_view("no_dueDate") : std::string_view("no_startDate"));
    return;
  }
  if (auto value = texts.text_of(t, field)) {
    take(*value);
    return;
  }
  take(texts.keep(fmt::format("no_{}", field)));
}

constexpr std::int64_t kUnordered = std::numeric_limits<std::int64_t>::max();

// A group of an unknown milestone goes last; a milestone that cannot be read is the store's error.
store::Result<std::int64_t> milestone_order(const store::Reader& store, const std::string& id) {
  auto found = store.entities().entity("MILESTONE", id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return kUnordered;
  if (!(*found)->data.is_object()) return kUnordered;
  return int_value(json::find((*found)->data, "order")).value_or(kUnordered);
}

}  // namespace

std::expected<std::string, std::variant<Error, Unsupported>> grouped(const ListCtx& ctx, const std::vector<std::size_t>& selection,
                                         const Json& request, const Paging& paging) {
  const std::string by = text_field(request, "groupBy").value_or("");
  const std::string lower = kernel::text::ascii_lower(by);
  std::string_view field;
  for (const auto& g : kGroupFields) {
    if (g.key == lower) field = g.field;
  }
  if (field.empty()) return std::unexpected(Unsupported{fmt::format("группы по {}", by)});

  std::string type;
  if (auto asked = text_field(request, "groupType")) {
    const std::string lowered = kernel::text::ascii_lower(*asked);
    if (std::find(kGroupTypes.begin(), kGroupTypes.end(), lowered) != kGroupTypes.end()) type = lowered;
  }
  if (type.empty()) type = field == "dueDate" || field == "startDate" ? "day" : "value";

  // Each group's key in order of first appearance, then each task's places in its groups, filed by
  // group in one block (`at[g]` to `at[g + 1]` in `filed`), in the selection's order within a group.
  KeyTexts texts;
  std::vector<std::string_view> keys;
  std::unordered_map<std::string_view, std::size_t> by_key;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // group, position
  pairs.reserve(selection.size());
  for (std::size_t pos : selection) {
    each_key(ctx.tasks[pos], field, type, texts, [&](std::string_view key) {
      auto [it, fresh] = by_key.try_emplace(key, keys.size());
      if (fresh) keys.push_back(key);
      pairs.emplace_back(it->second, pos);
    });
  }
  std::vector<std::size_t> at(keys.size() + 1, 0);
  for (const auto& [g, pos] : pairs) ++at[g + 1];
  for (std::size_t g = 0; g < keys.size(); ++g) at[g + 1] += at[g];
  std::vector<std::size_t> filed(pairs.size());
  {
    std::vector<std::size_t> fill(at.begin(), at.end() - 1);
    for (const auto& [g, pos] : pairs) filed[fill[g]++] = pos;
  }
  const auto size_of = [&](std::size_t g) { return static_cast<std::int64_t>(at[g + 1] - at[g]); };
  // The groups in the answer's order.
  std::vector<std::size_t> groups(keys.size());
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = g;
  if (field == "milestoneId") {
    std::vector<std::int64_t> order;
    order.reserve(keys.size());
    for (std::string_view key : keys) {
      auto read = milestone_order(*ctx.store, std::string(key));
      if (!read) return std::unexpected(std::move(read.error()));
      order.push_back(*read);
    }
    std::stable_sort(groups.begin(), groups.end(), [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
  }

  std::vector<std::size_t> shown;
  // Where each group's shown tasks end in `shown`.
  std::vector<std::size_t> ends;
  ends.reserve(groups.size());
  std::size_t frame_room = 256;
  for (std::size_t g : groups) {
    const Window w = window(size_of(g), paging);
    shown.insert(shown.end(), filed.begin() + static_cast<std::ptrdiff_t>(at[g]) + w.begin,
                 filed.begin() + static_cast<std::ptrdiff_t>(at[g]) + w.end);
    ends.push_back(shown.size());
    frame_room += keys[g].size() + 192;
  }

  // Written as the compact writer writes the answer's document (keys in ascending order): the groups
  // are opened and closed around their tasks as the objects are written, groups without a shown task
  // whole where they fall.
  std::size_t next_group = 0;  // the first group not yet opened
  bool open = false;           // whether group next_group - 1 is open
  auto open_next = [&](std::string& out) {
    const Window w = window(size_of(groups[next_group]), paging);
    if (next_group > 0) out.push_back(',');
    out += w.more ? "{\"hasMore\":true,\"items\":[" : "{\"hasMore\":false,\"items\":[";
    ++next_group;
    open = true;
  };
  // A group's paging members depend only on its size: groups of the size of the last one take its text.
  std::int64_t paged_size = -1;
  std::string paged;
  auto close = [&](std::string& out) {
    const std::size_t g = groups[next_group - 1];
    const std::int64_t n = size_of(g);
    out += "],\"key\":";
    json::append_string(out, keys[g]);
    if (n != paged_size) {
      paged.clear();
      write_paging(paged, window(n, paging).begin, paging, n, "totalPages", pages(n, paging.size));
      paged_size = n;
    }
    out += paged;
    out.push_back('}');
    open = false;
  };
  std::string out;
  write_listed(ctx, shown, frame_room, [&](std::size_t k, std::string& text) {
    if (k == 0) {
      text += "{\"groupBy\":";
      json::append_string(text, field);
      text += ",\"groupType\":";
      json::append_string(text, type);
      text += ",\"groups\":[";
    }
    if (k < shown.size()) {
      if (open && k < ends[next_group - 1]) {
        text.push_back(',');
        return;
      }
      if (open) close(text);
      // Groups with no shown task before the one this task opens.
      while (true) {
        open_next(text);
        if (k < ends[next_group - 1]) return;
        close(text);
      }
    }
    if (open) close(text);
    while (next_group < groups.size()) {
      open_next(text);
      close(text);
    }
    text += "],\"offline\":true";
    const auto total = static_cast<std::int64_t>(selection.size());
    write_paging(text, std::min(paging.offset, total), paging, total, "totalGroups",
                 static_cast<std::int64_t>(groups.size()));
    text.push_back('}');
  }, out);
  return out;
}

}  // namespace q7::sync::items::tasks
