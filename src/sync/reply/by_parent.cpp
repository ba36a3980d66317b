/*
 * Builds one parent's dictionary from two sources, the cached node list and the local entities,
 * and serves it as a JSON reply. Local entries and local deletions displace cached entries with
 * the same id, then the merged list is sorted. The reply path first checks that the parent itself
 * can be found, and store errors pass through unchanged.
 */
#include "sync/reply/by_parent.h"
#include "kernel/optional_view.h"
#include "kernel/text.h"

#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_set>

namespace q7::sync::reply {
using kernel::json::Json;

namespace {

constexpr std::string_view kCachedListPrefix = "BYPARENT:";

// The first of orderIndex, order and weight that holds an integer fitting signed 64 bits; 0 otherwise.
std::int64_t order_number(const Json& entry) {
  for (auto key : {"orderIndex", "order", "weight"}) {
    const Json* v = kernel::json::find(entry, key);
    if (!v) continue;
    // A present key that is not a fitting integer falls through to the next one, while a stored 0
    // counts as found and ends the search.
    if (auto n = kernel::json::as_i64(*v)) return *n;
  }
  return 0;
}

std::string entry_id(const Json& entry) {
  auto id = kernel::json::get_str(entry, "id");
  return id ? std::string(*id) : std::string();
}

}  // namespace

std::string_view dictionary_type(std::string_view kind) {
  if (kind == "task-tags") return "TAG";
  if (kind == "task-types") return "TASKTYPE";
  if (kind == "item-statuses") return "ITEMSTATUS";
  return "PRIORITY";
}

store::Result<std::optional<std::vector<Json>>> by_parent_list(const store::Reader& store, std::string_view kind,
                                                               std::string_view parent_id,
                                                               std::optional<std::string_view> parent_type) {
  using Out = std::optional<std::vector<Json>>;
  const auto type = dictionary_type(kind);
  auto local = store.entities().children(type, parent_id);
  if (!local) return std::unexpected(std::move(local.error()));
  if (parent_type) {
    std::erase_if(*local, [&](const store::Entity& e) {
      auto own = kernel::json::get_str(e.data, "parentType");
      // An entry without a text parentType is kept, since nothing shows it belongs to another
      // type.
      return own && !kernel::text::iequals_ascii(*own, *parent_type);
    });
  }
  auto cached = store.caches().detail(std::string(kCachedListPrefix) + std::string(kind), parent_id);
  if (!cached) return std::unexpected(std::move(cached.error()));
  const bool has_list = *cached && (*cached)->is_array();
  // A cached empty array still counts as a list, so the result is then an empty dictionary and not
  // none.
  if (!has_list && local->empty()) return Out{};

  auto deleted = store.queries().deleted_child_ids(type, parent_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Filled from the deleted ids and from the local entries left after the parent type filter. An
  // entry that filter dropped therefore does not hide its cached copy.
  std::unordered_set<std::string> replaced(deleted->begin(), deleted->end());
  for (const auto& e : *local) replaced.insert(e.id);

  std::vector<Json> merged;
  if (has_list) {
    for (auto& entry : **cached) {
      auto id = kernel::json::get_str(entry, "id");
      // Cached entries without a text id cannot be matched against local changes and are always
      // kept.
      if (id && replaced.contains(std::string(*id))) continue;
      merged.push_back(std::move(entry));
    }
  }
  for (const auto& e : *local) merged.push_back(dates_iso(e.data));

  // Sorts small keys of order number, id and position, so each JSON value is moved once at the
  // end. With (2, "a"), (1, "b"), (1, "a") at positions 0, 1, 2 the output takes positions 2, 1,
  // 0. Ids compare as text, so "10" comes before "9".
  std::vector<std::pair<std::pair<std::int64_t, std::string>, std::size_t>> keys;
  keys.reserve(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) keys.push_back({{order_number(merged[i]), entry_id(merged[i])}, i});
  // Compares only the number and id, leaving the position out; full ties keep the merged order,
  // cached entries before local ones.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> sorted;
  sorted.reserve(merged.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(merged[index]));
  return Out(std::move(sorted));
}

store::Result<kernel::HttpResponse> by_parent_read(const store::Reader& store, std::string_view kind,
                                                   const kernel::Target& target) {
  auto parent_id = target.param("parentId");
  if (!parent_id) return std::unexpected(Error(error::NotFound{"нужен parentId"}));
  auto parent = find_any(store, *parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return std::unexpected(Error(error::NotFound{fmt::format("{} не найден в копии", *parent_id)}));
  const auto parent_type = target.param("parentType");
  auto list = by_parent_list(store, kind, *parent_id,
                             kernel::optional_view(parent_type));
  if (!list) return std::unexpected(std::move(list.error()));
  // None becomes NotFound, but an empty list goes out as an empty array, so the caller can tell an
  // unknown dictionary from an empty one.
  if (!*list) {
    return std::unexpected(Error(error::NotFound{fmt::format("{} для {}: нет в копии", kind, *parent_id)}));
  }
  return local_json(Json(std::move(**list)));
}

}  // namespace q7::sync::reply
