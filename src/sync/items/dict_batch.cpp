// Batches of a parent's item statuses, task types and sprint priorities (see projects.h).
#include "kernel/optional_view.h"
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/constants.h"
#include "sync/items/creation.h"
#include "sync/items/projects.h"
#include "sync/items/readers.h"
#include "sync/perm/perm.h"
#include "sync/store/queue.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

enum class Kind : std::uint8_t { Status, TaskType, Priority };

struct Dictionary {
  Kind kind;
  std::string_view entity_type;
};

Dictionary dictionary_of(std::string_view word) {
  if (word == "item-statuses") return {Kind::Status, "ITEMSTATUS"};
  if (word == "task-types") return {Kind::TaskType, "TASKTYPE"};
  return {Kind::Priority, "PRIORITY"};
}

// The record of one entry, built afresh from the element: nothing else of it is kept.
Json entry_record(Kind kind, const Json& element, std::string_view parent_id, std::string_view parent_type,
                  const std::string& time) {
  Json record{{"deleted", false},
              {"deletedAt", std::string(kNeverDeleted)},
              {"icon", value_or_null(element, "icon")},
              {"name", value_or_null(element, "name")},
              {"parentId", std::string(parent_id)},
              {"parentType", std::string(parent_type)},
              {"updatedAt", time}};
  switch (kind) {
    case Kind::Status:
      for (auto key : {"pattern", "group"}) record[key] = value_or_null(element, key);
      record["orderIndex"] = int_value(json::find(element, "order")).value_or(0);
      break;
    case Kind::TaskType:
      for (auto key : {"color", "pattern", "type"}) record[key] = value_or_null(element, key);
      record["orderIndex"] = int_value(json::find(element, "order")).value_or(0);
      break;
    case Kind::Priority: {
      const std::int64_t order = int_value(json::find(element, "orderIndex")).value_or(0);
      record["orderIndex"] = order;
      record["weight"] = int_value(json::find(element, "weight")).value_or(order);
      break;
    }
  }
  return record;
}

// The next version of a changed entry: one above the stored data's integer "version" (kept at the
// largest integer rather than wrapping around), 1 without one.
std::int64_t next_version(const std::optional<store::Entity>& stored) {
  if (!stored) return 1;
  auto version = json::get_i64(stored->data, "version");
  if (!version) return 1;
  if (*version == std::numeric_limits<std::int64_t>::max()) return *version;
  return *version + 1;
}

// One entry of the batch, ready to be written.
struct Entry {
  std::optional<std::string> id;  // an existing entry to change; none: a new one
  Json record;
};

}  // namespace

store::Result<kernel::HttpResponse> dict_batch(disk::Disk& disk, std::string_view kind, const kernel::Target& target,
                                               std::string_view body, std::int64_t now_ms) {
  const Dictionary dictionary = dictionary_of(kind);
  const std::optional<std::string> parent_id = target.param("parentId");
  if (!parent_id) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  const std::optional<std::string> parent_type = target.param("parentType");
  if (!parent_type) return std::unexpected(Error(error::BadRequest{"нет parentType"}));

  auto store = disk.store();
  auto parent = reply::find_any(*store, *parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return std::unexpected(Error(error::NotFound{fmt::format("{} не найден в копии", *parent_id)}));

  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(Error::from_json(std::move(parsed.error())));
  if (!parsed->is_array()) return std::unexpected(Error(error::BadRequest{"ждали JSON-массив"}));

  // Every entry to change must exist before anything is written.
  std::vector<Entry> entries;
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    Entry entry{text_field(element, "id"), Json()};
    if (entry.id) {
      auto stored = store->entities().entity(dictionary.entity_type, *entry.id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored || (*stored)->deleted) {
        return std::unexpected(
            Error(error::BadRequest{fmt::format("update {} not found: {}", dictionary.entity_type, *entry.id)}));
      }
    }
    entries.push_back(std::move(entry));
  }

  auto workspace_read = reply::workspace_of(disk, *parent_id);

  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));

  const std::optional<std::string> workspace = std::move(*workspace_read);
  const std::string time = reply::iso_ms(now_ms);
  std::size_t element_at = 0;
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    Entry& entry = entries[element_at++];
    entry.record = entry_record(dictionary.kind, element, *parent_id, *parent_type, time);
    // The role is asked where each change is made: at the parent for a new entry, at the entry itself
    // for a change.
    const auto operation = entry.id ? store::Operation::Update : store::Operation::Create;
    std::optional<std::string> at = entry.id;
    if (!entry.id) {
      entry.record["id"] = store::new_local_id();
      entry.record["createdAt"] = time;
      entry.record["version"] = 0;
      at = store::parent_of(entry.record);
    }
    std::optional<std::string> where = workspace;
    if (!where && entry.id) {
      auto stored = store->entities().entity(dictionary.entity_type, *entry.id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored) where = (*stored)->workspace_id;
    }
    if (auto ok = disk.check_at(kernel::optional_view(at), kernel::optional_view(where), perm::action_for(dictionary.entity_type, operation)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // The whole batch is one transaction: an entry that fails leaves none of the others applied, so the
  // batch can be sent again without creating its new entries twice.
  auto reply = store->with_tx([&](store::Tx& tx) -> store::Result<Json> {
    Json out = Json::array();
    for (auto& entry : entries) {
      store::Change change;
      change.entity_type = std::string(dictionary.entity_type);
      change.workspace_id = workspace;
      if (!entry.id) {
        change.operation = store::Operation::Create;
        change.entity_id = entry.record["id"].get<std::string>();
        change.data = entry.record;
        if (auto queued = store->queue().enqueue_tx(tx, std::move(change)); !queued) {
          return std::unexpected(std::move(queued.error()));
        }
        out.push_back(std::move(entry.record));
        continue;
      }
      auto stored = store->entities().entity_tx(tx, dictionary.entity_type, *entry.id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      entry.record["version"] = next_version(*stored);
      change.operation = store::Operation::Update;
      change.entity_id = *entry.id;
      change.data = std::move(entry.record);
      if (auto queued = store->queue().enqueue_tx(tx, std::move(change)); !queued) {
        return std::unexpected(std::move(queued.error()));
      }
      auto changed = store->entities().entity_tx(tx, dictionary.entity_type, *entry.id);
      if (!changed) return std::unexpected(std::move(changed.error()));
      out.push_back(*changed ? (*changed)->data : Json(nullptr));
    }
    return out;
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply::local_json(*reply);
}

}  // namespace q7::sync::items
