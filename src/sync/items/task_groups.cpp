// The grouped answer of the offline task list: each task filed under the keys one of its fields
// gives (a day, month or year of a date, a value, the first letter of the title), groups in order of
// first appearance (milestones by their own order), each group with its own page of task objects.
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/items/readers.h"
#include "sync/items/task_records.h"
#include "sync/items/task_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

std::vector<std::string> no_repeats(std::vector<std::string> ids) {
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> keys_of(const T& t, std::string_view field, std::string_view type) {
  if (field == "tags") {
    auto ids = no_repeats(list(t, "tags"));
    return ids.empty() ? std::vector<std::string>{"no_tag"} : ids;
  }
  if (field == "performerIds") {
    auto ids = no_repeats(performers(t));
    return ids.empty() ? std::vector<std::string>{"no_performer"} : ids;
  }
  if (field == "title") {
    auto title = text(t, "title");
    const std::string_view trimmed = title ? kernel::text::trim_white(*title) : std::string_view();
    if (trimmed.empty()) return {"no_title"};
    if (type == "first_letter") {
      std::size_t pos = 0;
      (void)kernel::text::next_code_point(trimmed, pos);
      return {kernel::text::to_upper(trimmed.substr(0, pos))};
    }
    return {std::string(trimmed)};
  }
  if (field == "milestoneId") return {text(t, "milestoneId").value_or("no_milestone")};
  if (field == "dueDate" || field == "startDate") {
    const Json* v = field_of(t, field);
    if (v && !v->is_null()) {
      const Json date = reply::date_value(*v);
      if (date.is_string()) {
        const std::size_t n = type == "month" ? 7 : type == "year" ? 4 : 10;
        return {first_chars(date.get<std::string>(), n)};
      }
    }
    return {fmt::format("no_{}", field)};
  }
  if (auto value = text(t, field)) return {std::move(*value)};
  return {fmt::format("no_{}", field)};
}

struct Group {
  std::string key;
  std::vector<std::size_t> positions;
};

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

  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t pos : selection) {
    for (auto& key : keys_of(ctx.tasks[pos], field, type)) {
      auto [it, fresh] = by_key.try_emplace(key, groups.size());
      if (fresh) groups.push_back(Group{std::move(key), {}});
      groups[it->second].positions.push_back(pos);
    }
  }
  if (field == "milestoneId") {
    std::vector<std::int64_t> order;
    order.reserve(groups.size());
    for (const auto& g : groups) {
      auto read = milestone_order(*ctx.store, g.key);
      if (!read) return std::unexpected(std::move(read.error()));
      order.push_back(*read);
    }
    std::vector<std::size_t> idx(groups.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
    std::vector<Group> sorted;
    sorted.reserve(groups.size());
    for (std::size_t i : idx) sorted.push_back(std::move(groups[i]));
    groups = std::move(sorted);
  }

  std::vector<std::size_t> shown;
  // Where each group's shown tasks end in `shown`.
  std::vector<std::size_t> ends;
  ends.reserve(groups.size());
  std::size_t frame_room = 256;
  for (const auto& g : groups) {
    const Window w = window(static_cast<std::int64_t>(g.positions.size()), paging);
    shown.insert(shown.end(), g.positions.begin() + w.begin, g.positions.begin() + w.end);
    ends.push_back(shown.size());
    frame_room += g.key.size() + 192;
  }

  // Written as the compact writer writes the answer's document (keys in ascending order): the groups
  // are opened and closed around their tasks as the objects are written, groups without a shown task
  // whole where they fall.
  std::size_t next_group = 0;  // the first group not yet opened
  bool open = false;           // whether group next_group - 1 is open
  auto open_next = [&](std::string& out) {
    const Group& g = groups[next_group];
    const Window w = window(static_cast<std::int64_t>(g.positions.size()), paging);
    if (next_group > 0) out.push_back(',');
    out += w.more ? "{\"hasMore\":true,\"items\":[" : "{\"hasMore\":false,\"items\":[";
    ++next_group;
    open = true;
  };
  auto close = [&](std::string& out) {
    const Group& g = groups[next_group - 1];
    const auto n = static_cast<std::int64_t>(g.positions.size());
    out += "],\"key\":";
    write_json_string(out, g.key);
    write_paging(out, window(n, paging).begin, paging, n, "totalPages", pages(n, paging.size));
    out.push_back('}');
    open = false;
  };
  std::string out;
  write_listed(ctx, shown, frame_room, [&](std::size_t k, std::string& text) {
    if (k == 0) {
      text += "{\"groupBy\":";
      write_json_string(text, field);
      text += ",\"groupType\":";
      write_json_string(text, type);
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
