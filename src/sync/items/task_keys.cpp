/*
 * Works out the next free task key of a project and finds tasks by their key. A new key starts
 * from the project's stored key, which becomes a prefix, and then needs a pass over the stored
 * keys under that prefix that keeps only the largest number. The id lookup and the HTTP answer
 * both go through the one entity lookup, so they agree on which task a key means. Nothing here
 * saves the new key: until the caller has stored it, a second call on the same data gives the same
 * key again.
 */
#include "sync/items/task_keys.h"

#include "kernel/json.h"
#include "kernel/optional_view.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/readers.h"
#include "sync/store/store.h"
#include "sync/store/task_index.h"

#include <fmt/format.h>

#include <limits>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

// The "key" string of a project: its cached detail first, then its entity data.
store::Result<std::optional<std::string>> project_key(const store::Reader& store, std::string_view project_id) {
  using Key = std::optional<std::string>;
  auto detail = store.caches().detail("PROJECT", project_id);
  if (!detail) return std::unexpected(std::move(detail.error()));
  // A detail that is absent, not an object or without a "key" string is no error; the entity data
  // is asked next.
  if (*detail && (*detail)->is_object()) {
    if (auto key = json::get_str(**detail, "key")) return Key(std::string(*key));
  }
  auto entity = store.entities().entity("PROJECT", project_id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  if (*entity) {
    if (auto key = json::get_str((*entity)->data, "key")) return Key(std::string(*key));
  }
  return Key{};
}

}  // namespace

std::optional<std::int64_t> task_key_number(std::string_view key, std::string_view prefix) {
  // The prefix carries its dash, which keeps projects with similar keys apart: under "AB-" the key
  // "ABC-7" fails here, as its third byte is "C".
  if (!key.starts_with(prefix)) return std::nullopt;
  return decimal_i64(key.substr(prefix.size()));
}

store::Result<std::optional<std::string>> next_task_key(const store::Reader& store, std::string_view project_id) {
  using Key = std::optional<std::string>;
  const auto key = project_key(store, project_id);
  if (!key) return std::unexpected(key.error());
  if (!*key) return Key{};
  const std::string prefix = **key + "-";
  std::optional<std::int64_t> largest;
  auto read = store::each_task_key_with_prefix(store, prefix, [&](std::string_view k) {
    // Numbers are compared as integers, so 10 beats 9, which text order would turn round. Keys
    // whose rest is not a number are skipped.
    if (auto n = task_key_number(k, prefix); n && (!largest || *n > *largest)) largest = n;
  });
  // A read that failed part way may have missed the largest number, so what was gathered is
  // dropped.
  if (!read) return std::unexpected(std::move(read.error()));
  std::int64_t next = 1;
  // Signed overflow is undefined, so the limit is checked before one is added.
  if (largest) next = *largest == std::numeric_limits<std::int64_t>::max() ? *largest : *largest + 1;
  return Key(fmt::format("{}{}", prefix, next));
}

store::Result<std::optional<store::Entity>> find_task_by_key(const store::Reader& store, std::string_view key,
                                                             std::optional<std::string_view> workspace_id) {
  return store.queries().task_with_key(key, workspace_id);
}

store::Result<std::optional<std::string>> task_id_by_key(const store::Reader& store, std::string_view key,
                                                         std::optional<std::string_view> workspace_id) {
  auto found = find_task_by_key(store, key, workspace_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::string>{};
  return std::optional<std::string>((*found)->id);
}

store::Result<kernel::HttpResponse> task_by_key(const store::Reader& store, const kernel::Target& target) {
  const auto key = target.param("key");
  if (!key) return std::unexpected(Error(error::NotFound{"нужен key"}));
  const auto workspace = target.param("workspaceId");
  auto found = find_task_by_key(store, *key, kernel::optional_view(workspace));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(Error(error::NotFound{fmt::format("задачи {} нет в копии", *key)}));
  const Json& data = (*found)->data;
  // Data that is not an object gives null for both members, just as a missing member does; the
  // task's id is still answered.
  const Json* task_key = data.is_object() ? json::find(data, "key") : nullptr;
  const Json* project = data.is_object() ? json::find(data, "projectId") : nullptr;
  return reply::local_json(Json{{"key", task_key ? *task_key : Json(nullptr)},
                              {"projectId", project ? *project : Json(nullptr)},
                              {"task", (*found)->id}});
}

}  // namespace q7::sync::items
