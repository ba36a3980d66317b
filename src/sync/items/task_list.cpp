#include "sync/items/task_list.h"

#include "kernel/json_scan.h"
#include "kernel/text.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/items/task_dates.h"
#include "sync/items/task_records.h"
#include "sync/items/task_text.h"
#include "sync/items/task_view.h"
#include "sync/store/task_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <variant>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace tasks {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kRankStep = 65536;

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : kMax;
  return out;
}

}  // namespace

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : kMax;
  return out;
}

Window window(std::int64_t n, const Paging& paging) {
  Window w;
  w.begin = std::min(paging.offset, n);
  const std::int64_t past = sat_add(w.begin, paging.size);
  w.end = std::min(past, n);
  w.more = past < n;
  return w;
}

void write_paging(std::string& out, std::int64_t offset, const Paging& paging, std::int64_t total,
                  std::string_view last, std::int64_t last_value) {
  out += ",\"offset\":";
  write_json_int(out, offset);
  out += ",\"page\":";
  write_json_int(out, paging.page);
  out += ",\"size\":";
  write_json_int(out, paging.size);
  out += ",\"totalElements\":";
  write_json_int(out, total);
  out += ",\"";
  out += last;
  out += "\":";
  write_json_int(out, last_value);
}

std::int64_t pages(std::int64_t n, std::int64_t size) {
  return n / size + (n % size != 0 ? 1 : 0);
}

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

// --- The task records ---------------------------------------------------------------------------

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

// `indexed`: the side table may answer (see `indexed_enough`).
store::Result<ListCtx> load(const store::Reader& store, bool indexed, const Json& request) {
  ListCtx ctx;
  ctx.store = &store;
  const bool light = indexed && load_indexed(store, wanted_members(request), ctx);
  if (!light) {
    if (auto loaded = load_full(store, ctx); !loaded) return std::unexpected(std::move(loaded.error()));
  }
  return finish_load(store, std::move(ctx));
}

// --- The request ----------------------------------------------------------------------------------

enum class Kind { Values, Range, Numbers };

struct FieldName {
  std::string_view key;  // lower-cased request key
  std::string_view field;
  Kind kind;
};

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

const FieldName* filter_field(std::string_view key) {
  const std::string lower = kernel::text::ascii_lower(kernel::text::trim_white(key));
  for (const auto& f : kFilterFields) {
    if (f.key == lower) return &f;
  }
  return nullptr;
}

struct Range {
  std::optional<Day> from;
  std::optional<Day> to;
};

struct Filt {
  std::string_view field;
  std::variant<std::vector<std::string>, Range, std::vector<std::int64_t>> test;
};

// A task's values for a field.
std::vector<std::string> values_of(const T& t, std::string_view field) {
  if (field == "tags") return list(t, "tags");
  if (field == "performerIds") return performers(t);
  if (auto one = text(t, field)) return {*one};
  return {};
}

std::optional<Day> day_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return parse_day(kernel::text::trim_white(v->get_ref<const std::string&>()));
  if (v->is_number_integer()) {
    if (auto ms = json::as_i64(*v)) return day_of_ms(*ms);
  }
  return std::nullopt;
}

bool matches(const Filt& f, const T& t) {
  if (const auto* wanted = std::get_if<std::vector<std::string>>(&f.test)) {
    // A field of one value that is a string (the common case) is compared where it lies.
    if (f.field != "tags" && f.field != "performerIds") {
      const Json* v = field_of(t, f.field);
      if (v && v->is_string()) return std::ranges::find(*wanted, v->get_ref<const std::string&>()) != wanted->end();
    }
    for (const auto& v : values_of(t, f.field)) {
      if (std::find(wanted->begin(), wanted->end(), v) != wanted->end()) return true;
    }
    return false;
  }
  if (const auto* range = std::get_if<Range>(&f.test)) {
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

// The filters of the request, in ascending key order; an unknown key refuses.
using Filters = std::expected<std::vector<Filt>, std::variant<Error, Unsupported>>;

Filters read_filters(const Json& request) {
  std::vector<Filt> out;
  const Json* filters = json::find(request, "filters");
  if (!filters || !filters->is_object()) return out;
  for (const auto& [key, value] : filters->items()) {
    const FieldName* name = filter_field(key);
    if (!name) return std::unexpected(Unsupported{fmt::format("фильтр {}", key)});
    switch (name->kind) {
      case Kind::Range: {
        auto entries = raw_list(value);
        if (entries.empty()) break;
        Range range;
        std::array<std::optional<Day>*, 2> ends{&range.from, &range.to};
        for (std::size_t i = 0; i < 2; ++i) {
          const std::string_view entry = kernel::text::trim_white(entries[std::min(i, entries.size() - 1)]);
          if (entry.empty()) continue;
          auto day = parse_day(entry);
          if (!day) {
            return std::unexpected(bad_request(fmt::format(
                "Invalid date for filter '{}': {} (expected yyyy-MM-dd or an ISO-8601 moment)", name->field, entry)));
          }
          *ends[i] = day;
        }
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
        if (entries.empty()) break;
        out.push_back(Filt{name->field, std::move(entries)});
        break;
      }
    }
  }
  return out;
}

std::int64_t int_or(const Json& request, std::string_view key, std::int64_t fallback) {
  return int_value(json::find(request, key)).value_or(fallback);
}

Paging read_paging(const Json& request) {
  Paging p;
  p.size = std::max<std::int64_t>(int_or(request, "size", 50), 1);
  if (auto offset = int_value(json::find(request, "offset"))) {
    p.offset = std::max<std::int64_t>(*offset, 0);
    p.page = p.offset / p.size;
  } else {
    p.page = std::max<std::int64_t>(int_or(request, "page", 0), 0);
    // A page past every list is an empty page, never a wrapped-round offset.
    p.offset = sat_mul(p.size, p.page);
  }
  return p;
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

bool contains_lower(const std::optional<std::string>& text, std::string_view query) {
  return text && kernel::text::to_lower(*text).find(query) != std::string::npos;
}

}  // namespace
}  // namespace tasks

// --- The value readers --------------------------------------------------------------------------------

namespace {

template <class Piece>
std::vector<std::string> split_list(const Json& value, bool keep_empty, Piece element) {
  std::vector<std::string> out;
  if (value.is_string()) {
    std::string_view rest = value.get_ref<const std::string&>();
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = kernel::text::trim_white(rest.substr(0, comma));
      if (keep_empty || !piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.is_array()) {
    for (const Json& e : value) element(e, out);
  }
  return out;
}

}  // namespace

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

HttpResponse list_unsupported(const store::Reader& store, std::string_view reason) {
  auto local = store.local_only();
  HttpResponse response;
  response.headers.set("content-type", "application/json");
  if (local && *local) {
    response.status = 501;
    response.body = json::dump(Json{{"code", "LOCAL_LIST_UNSUPPORTED"},
                                    {"local", true},
                                    {"message", fmt::format("Без сервера этот список не собрать: {}", reason)},
                                    {"success", false}});
  } else {
    response.status = 503;
    response.body = json::dump(
        Json{{"code", "OFFLINE_LIST_UNSUPPORTED"},
             {"message", fmt::format("Без сети этот список не собрать: {}. Откроется, когда появится сеть", reason)},
             {"offline", true},
             {"success", false}});
  }
  return response;
}

namespace {

// The local answer of an answer already written as compact JSON text.
HttpResponse local_text(std::string text) {
  HttpResponse response = reply::local_json(Json(nullptr));
  response.body = std::move(text);
  return response;
}

}  // namespace

store::Result<HttpResponse> task_list(const store::Reader& store, std::string_view body) {
  using namespace tasks;
  Json request = Json::object();
  if (!body.empty()) {
    auto parsed = reply::body_object(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    request = std::move(*parsed);
  }
  auto loaded = load(store, indexed_enough(request), request);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ListCtx& ctx = *loaded;

  auto filters = read_filters(request);
  if (!filters) {
    if (auto* refusal = std::get_if<Unsupported>(&filters.error())) return list_unsupported(store, refusal->reason);
    return std::unexpected(std::move(std::get<Error>(filters.error())));
  }

  std::vector<std::string_view> empty_fields;
  if (const Json* names = json::find(request, "emptyFilters")) {
    for (const auto& name : str_list(*names)) {
      const FieldName* f = filter_field(name);
      if (!f || f->field == "createdAt" || f->field == "updatedAt") {
        return list_unsupported(store, fmt::format("пустой фильтр {}", name));
      }
      empty_fields.push_back(f->field);
    }
  }

  std::optional<std::string_view> wanted_type;
  const auto parent_type = text_field(request, "parentType");
  const auto parent_id = text_field(request, "parentId");
  if (parent_type && parent_id) {
    auto number = parent_type_num(*parent_type);
    auto name = number ? parent_type_name(*number) : std::nullopt;
    if (!name) return std::unexpected(bad_request(fmt::format("parentType {}", *parent_type)));
    wanted_type = *name;
  }

  std::optional<std::string> query;
  if (auto q = text_field(request, "query")) query = kernel::text::to_lower(*q);

  if (const Json* ids = json::find(request, "excludeIds")) {
    std::vector<std::string> work = str_list(*ids);
    while (!work.empty()) {
      std::string id = std::move(work.back());
      work.pop_back();
      if (ctx.excluded.contains(id)) continue;
      if (auto it = ctx.children.find(id); it != ctx.children.end()) {
        for (std::size_t child : it->second) work.push_back(ctx.tasks[child].entity.id);
      }
      ctx.excluded.insert(std::move(id));
    }
  }

  std::vector<std::string_view> fields;
  for (const auto& f : *filters) fields.push_back(f.field);
  fields.insert(fields.end(), empty_fields.begin(), empty_fields.end());
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  struct FieldTest {
    const Filt* filter;  // the first filter of the name, if any
    bool empty_passes;
  };
  std::vector<FieldTest> tests;
  for (std::string_view name : fields) {
    const Filt* first = nullptr;
    for (const auto& f : *filters) {
      if (f.field == name) {
        first = &f;
        break;
      }
    }
    tests.push_back({first, std::find(empty_fields.begin(), empty_fields.end(), name) != empty_fields.end()});
  }
  auto field_passes = [&](const FieldTest& test, std::string_view name, const T& t) {
    if (test.filter && matches(*test.filter, t)) return true;
    return test.empty_passes && values_of(t, name).empty();
  };

  std::vector<std::size_t> selection;
  for (std::size_t i = 0; i < ctx.tasks.size(); ++i) {
    const T& t = ctx.tasks[i];
    if (ctx.excluded.contains(t.entity.id)) continue;
    if (wanted_type && (t.parent_type != *wanted_type || t.entity.parent_id != *parent_id)) continue;
    if (query && !contains_lower(text(t, "key"), *query) && !contains_lower(text(t, "title"), *query)) continue;
    bool pass = true;
    for (std::size_t f = 0; f < tests.size() && pass; ++f) pass = field_passes(tests[f], fields[f], t);
    if (pass) selection.push_back(i);
  }

  const auto mode = text_field(request, "includeSubTasks");
  const std::string sub_tasks = mode ? kernel::text::ascii_lower(*mode) : std::string();
  if (sub_tasks == "flat") {
    const std::int64_t depth = int_or(request, "subTasksDepth", 10);
    if (depth >= 1) {
      std::vector<bool> seen(ctx.tasks.size(), false);
      for (std::size_t pos : selection) seen[pos] = true;
      std::vector<std::size_t> level = selection;
      for (std::int64_t step = 0; step < depth; ++step) {
        std::vector<std::size_t> next;
        for (std::size_t pos : level) {
          for (std::size_t child : ctx.children_of(pos)) {
            if (seen[child] || ctx.excluded.contains(ctx.tasks[child].entity.id)) continue;
            seen[child] = true;
            next.push_back(child);
          }
        }
        if (next.empty()) break;
        selection.insert(selection.end(), next.begin(), next.end());
        level = std::move(next);
      }
    }
  }

  if (auto sorted = sort_selection(ctx, selection, request); !sorted) {
    return list_unsupported(store, sorted.error().reason);
  }

  ctx.tree = sub_tasks == "tree";
  ctx.tree_depth = int_or(request, "subTasksDepth", 3);
  ctx.tree_size = std::max<std::int64_t>(int_or(request, "subTasksSize", 10), 0);
  const Paging paging = read_paging(request);

  if (text_field(request, "groupBy")) {
    auto answer = grouped(ctx, selection, request, paging);
    if (!answer) {
      if (auto* refusal = std::get_if<Unsupported>(&answer.error())) return list_unsupported(store, refusal->reason);
      return std::unexpected(std::move(std::get<Error>(answer.error())));
    }
    if (ctx.failure) return std::unexpected(std::move(*ctx.failure));
    return local_text(std::move(*answer));
  }

  const auto total = static_cast<std::int64_t>(selection.size());
  const Window w = window(total, paging);
  const std::vector<std::size_t> shown(selection.begin() + w.begin, selection.begin() + w.end);
  // Written as the compact writer writes the answer's document (keys in ascending order).
  std::string out;
  write_listed(ctx, shown, 256, [&](std::size_t k, std::string& text) {
    if (k == 0) text += "{\"content\":[";
    if (k < shown.size()) {
      if (k > 0) text.push_back(',');
      return;
    }
    text += w.more ? "],\"hasMore\":true,\"offline\":true" : "],\"hasMore\":false,\"offline\":true";
    write_paging(text, w.begin, paging, total, "totalPages", pages(total, paging.size));
    text.push_back('}');
  }, out);
  if (ctx.failure) return std::unexpected(std::move(*ctx.failure));
  return local_text(std::move(out));
}

}  // namespace q7::sync::items
