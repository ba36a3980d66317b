// Inside the offline task list: the task records of one request read from the store (the full rows,
// or the side table's few members when the request reads no others), their indexes, and what a record
// tells of its fields and its default order.
#include "sync/items/task_records.h"

#include "kernel/json_scan.h"
#include "kernel/platform.h"
#include "kernel/text.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/items/task_view.h"
#include "sync/store/task_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <utility>

namespace q7::sync::items::tasks {
namespace json = kernel::json;

const Json* field_of(const T& t, std::string_view field) {
  if (!t.indexed) return json::find(t.view, field);
  for (std::size_t i = 0; i < kIndexedMembers.size(); ++i) {
    if (kIndexedMembers[i] != field) continue;
    if ((t.present >> i & 1U) == 0) return nullptr;
    const IndexedMembers& m = *t.members;
    return &m.values[t.row * m.width + static_cast<std::size_t>(m.column[i])];
  }
  return nullptr;
}

std::optional<std::string> text(const T& t, std::string_view field) {
  const Json* v = field_of(t, field);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return json::dump(*v);
  return std::nullopt;
}

std::vector<std::string> list(const T& t, std::string_view field) {
  std::vector<std::string> out;
  const Json* v = field_of(t, field);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (!e.is_string()) continue;
    auto trimmed = kernel::text::trim_white(e.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> performers(const T& t) {
  auto ids = list(t, "performerIds");
  if (!ids.empty()) return ids;
  if (auto one = text(t, "performerId")) return {*one};
  return {};
}

std::optional<std::int64_t> int_of(const T& t, std::string_view field) {
  return int_value(field_of(t, field));
}

const Json* date_of(const T& t, std::string_view field) {
  const Json* v = field_of(t, field);
  if (v && !v->is_null()) return v;
  const Json* own = json::find(t.entity.data, field);
  return own && !own->is_null() ? own : v;
}

const std::vector<std::size_t>& ListCtx::children_of(std::size_t pos) const {
  static const std::vector<std::size_t> kNone;
  if (pos < children_at.size()) return children_at[pos] ? *children_at[pos] : kNone;
  auto it = children.find(tasks[pos].entity.id);
  return it == children.end() ? kNone : it->second;
}

bool default_before(const T& a, const T& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.order != b.order) return a.order < b.order;
  return a.entity.id < b.entity.id;
}

namespace {

constexpr std::int64_t kRankStep = 65536;

void set_default_order(T& t) {
  const auto sort_order = int_of(t, "sortOrder");
  const auto order = int_of(t, "order");
  if (sort_order && *sort_order > 0) {
    t.rank = *sort_order;
  } else if (order) {
    // A huge order saturates instead of wrapping round to the front.
    t.rank = sat_mul(kRankStep, sat_add(std::max<std::int64_t>(*order, 0), 1));
  } else {
    t.rank = kRankStep;
  }
  t.order = order && *order > 0 ? *order : 0;
}

store::Result<void> load_full(const store::Reader& store, ListCtx& ctx) {
  auto rows = store.queries().task_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  ctx.tasks.reserve(rows->size());
  for (auto& row : *rows) {
    T t;
    t.has_detail = row.detail && row.detail->is_object();
    t.view = t.has_detail ? std::move(*row.detail) : Json::object();
    t.entity = std::move(row.entity);
    if (t.entity.data.is_object()) {
      for (std::string_view key : kTaskKeys) {
        const Json* v = json::find(t.entity.data, key);
        if (v && !v->is_null()) t.view[std::string(key)] = *v;
      }
    }
    set_default_order(t);
    ctx.tasks.push_back(std::move(t));
  }
  return {};
}

store::Result<ListCtx> finish_load(const store::Reader& store, ListCtx ctx) {
  ctx.index.reserve(ctx.tasks.size());
  for (std::size_t i = 0; i < ctx.tasks.size(); ++i) ctx.index.emplace(ctx.tasks[i].entity.id, i);

  // Parents that are tasks are known from the index; any other parent is looked up once.
  std::unordered_map<std::string, std::optional<std::string>> other_parents;
  for (T& t : ctx.tasks) {
    t.parent_type = parent_type_from_value(field_of(t, "parentType"));
    if (t.parent_type || !t.entity.parent_id) continue;
    const std::string& parent = *t.entity.parent_id;
    if (ctx.index.contains(parent)) {
      t.parent_type = "PROJECTTASK";
      continue;
    }
    auto [it, fresh] = other_parents.try_emplace(parent);
    if (fresh) {
      auto found = store.entities().live_any(parent);
      // A parent that cannot be read would put the task under the wrong kind of parent in the answer.
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        if (auto number = parent_type_num((*found)->entity_type)) it->second = std::string(*parent_type_name(*number));
      }
    }
    t.parent_type = it->second;
  }
  for (std::size_t i = 0; i < ctx.tasks.size(); ++i) {
    const T& t = ctx.tasks[i];
    if (t.parent_type == "PROJECTTASK" && t.entity.parent_id) ctx.children[*t.entity.parent_id].push_back(i);
  }
  ctx.children_at.assign(ctx.tasks.size(), nullptr);
  ctx.parent_at.assign(ctx.tasks.size(), ListCtx::kNoTask);
  for (std::size_t i = 0; i < ctx.tasks.size(); ++i) {
    const T& t = ctx.tasks[i];
    if (auto it = ctx.children.find(t.entity.id); it != ctx.children.end()) ctx.children_at[i] = &it->second;
    if (t.entity.parent_id) {
      if (auto it = ctx.index.find(*t.entity.parent_id); it != ctx.index.end()) ctx.parent_at[i] = it->second;
    }
  }
  return ctx;
}

// The members of the side table's task fields a request can read. A member is kept when a key or a
// text of the request (lower-cased) holds one of its words; the default order's members always.
struct Member {
  std::string_view name;
  std::array<std::string_view, 3> words;  // empty: always kept
};
constexpr std::array<Member, 20> kMembers{{
    {"title", {"title", "query", "title"}},
    {"key", {"key", "query", "sequence"}},
    {"sequence", {"key", "sequence", "sequence"}},
    {"status", {"status", "status", "status"}},
    {"priority", {"priority", "priority", "priority"}},
    {"typeId", {"type", "type", "type"}},
    {"authorId", {"author", "author", "author"}},
    {"performerIds", {"performer", "performer", "performer"}},
    {"performerId", {"performer", "performer", "performer"}},
    {"milestoneId", {"milestone", "milestone", "milestone"}},
    {"tags", {"tag", "tag", "tag"}},
    {"dueDate", {"duedate", "duedate", "duedate"}},
    {"startDate", {"startdate", "startdate", "startdate"}},
    {"createdAt", {"createdat", "createdat", "createdat"}},
    {"updatedAt", {"updatedat", "updatedat", "updatedat"}},
    {"actualResourceHours", {"hours", "hours", "hours"}},
    {"estimated", {"estimated", "estimated", "estimated"}},
    {"order", {}},
    {"sortOrder", {}},
    {"parentType", {}},
}};
constexpr bool same_names() {
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (kMembers[i].name != kIndexedMembers[i]) return false;
  }
  return kMembers.size() == kIndexedMembers.size();
}
static_assert(same_names(), "an indexed task keeps each member at its place in kIndexedMembers");

void request_words(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += kernel::text::ascii_lower(value.get_ref<const std::string&>());
    out.push_back('\n');
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out += kernel::text::ascii_lower(key);
      out.push_back('\n');
      request_words(member, out);
    }
  } else if (value.is_array()) {
    for (const Json& e : value) request_words(e, out);
  }
}

// The names of the members kept and, beside them, their places in `kIndexedMembers`.
struct Wanted {
  std::vector<std::string_view> names;
  std::vector<std::size_t> places;
};

Wanted wanted_members(const Json& request) {
  std::string words;
  request_words(request, words);
  Wanted out;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const Member& m = kMembers[i];
    const bool always = m.words[0].empty();
    if (always || std::ranges::any_of(m.words, [&](std::string_view w) { return words.find(w) != std::string::npos; })) {
      out.names.push_back(m.name);
      out.places.push_back(i);
    }
  }
  return out;
}

// The tasks from the side table: a few members per task instead of its data and detail, and of them
// only the ones the request can read. False when the table cannot be read (a file opened read-only
// before it existed) or a row is not an object; the full rows then answer.
bool load_indexed(const store::Reader& store, const Wanted& wanted, ListCtx& ctx) {
  auto members = std::make_unique<IndexedMembers>();
  members->column.fill(-1);
  members->width = wanted.places.size();
  for (std::size_t i = 0; i < wanted.places.size(); ++i) members->column[wanted.places[i]] = static_cast<int>(i);
  // Room for as many tasks as the last list read, so the records are not moved to grow.
  static std::atomic<std::size_t> last_count{0};
  const std::size_t expected = last_count.load(std::memory_order_relaxed);
  std::vector<T> out;
  out.reserve(expected + expected / 16);
  members->values.reserve((expected + expected / 16) * members->width);
  kernel::platform::prefer_huge_pages(out.data(), out.capacity() * sizeof(T));
  kernel::platform::prefer_huge_pages(members->values.data(), members->values.capacity() * sizeof(Json));
  bool whole = true;
  std::vector<std::optional<std::string_view>> texts(wanted.names.size());
  auto ran = store::each_indexed_task(store, [&](const store::IndexedTaskView& row) {
    if (!json::compact_member_texts(row.fields, wanted.names, texts)) return whole = false;
    T& t = out.emplace_back();
    t.indexed = true;
    t.members = members.get();
    t.row = out.size() - 1;
    members->values.resize(members->values.size() + members->width);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i]) continue;
      auto value = json::compact_value(*texts[i]);
      if (!value) return whole = false;
      members->values[t.row * members->width + i] = std::move(*value);
      t.present |= 1U << wanted.places[i];
    }
    t.entity.entity_type = "PROJECTTASK";
    t.entity.id = row.id;
    if (row.parent_id) t.entity.parent_id.emplace(*row.parent_id);
    set_default_order(t);
    return true;
  });
  if (!ran || !whole) return false;
  last_count.store(out.size(), std::memory_order_relaxed);
  ctx.members = std::move(members);
  // In id order (bytes, as SQLite compares text). Rows are stored in the order they were written, so
  // the order is often already there; otherwise each task moves once, to its place (its members stay).
  const auto id_of = [&](std::size_t i) { return std::string_view(out[i].entity.id); };
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::ranges::is_sorted(order, {}, id_of)) {
    ctx.tasks = std::move(out);
    return true;
  }
  std::ranges::sort(order, {}, id_of);
  ctx.tasks.reserve(out.size());
  for (std::size_t i : order) ctx.tasks.push_back(std::move(out[i]));
  return true;
}

}  // namespace

store::Result<ListCtx> load(const store::Reader& store, bool indexed, const Json& request) {
  ListCtx ctx;
  ctx.store = &store;
  const bool light = indexed && load_indexed(store, wanted_members(request), ctx);
  if (!light) {
    if (auto loaded = load_full(store, ctx); !loaded) return std::unexpected(std::move(loaded.error()));
  }
  return finish_load(store, std::move(ctx));
}

// The side table holds the order members under their usual names only; a sort entry that names them
// otherwise ("SortOrder") reads the member of that very name, which only the full rows have.
bool indexed_enough(const Json& request) {
  const Json* sorting = json::find(request, "sorting");
  if (!sorting || !sorting->is_array()) return true;
  for (const Json& e : *sorting) {
    auto field = json::get_str(e, "field");
    if (!field || *field == "order" || *field == "sortOrder") continue;
    const std::string lower = kernel::text::ascii_lower(*field);
    if (lower == "order" || lower == "sortorder") return false;
  }
  return true;
}

}  // namespace q7::sync::items::tasks
