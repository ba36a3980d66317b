// The reads behind task keys ("ABC-12"): the keys already given under a project's prefix, for
// numbering a new task, and the task a key opens.
#include "sync/store/like.h"
#include "sync/store/task_index.h"
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

#include <algorithm>
#include <optional>
#include <string>

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;
using detail::lift_optional;

namespace {

// The stored texts are our compact serializer's, which writes every text value verbatim except for
// the characters it escapes (control characters, '"' and '\'). So a row whose key holds the searched
// text holds it in its JSON text too, and the cheap text test in front of the JSON reading skips the
// parse for every other row. A searched text with an escaped character binds ?2 true and takes the
// parse for every row. The JSON readers stand inside CASE so a row whose text is not JSON is skipped
// instead of failing the query.
#define Q7_TASK_KEY_OF(column)                                                                     \
  "CASE WHEN json_valid(" column ") THEN CASE WHEN json_type(" column ",'$.key')='text' THEN " \
  "json_extract(" column ",'$.key') END END"

// Byte-exact prefix (?1) through BLOB comparison; instr (?3, the prefix itself) as the text test.
constexpr std::string_view kKeysWithPrefix =
    "SELECT k FROM ("
    "SELECT " Q7_TASK_KEY_OF("data") " AS k FROM entities WHERE entity_type='PROJECTTASK' "
    "AND (?2 OR instr(data,?1)>0) "
    "UNION ALL "
    "SELECT " Q7_TASK_KEY_OF("json") " FROM details WHERE entity_type='PROJECTTASK' "
    "AND (?2 OR instr(json,?1)>0)) "
    "WHERE substr(CAST(k AS BLOB),1,length(CAST(?1 AS BLOB)))=CAST(?1 AS BLOB)";

// The data's key wins over the detail's; NOCASE folds ASCII letters only, as the key match asks. The
// text test is LIKE (?3, the key as a LIKE pattern), which folds the same letters.
constexpr std::string_view kTaskWithKey =
    "SELECT e.* FROM entities e LEFT JOIN details d ON d.entity_type='PROJECTTASK' AND d.id=e.id "
    "WHERE e.entity_type='PROJECTTASK' AND e.deleted=0 AND (?2 IS NULL OR e.workspace_id=?2) "
    "AND (?4 OR e.data LIKE ?3 ESCAPE '\\' OR d.json LIKE ?3 ESCAPE '\\') "
    "AND coalesce(" Q7_TASK_KEY_OF("e.data") ", " Q7_TASK_KEY_OF("d.json") ")=?1 COLLATE NOCASE "
    "ORDER BY e.name_lc, e.id LIMIT 1";

// The same two through the side table of task keys (task_index.h): the keys under a prefix are one
// index range (?1 up to ?2, the first text past every text that begins with ?1), the task of a key one
// index lookup; the conditions above still decide every row found.
constexpr std::string_view kIndexedKeysWithPrefix =
    "SELECT key FROM task_keys WHERE key>=?1 AND key<?2 "
    "AND substr(CAST(key AS BLOB),1,length(CAST(?1 AS BLOB)))=CAST(?1 AS BLOB)";
constexpr std::string_view kIndexedTaskWithKey =
    "SELECT e.* FROM entities e LEFT JOIN details d ON d.entity_type='PROJECTTASK' AND d.id=e.id "
    "WHERE e.entity_type='PROJECTTASK' AND e.id IN (SELECT id FROM task_keys WHERE key=?1 COLLATE NOCASE) "
    "AND e.deleted=0 AND (?2 IS NULL OR e.workspace_id=?2) "
    "AND coalesce(" Q7_TASK_KEY_OF("e.data") ", " Q7_TASK_KEY_OF("d.json") ")=?1 COLLATE NOCASE "
    "ORDER BY e.name_lc, e.id LIMIT 1";
// The same rows unordered, the key's index first: no temporary table for the subquery nor for the
// order, whose making and freeing cost far more than the lookup. A task whose data and detail both
// hold the key comes twice.
constexpr std::string_view kIndexedTasksWithKey =
    "SELECT e.* FROM task_keys k CROSS JOIN entities e ON e.entity_type='PROJECTTASK' AND e.id=k.id "
    "LEFT JOIN details d ON d.entity_type='PROJECTTASK' AND d.id=e.id "
    "WHERE k.key=?1 COLLATE NOCASE AND e.deleted=0 AND (?2 IS NULL OR e.workspace_id=?2) "
    "AND coalesce(" Q7_TASK_KEY_OF("e.data") ", " Q7_TASK_KEY_OF("d.json") ")=?1 COLLATE NOCASE";

#undef Q7_TASK_KEY_OF

// The least text greater than every text that begins with `prefix` (byte order): the prefix with its
// last byte below 0xFF raised by one and what follows dropped; none when every byte is 0xFF (never in
// UTF-8) or the prefix is empty.
std::optional<std::string> prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last != 0xFF) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::nullopt;
}

// A longer text skips the text test: SQLite refuses LIKE patterns beyond its own bound (50,000 bytes).
constexpr std::size_t kTextTestMaxBytes = 4096;

// The cheap text test cannot stand for the JSON reading: a character the serializer escapes, or a
// text too long for a LIKE pattern.
bool skip_text_test(std::string_view text) {
  return text.size() > kTextTestMaxBytes ||
         std::ranges::any_of(text,
                             [](char c) { return c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

// A store file from before the side tables (one opened read-only, which cannot be brought forward)
// lacks them: its reads take the queries over the entities themselves. The keys are handed over as
// they are stepped, so numbering a task in a project of thousands copies none of them.
Result<void> each_task_key_with_prefix(const Reader& reader, std::string_view prefix,
                                       const std::function<void(std::string_view)>& take) {
  const bool escaped = skip_text_test(prefix);
  const auto end = prefix_end(prefix);
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) -> Result<void> {
    std::optional<db::DbError> unreadable;
    bool any = false;
    auto each = [&](const db::Row& row) {
      auto key = row.get<std::string_view>(0);
      if (!key) {
        unreadable = std::move(key.error());
        return false;
      }
      any = true;
      take(*key);
      return true;
    };
    auto ran = end ? conn.for_each(kIndexedKeysWithPrefix, each, prefix, *end) : db::Result<void>{};
    // Only a side table that answered nothing (a file without it) leaves the keys to the full query.
    if (!end || (!ran && !any && !unreadable)) ran = conn.for_each(kKeysWithPrefix, each, prefix, escaped);
    if (!ran) return std::unexpected(Error::from_db(std::move(ran.error())));
    if (unreadable) return std::unexpected(Error::from_db(std::move(*unreadable)));
    return {};
  });
}

Result<std::vector<std::string>> QueryReads::task_keys_with_prefix(std::string_view prefix) const {
  std::vector<std::string> keys;
  auto ran = each_task_key_with_prefix(reader(), prefix, [&](std::string_view key) { keys.emplace_back(key); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return keys;
}

Result<std::optional<Entity>> QueryReads::task_with_key(std::string_view key,
                                                        std::optional<std::string_view> workspace_id) const {
  const bool escaped = skip_text_test(key);
  const std::string pattern = like_contains(key);
  return read_op([&](db::Connection& conn) -> Result<std::optional<Entity>> {
    // A key almost always opens one task: it is taken as found; only tasks sharing a key need the
    // order that chooses among them.
    std::optional<Entity> first;
    bool several = false;
    bool unreadable = false;
    auto ran = conn.for_each(
        kIndexedTasksWithKey,
        [&](const db::Row& row) {
          if (first) {
            auto id = row.get<std::string_view>("id");
            unreadable = !id;
            several = id && *id != first->id;
            return id && !several;
          }
          auto entity = entity_from_row(row);
          unreadable = !entity;
          if (entity) first = std::move(*entity);
          return !unreadable;
        },
        key, workspace_id);
    if (ran && !unreadable && !several) return first;
    if (ran && !unreadable) {
      auto found = conn.query_row(kIndexedTaskWithKey, entity_from_row, key, workspace_id);
      if (found || found.error().is_no_row()) return lift_optional(std::move(found));
    }
    return lift_optional(conn.query_row(kTaskWithKey, entity_from_row, key, workspace_id, pattern, escaped));
  });
}

}  // namespace q7::sync::store
