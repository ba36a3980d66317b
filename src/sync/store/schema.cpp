#include "sync/store/schema.h"

#include "sync/store/limits.h"
#include "sync/store/search_index.h"
#include "sync/store/task_index.h"

#include <array>

namespace q7::sync::store {
namespace {

constexpr std::string_view kStep1 =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE entities(entity_type TEXT NOT NULL, id TEXT NOT NULL, workspace_id TEXT, parent_id TEXT, "
    "name_lc TEXT, version INTEGER, data TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, "
    "local_dirty INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, PRIMARY KEY(entity_type, id));"
    "CREATE INDEX entities_parent ON entities(entity_type, parent_id);"
    "CREATE INDEX entities_ws ON entities(workspace_id, entity_type);"
    "CREATE INDEX entities_name ON entities(name_lc);"
    "CREATE TABLE contents(attachment_id TEXT PRIMARY KEY, version_key TEXT, blob TEXT, size INTEGER, "
    "local INTEGER NOT NULL DEFAULT 0, last_access_at INTEGER);"
    "CREATE TABLE ops(seq INTEGER PRIMARY KEY AUTOINCREMENT, op_id TEXT NOT NULL UNIQUE, "
    "entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL, data TEXT, "
    "base_version INTEGER, blob TEXT, workspace_id TEXT, state TEXT NOT NULL DEFAULT 'pending', "
    "attempts INTEGER NOT NULL DEFAULT 0, next_try_at INTEGER NOT NULL DEFAULT 0, last_error TEXT, "
    "transfer TEXT, created_at INTEGER NOT NULL);"
    "CREATE INDEX ops_entity ON ops(entity_type, entity_id, state);"
    "CREATE TABLE conflicts(id INTEGER PRIMARY KEY AUTOINCREMENT, op_seq INTEGER, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, kind TEXT NOT NULL, local_data TEXT, local_blob TEXT, server_version INTEGER, "
    "server_data TEXT, server_blob TEXT, created_at INTEGER NOT NULL, resolved_at INTEGER, resolution TEXT);"
    "CREATE TABLE perms(workspace_id TEXT PRIMARY KEY, role TEXT NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE idmap(local_id TEXT PRIMARY KEY, server_id TEXT NOT NULL);";

constexpr std::string_view kStep2 =
    "ALTER TABLE entities ADD COLUMN server_data TEXT;"
    "CREATE INDEX entities_id ON entities(id);";

constexpr std::string_view kStep3 =
    "CREATE INDEX entities_parent_any ON entities(parent_id, deleted, entity_type);";

constexpr std::string_view kStep4 =
    "CREATE TABLE details(entity_type TEXT NOT NULL, id TEXT NOT NULL, version INTEGER, json TEXT NOT NULL, "
    "fetched_at INTEGER NOT NULL, PRIMARY KEY(entity_type, id));";

constexpr std::string_view kStep5 = "ALTER TABLE ops ADD COLUMN device_id TEXT;";

constexpr std::string_view kStep6 =
    "CREATE TABLE legacy_temp(entity_type TEXT NOT NULL, id TEXT NOT NULL, stamp INTEGER NOT NULL, "
    "PRIMARY KEY(entity_type, id));";

constexpr std::string_view kStep7 =
    "CREATE TABLE served(entity_type TEXT NOT NULL, id TEXT NOT NULL, json TEXT NOT NULL, at INTEGER NOT "
    "NULL, "
    "PRIMARY KEY(entity_type, id));";

// The queue asked by entity id alone (whatever the entity's type): the amend of every forwarded detail
// read and the thread of a page created here look up one entity's operations among thousands.
constexpr std::string_view kStep8 = "CREATE INDEX ops_entity_id ON ops(entity_id, state);";

// The queue asked by state: the ready read, the counts and the earliest retry go through the unsent
// rows alone instead of every done row a day of pushes leaves behind (within a state, in seq order).
// A file rewound by hand to an earlier version may still have it.
constexpr std::string_view kStep12 = "CREATE INDEX IF NOT EXISTS ops_state ON ops(state);";

// The search's candidates in the order it ranks them (newest change first, then first stored), so a
// common word's first page is found by walking the newest rows instead of ranking every match.
// A file rewound by hand to an earlier version may still have it.
constexpr std::string_view kStep13 =
    "CREATE INDEX IF NOT EXISTS search_docs_rank ON search_docs(live, updated_at DESC, entity_rowid);";

}  // namespace

std::span<const SchemaStep> schema_steps() {
  // The side tables' steps are built where their tables are read.
  static const std::array<SchemaStep, 17> kSteps = {{
      {1, kStep1, "PRAGMA user_version=1"},
      {2, kStep2, "PRAGMA user_version=2"},
      {3, kStep3, "PRAGMA user_version=3"},
      {4, kStep4, "PRAGMA user_version=4"},
      {5, kStep5, "PRAGMA user_version=5"},
      {6, kStep6, "PRAGMA user_version=6"},
      {7, kStep7, "PRAGMA user_version=7"},
      {8, kStep8, "PRAGMA user_version=8"},
      {9, task_index_schema(), "PRAGMA user_version=9"},
      {10, search_index_schema(), "PRAGMA user_version=10"},
      {11, task_stats_schema(), "PRAGMA user_version=11"},
      {12, kStep12, "PRAGMA user_version=12"},
      {13, kStep13, "PRAGMA user_version=13"},
      {14, search_names_schema(), "PRAGMA user_version=14"},
      {15, task_texts_schema(), "PRAGMA user_version=15"},
      {16, search_upsert_schema(), "PRAGMA user_version=16"},
      {17, task_members_schema(), "PRAGMA user_version=17", {"details", "task_members", "TEXT"}},
  }};
  static_assert(std::tuple_size_v<decltype(kSteps)> == kSchemaVersion);
  return kSteps;
}

}  // namespace q7::sync::store
