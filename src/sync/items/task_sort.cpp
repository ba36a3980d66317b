// The order of the offline task list: the request's sort entries, one key per task and entry, the
// dictionaries that give statuses, types, priorities, tags and milestones their order, and the
// default order (rank, order, id) that breaks ties and orders sub-tasks.
#include "kernel/text.h"
#include "sync/items/readers.h"
#include "sync/items/task_dates.h"
#include "sync/items/task_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

namespace q7::sync::items::tasks {
namespace json = kernel::json;

namespace {

// One task's value for one sort entry. Missing differs from a Num or Text key that holds no value:
// a task without a status gives Missing, while a status whose entry has no order number gives an
// empty Num. Ascending, Missing comes first, then the empty Num, then real numbers.
struct SortKey {
  enum class Kind : std::uint8_t { Missing, Num, Text };
  Kind kind = Kind::Missing;
  std::optional<std::int64_t> num;
  std::optional<std::string> text;

  static SortKey missing() { return {}; }
  static SortKey number(std::optional<std::int64_t> n) { return {Kind::Num, n, std::nullopt}; }
  static SortKey string(std::optional<std::string> s) { return {Kind::Text, std::nullopt, std::move(s)}; }
};

// -1, 0 or 1: kinds first, then an absent value before any present one.
int compare(const SortKey& a, const SortKey& b) {
  // The order in which the enum lists its kinds is the sort order, so moving Missing there would
  // move the tasks without a value.
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  auto cmp = [](const auto& x, const auto& y) {
    // Two absent values count as equal, which leaves the decision to the next entry or the default
    // order.
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    return *x < *y ? -1 : (*y < *x ? 1 : 0);
  };
  switch (a.kind) {
    case SortKey::Kind::Missing:
      return 0;
    case SortKey::Kind::Num:
      return cmp(a.num, b.num);
    case SortKey::Kind::Text:
      return cmp(a.text, b.text);
  }
  return 0;
}

struct Entry {
  // Kept beside the lower-case form because refusals quote it and the "order" and "sortOrder"
  // members are looked up by it.
  std::string field;  // as sent
  std::string lower;  // ASCII lower case
  bool ascending = false;
};

// The array's order is kept, its first entry being the most significant. An element without a text
// "field" is skipped; a missing or non-array "sorting" gives no entries, which leads to the
// default order.
std::vector<Entry> sort_entries(const Json& request) {
  std::vector<Entry> out;
  const Json* sorting = json::find(request, "sorting");
  if (!sorting || !sorting->is_array()) return out;
  for (const Json& e : *sorting) {
    auto field = json::get_str(e, "field");
    if (!field) continue;
    auto dir = json::get_str(e, "dir");
    // Only "asc", in any letter case, sorts upwards; an absent or different direction sorts
    // downwards.
    out.push_back({std::string(*field), kernel::text::ascii_lower(*field),
                   dir && kernel::text::ascii_lower(*dir) == "asc"});
  }
  return out;
}

struct DictionaryKind {
  std::string_view entity_type;
  std::string_view by_parent;  // empty: none
};

// A field that gets no kind here and has no earlier branch in `Keys::key` makes the whole request
// refuse.
std::optional<DictionaryKind> dictionary_kind(std::string_view lower) {
  if (lower == "tag" || lower == "tags") return DictionaryKind{"TAG", "task-tags"};
  if (lower == "status") return DictionaryKind{"ITEMSTATUS", "item-statuses"};
  if (lower == "typeid") return DictionaryKind{"TASKTYPE", "task-types"};
  if (lower == "priority") return DictionaryKind{"PRIORITY", "sprint-priorities"};
  if (lower == "milestone" || lower == "milestoneid") return DictionaryKind{"MILESTONE", ""};
  return std::nullopt;
}

using Dictionary = std::unordered_map<std::string, Json>;

// The node's cached by-parent lists for every parent, with the local entities laid over them.
Dictionary sort_dictionary(const store::Reader& store, const DictionaryKind& kind) {
  Dictionary out;
  if (!kind.by_parent.empty()) {
    // A failed read is passed over; an id that stays unknown because of it is refused later, when
    // a selected task names it.
    if (auto texts = store.caches().detail_texts(fmt::format("BYPARENT:{}", kind.by_parent))) {
      for (const auto& text : *texts) {
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_array()) continue;
        for (Json& e : *parsed) {
          auto id = json::get_str(e, "id");
          // The key is its own copy of the id, made before `insert_or_assign` moves the element
          // away.
          if (id) out.insert_or_assign(std::string(*id), std::move(e));
        }
      }
    }
  }
  if (auto entities = store.entities().list(kind.entity_type, std::nullopt)) {
    // Runs after the cached lists so that the local entry wins. It replaces the cached one whole:
    // a local priority without "weight" does not keep the cached weight.
    for (auto& e : *entities) out.insert_or_assign(e.id, std::move(e.data));
  }
  return out;
}

std::optional<std::int64_t> entry_int(const Json& entry, std::string_view key) {
  return int_value(json::find(entry, key));
}

std::optional<std::string> entry_name(const Json& entry) {
  if (auto name = json::get_str(entry, "name")) return std::string(*name);
  if (auto title = json::get_str(entry, "title")) return std::string(*title);
  return std::nullopt;
}

constexpr std::string_view kMomentFields[][2] = {
    {"duedate", "dueDate"}, {"createdat", "createdAt"}, {"updatedat", "updatedAt"}, {"startdate", "startDate"}};

// Without a "sequence" number, the part of "key" after its last dash is read: "AB-12-345" gives
// 345, and a key without a dash is read whole.
std::optional<std::int64_t> sequence(const T& t) {
  if (auto n = int_of(t, "sequence")) return n;
  auto key = text(t, "key");
  if (!key) return std::nullopt;
  const auto dash = key->rfind('-');
  return decimal_i64(dash == std::string::npos ? std::string_view(*key) : std::string_view(*key).substr(dash + 1));
}

std::optional<std::string> lower(std::optional<std::string> s) {
  if (s) return kernel::text::to_lower(*s);
  return s;
}

// The keys of one request, built per task, with each dictionary read at most once.
class Keys {
 public:
  explicit Keys(const ListCtx& ctx) : ctx_(ctx) {}

  std::expected<SortKey, Unsupported> key(const T& t, const Entry& e) {
    const std::string& f = e.lower;
    if (f == "key" || f == "sequence") return SortKey::number(sequence(t));
    if (f == "title") return SortKey::string(lower(text(t, "title")));
    if (f == "order" || f == "sortorder") return SortKey::number(int_of(t, e.field));
    if (f == "estimated") return SortKey::number(int_of(t, "estimated"));
    if (f == "actualhours" || f == "spentresourcehours" || f == "actualresourcehours") {
      return SortKey::number(int_of(t, "actualResourceHours"));
    }
    if (f == "subtaskscount") {
      // A task without sub-tasks gets the number 0, not an absent value, so it compares as a
      // normal count.
      auto it = ctx_.children.find(t.entity.id);
      return SortKey::number(static_cast<std::int64_t>(it == ctx_.children.end() ? 0 : it->second.size()));
    }
    for (const auto& [name, field] : kMomentFields) {
      // A task without the date gets an empty Num: before all dated tasks when ascending, after
      // them when descending.
      if (f == name) return SortKey::number(moment_of(date_of(t, field)));
    }
    auto kind = dictionary_kind(f);
    if (!kind) return std::unexpected(Unsupported{fmt::format("сортировка по {}", e.field)});
    const Dictionary& dict = dictionary(*kind);
    // An id the dictionary lacks refuses the list, since the task's place among the others cannot
    // be known.
    auto missing = [&](std::string_view id) {
      return std::unexpected(Unsupported{fmt::format("сортировка по {}: {} нет в копии", e.field, id)});
    };
    if (kind->entity_type == "TAG") {
      // A task sorts by its least tag name, so every tag must resolve, even when another would
      // decide. Without tags the text stays absent and comes before any name.
      std::optional<std::string> least;
      for (const auto& tag : list(t, "tags")) {
        auto it = dict.find(tag);
        auto name = it == dict.end() ? std::nullopt : entry_name(it->second);
        if (!name) return missing(tag);
        if (!least || *name < *least) least = std::move(name);
      }
      return SortKey::string(lower(std::move(least)));
    }
    // Tags have returned above, so the last arm means milestones; a new dictionary kind needs its
    // own arm or it would read "milestoneId".
    std::string_view field = kind->entity_type == "ITEMSTATUS" ? "status"
                             : kind->entity_type == "TASKTYPE" ? "typeId"
                             : kind->entity_type == "PRIORITY" ? "priority"
                                                               : "milestoneId";
    auto id = text(t, field);
    if (!id) return SortKey::missing();
    auto it = dict.find(*id);
    if (it == dict.end()) return missing(*id);
    const Json& entry = it->second;
    if (kind->entity_type == "PRIORITY") return SortKey::number(entry_int(entry, "weight"));
    if (kind->entity_type == "MILESTONE") return SortKey::string(lower(entry_name(entry)));
    // Statuses and types share this path: "orderIndex" decides, and "order" is read only when that
    // gives no integer.
    auto order = entry_int(entry, "orderIndex");
    if (!order) order = entry_int(entry, "order");
    return SortKey::number(order);
  }

 private:
  const Dictionary& dictionary(const DictionaryKind& kind) {
    // A null slot means not read yet. An empty dictionary still fills its slot, so it is not read
    // again.
    auto& slot = dictionaries_[std::string(kind.entity_type)];
    if (!slot) slot = std::make_unique<Dictionary>(sort_dictionary(*ctx_.store, kind));
    return *slot;
  }

  const ListCtx& ctx_;
  std::map<std::string, std::unique_ptr<Dictionary>> dictionaries_;
};

}  // namespace

std::expected<void, Unsupported> sort_selection(const ListCtx& ctx, std::vector<std::size_t>& selection,
                                                const Json& request) {
  const auto entries = sort_entries(request);
  auto by_default = [&](std::size_t a, std::size_t b) { return default_before(ctx.tasks[a], ctx.tasks[b]); };
  // An empty selection returns before any key is built, so even an unknown sort field is not
  // refused then.
  if (entries.empty() || selection.empty()) {
    std::stable_sort(selection.begin(), selection.end(), by_default);
    return {};
  }
  // Keys of every selected task, computed once: a refusal is found at the first task that meets it.
  Keys keys(ctx);
  // Indexed by position in `ctx.tasks`, as the comparator receives positions; rows of unselected
  // tasks stay empty. The selection is reordered only after every key is built, so a refusal
  // leaves it unchanged.
  std::vector<std::vector<SortKey>> computed(ctx.tasks.size());
  for (std::size_t pos : selection) {
    std::vector<SortKey> row;
    row.reserve(entries.size());
    for (const auto& e : entries) {
      auto k = keys.key(ctx.tasks[pos], e);
      if (!k) return std::unexpected(std::move(k.error()));
      row.push_back(std::move(*k));
    }
    computed[pos] = std::move(row);
  }
  std::stable_sort(selection.begin(), selection.end(), [&](std::size_t a, std::size_t b) {
    const auto& ka = computed[a];
    const auto& kb = computed[b];
    for (std::size_t i = 0; i < entries.size(); ++i) {
      int c = compare(ka[i], kb[i]);
      // The first differing entry decides. With priority descending, then title ascending, (5,
      // "beta"), (5, "alpha"), (3, "a") become (5, "alpha"), (5, "beta"), (3, "a").
      if (c != 0) return entries[i].ascending ? c < 0 : c > 0;
    }
    // Ties use the default order in its own direction, whatever the entries' directions are.
    return by_default(a, b);
  });
  return {};
}

}  // namespace q7::sync::items::tasks
