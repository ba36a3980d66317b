#include "sync/store/task_index.h"

#include "kernel/json.h"
#include "kernel/json_cut.h"
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace q7::sync::store {
namespace db = kernel::db;
namespace json = kernel::json;
using detail::lift;
using detail::lift_optional;

namespace {

// The entity data (D) and the cached detail (J) of the task in the statement that refreshes its row.
#define Q7_D "e.data"
#define Q7_J "d.json"
// The detail counts only when it is a JSON object; a text that is not JSON counts as none.
#define Q7_J_OBJECT "(CASE WHEN json_valid(" Q7_J ") THEN json_type(" Q7_J ")='object' END)"
// The JSON type of a member, none when the text is not JSON or lacks the member.
#define Q7_TYPE_OF(doc, f) "coalesce(CASE WHEN json_valid(" doc ") THEN json_type(" doc ",'$." f "') END,'null')"
// A task field the entity data carries over the detail: the data's value unless null or absent, else
// the detail's. Null and absent read alike everywhere the list looks, so null members are left out
// (json_patch onto an empty object drops them), which keeps the rows small.
#define Q7_OVER(f)                                                                                 \
  ",'" f "',CASE WHEN " Q7_TYPE_OF(Q7_D, f) "<>'null' THEN " Q7_D "->'$." f "' WHEN " Q7_J_OBJECT \
  " THEN " Q7_J "->'$." f "' END"
// A member only the detail gives.
#define Q7_DETAIL(f) "'" f "',CASE WHEN " Q7_J_OBJECT " THEN " Q7_J "->'$." f "' END"
// A creation or change time: the detail's unless null or absent, else the data's own.
#define Q7_DATE(f)                                                                                     \
  ",'" f "',CASE WHEN (CASE WHEN " Q7_J_OBJECT " THEN " Q7_TYPE_OF(Q7_J, f) " END)<>'null' THEN " Q7_J \
  "->'$." f "' WHEN json_valid(" Q7_D ") THEN " Q7_D "->'$." f "' END"

#define Q7_FIELDS                                                                                          \
  "json_patch('{}',json_object(" Q7_DETAIL("sequence") Q7_OVER("title") Q7_OVER("key") Q7_OVER("status") Q7_OVER("priority")         \
      Q7_OVER("typeId") Q7_OVER("authorId") Q7_OVER("performerIds") Q7_OVER("performerId")                 \
          Q7_OVER("milestoneId") Q7_OVER("tags") Q7_OVER("dueDate") Q7_OVER("startDate")                   \
              Q7_OVER("actualResourceHours") Q7_OVER("order") Q7_OVER("sortOrder") Q7_OVER("estimated")    \
                  Q7_OVER("parentType") Q7_DATE("createdAt") Q7_DATE("updatedAt") "))"

// Recomputes the fields of the task `id` (an expression of the trigger) from its entity and detail.
#define Q7_REFRESH(id)                                                                              \
  "UPDATE task_index SET fields=(SELECT " Q7_FIELDS " FROM entities e LEFT JOIN details d "       \
  "ON d.entity_type='PROJECTTASK' AND d.id=e.id WHERE e.entity_type='PROJECTTASK' AND e.id=" id \
  ") WHERE id=" id ";"

// A task's key: the "key" member when it is a string; none for other JSON or text that is not JSON.
#define Q7_KEY_OF(doc) \
  "CASE WHEN json_valid(" doc ") THEN CASE WHEN json_type(" doc ",'$.key')='text' THEN json_extract(" doc ",'$.key') END END"

// The data's "projectId" when it is a string, as the dashboard matches it.
#define Q7_PROJECT_OF(doc)                                                                           \
  "CASE WHEN json_valid(" doc ") THEN CASE WHEN json_type(" doc ",'$.projectId')='text' THEN " \
  "json_extract(" doc ",'$.projectId') END END"
// The data's "sortOrder" as an integer, as a new task's order reads its siblings'.
#define Q7_SORT_ORDER_OF(doc) "CASE WHEN json_valid(" doc ") THEN CAST(json_extract(" doc ",'$.sortOrder') AS INTEGER) END"

// The rows of one entity (`row` is new or old) when it is a task.
#define Q7_PUT_TASK(row)                                                                                        \
  "INSERT OR REPLACE INTO task_index(id,parent_id,deleted,project_id,sort_order,data_valid,fields) SELECT " row  \
  ".id," row ".parent_id," row ".deleted," Q7_PROJECT_OF(row ".data") "," Q7_SORT_ORDER_OF(row ".data")         \
  ",json_valid(" row ".data),NULL WHERE " row ".entity_type='PROJECTTASK';" Q7_REFRESH(row ".id")               \
  "INSERT OR REPLACE INTO task_keys(kind,id,key) SELECT 0," row ".id,k FROM (SELECT " Q7_KEY_OF(row ".data") \
  " AS k) WHERE k IS NOT NULL AND " row ".entity_type='PROJECTTASK';"
#define Q7_DROP_TASK(row)                                                                      \
  "DELETE FROM task_index WHERE " row ".entity_type='PROJECTTASK' AND id=" row ".id;"       \
  "DELETE FROM task_keys WHERE " row ".entity_type='PROJECTTASK' AND kind=0 AND id=" row ".id;"
#define Q7_PUT_DETAIL(row)                                                                                         \
  "INSERT OR REPLACE INTO task_keys(kind,id,key) SELECT 1," row ".id,k FROM (SELECT " Q7_KEY_OF(row ".json")     \
  " AS k) WHERE k IS NOT NULL AND " row ".entity_type='PROJECTTASK';"
#define Q7_DROP_DETAIL(row) \
  "DELETE FROM task_keys WHERE " row ".entity_type='PROJECTTASK' AND kind=1 AND id=" row ".id;"

constexpr std::string_view kTaskIndexSchema =
    "CREATE TABLE task_index(id TEXT PRIMARY KEY, parent_id TEXT, deleted INTEGER NOT NULL, project_id TEXT, "
    "sort_order INTEGER, data_valid INTEGER, fields TEXT);"
    "CREATE INDEX task_index_project ON task_index(project_id, deleted);"
    "CREATE INDEX task_index_siblings ON task_index(parent_id, deleted, sort_order);"
    "CREATE INDEX task_index_unreadable ON task_index(parent_id) WHERE data_valid=0;"
    "CREATE TABLE task_keys(kind INTEGER NOT NULL, id TEXT NOT NULL, key TEXT NOT NULL, PRIMARY KEY(kind,id));"
    "CREATE INDEX task_keys_key ON task_keys(key);"
    "CREATE INDEX task_keys_nocase ON task_keys(key COLLATE NOCASE);"
    "CREATE TRIGGER task_index_insert AFTER INSERT ON entities WHEN new.entity_type='PROJECTTASK' BEGIN " Q7_PUT_TASK(
        "new") " END;"
    "CREATE TRIGGER task_index_update AFTER UPDATE OF entity_type,id,parent_id,deleted,data ON entities "
    "WHEN old.entity_type='PROJECTTASK' OR new.entity_type='PROJECTTASK' BEGIN " Q7_DROP_TASK("old") Q7_PUT_TASK(
        "new") " END;"
    "CREATE TRIGGER task_index_delete AFTER DELETE ON entities WHEN old.entity_type='PROJECTTASK' BEGIN " Q7_DROP_TASK(
        "old") " END;"
    "CREATE TRIGGER task_detail_insert AFTER INSERT ON details WHEN new.entity_type='PROJECTTASK' BEGIN " Q7_PUT_DETAIL(
        "new") Q7_REFRESH("new.id") " END;"
    "CREATE TRIGGER task_detail_update AFTER UPDATE OF entity_type,id,json ON details "
    "WHEN old.entity_type='PROJECTTASK' OR new.entity_type='PROJECTTASK' BEGIN " Q7_DROP_DETAIL("old") Q7_PUT_DETAIL(
        "new") Q7_REFRESH("old.id") Q7_REFRESH("new.id") " END;"
    "CREATE TRIGGER task_detail_delete AFTER DELETE ON details WHEN old.entity_type='PROJECTTASK' BEGIN " Q7_DROP_DETAIL(
        "old") Q7_REFRESH("old.id") " END;"
    // The rows a file already holds.
    "INSERT INTO task_index(id,parent_id,deleted,project_id,sort_order,data_valid,fields) SELECT e.id,e.parent_id,"
    "e.deleted," Q7_PROJECT_OF("e.data") "," Q7_SORT_ORDER_OF("e.data") ",json_valid(e.data)," Q7_FIELDS
    " FROM entities e LEFT JOIN details d ON d.entity_type='PROJECTTASK' AND d.id=e.id "
    "WHERE e.entity_type='PROJECTTASK';"
    "INSERT INTO task_keys(kind,id,key) SELECT 0,id,k FROM (SELECT id," Q7_KEY_OF("data")
    " AS k FROM entities WHERE entity_type='PROJECTTASK') WHERE k IS NOT NULL;"
    "INSERT INTO task_keys(kind,id,key) SELECT 1,id,k FROM (SELECT id," Q7_KEY_OF("json")
    " AS k FROM details WHERE entity_type='PROJECTTASK') WHERE k IS NOT NULL;";

// The side tables read a task's cached detail through its `task_members` (a column of `details` the
// step adds, see schema.cpp: the few members read above, taken out by the program as it writes the
// detail) when the row has them, else through the detail itself: SQLite's JSON functions build the
// whole text as nodes (about seven times its size for a long document of small objects) at every
// place an expression reads it. A write of the detail that leaves the members as they were while the
// text changes (any writer but the program's) drops them, which refreshes the rows again from the
// text. An inserted detail drops its task's detail key first: an INSERT OR REPLACE removes the row it
// replaces without its delete triggers.
#undef Q7_J
#define Q7_J "coalesce(d.task_members,d.json)"
#define Q7_DETAIL_TEXT(row) "coalesce(" row ".task_members," row ".json)"
#undef Q7_PUT_DETAIL
#define Q7_PUT_DETAIL(row)                                                                                           \
  "INSERT OR REPLACE INTO task_keys(kind,id,key) SELECT 1," row ".id,k FROM (SELECT " Q7_KEY_OF(Q7_DETAIL_TEXT(row)) \
  " AS k) WHERE k IS NOT NULL AND " row ".entity_type='PROJECTTASK';"
constexpr std::string_view kTaskMembersSchema =
    "DROP TRIGGER IF EXISTS task_detail_insert;DROP TRIGGER IF EXISTS task_detail_update;"
    "DROP TRIGGER IF EXISTS task_detail_members;"
    "CREATE TRIGGER task_detail_insert AFTER INSERT ON details WHEN new.entity_type='PROJECTTASK' BEGIN " Q7_DROP_DETAIL(
        "new") Q7_PUT_DETAIL("new") Q7_REFRESH("new.id") " END;"
    "CREATE TRIGGER task_detail_update AFTER UPDATE OF entity_type,id,json,task_members ON details "
    "WHEN old.entity_type='PROJECTTASK' OR new.entity_type='PROJECTTASK' BEGIN " Q7_DROP_DETAIL("old") Q7_PUT_DETAIL(
        "new") Q7_REFRESH("old.id") Q7_REFRESH("new.id") " END;"
    "CREATE TRIGGER task_detail_members AFTER UPDATE OF json ON details "
    "WHEN new.task_members IS NOT NULL AND new.task_members IS old.task_members AND new.json IS NOT old.json BEGIN "
    "UPDATE details SET task_members=NULL WHERE entity_type=new.entity_type AND id=new.id; END;";
#undef Q7_DETAIL_TEXT

#undef Q7_DROP_DETAIL
#undef Q7_PUT_DETAIL
#undef Q7_DROP_TASK
#undef Q7_PUT_TASK
#undef Q7_KEY_OF
#undef Q7_SORT_ORDER_OF
#undef Q7_PROJECT_OF
#undef Q7_REFRESH
#undef Q7_FIELDS
#undef Q7_DATE
#undef Q7_DETAIL
#undef Q7_OVER
#undef Q7_TYPE_OF
#undef Q7_J_OBJECT
#undef Q7_J
#undef Q7_D

// The dashboard's columns of `task_index`: the task's lower-cased name (its order) and `stats`, the
// members of its data the dashboard reads, as one small JSON object (each as the data holds it, null
// when absent). A covering index gives a project's tasks in the dashboard's order without reading
// their entity rows. Kept by triggers on the side table itself, so every write of its row (by the
// triggers above) refreshes them, and by one on a changed name.
#define Q7_STAT(f) "'" f "',e.data->'$." f "'"
#define Q7_STATS                                                                                         \
  "CASE WHEN json_valid(e.data) THEN json_object(" Q7_STAT("projectId") "," Q7_STAT("status") ","        \
  Q7_STAT("createdAt") "," Q7_STAT("timestamp") "," Q7_STAT("updatedAt") "," Q7_STAT("updated") ","     \
  Q7_STAT("dueDate") "," Q7_STAT("typeId") "," Q7_STAT("priority") "," Q7_STAT("performerIds") ","     \
  Q7_STAT("performerId") ") END"
#define Q7_SET_STATS(id)                                                                                \
  "UPDATE task_index SET (name_lc,stats)=(SELECT e.name_lc," Q7_STATS " FROM entities e "              \
  "WHERE e.entity_type='PROJECTTASK' AND e.id=" id ") WHERE id=" id ";"

constexpr std::string_view kTaskStatsSchema =
    "ALTER TABLE task_index ADD COLUMN name_lc TEXT;"
    "ALTER TABLE task_index ADD COLUMN stats TEXT;"
    "CREATE INDEX task_index_dashboard ON task_index(project_id, deleted, name_lc, id, stats);"
    "CREATE TRIGGER task_stats_insert AFTER INSERT ON task_index BEGIN " Q7_SET_STATS("new.id") " END;"
    "CREATE TRIGGER task_stats_name AFTER UPDATE OF name_lc ON entities WHEN new.entity_type='PROJECTTASK' "
    "BEGIN UPDATE task_index SET name_lc=new.name_lc WHERE id=new.id; END;"
    // The rows a file already holds.
    "UPDATE task_index SET (name_lc,stats)=(SELECT e.name_lc," Q7_STATS " FROM entities e "
    "WHERE e.entity_type='PROJECTTASK' AND e.id=task_index.id);";

#undef Q7_SET_STATS
#undef Q7_STATS
#undef Q7_STAT

// Before any write of a task's data or detail (whoever writes it) its text is gone; a write that
// changes nothing the text reads (a version, a flag) leaves it.
#define Q7_FORGET(id) "DELETE FROM task_texts WHERE id=" id ";"
// A file rewound by hand to an earlier version may still have them: they are made anew (the rows are
// written when the store opens).
constexpr std::string_view kTaskTextsSchema =
    "DROP TRIGGER IF EXISTS task_texts_entity_insert;DROP TRIGGER IF EXISTS task_texts_entity_update;"
    "DROP TRIGGER IF EXISTS task_texts_entity_delete;DROP TRIGGER IF EXISTS task_texts_detail_insert;"
    "DROP TRIGGER IF EXISTS task_texts_detail_update;DROP TRIGGER IF EXISTS task_texts_detail_delete;"
    "DROP TABLE IF EXISTS task_texts;DROP INDEX IF EXISTS task_index_listed;"
    "CREATE TABLE task_texts(id TEXT PRIMARY KEY, text TEXT) WITHOUT ROWID;"
    // The list's read of every live task's members (see kSelectLiveIndexed).
    "CREATE INDEX task_index_listed ON task_index(deleted, id, parent_id, fields);"
    "CREATE TRIGGER task_texts_entity_insert BEFORE INSERT ON entities WHEN new.entity_type='PROJECTTASK' "
    "BEGIN " Q7_FORGET("new.id") " END;"
    "CREATE TRIGGER task_texts_entity_update BEFORE UPDATE OF entity_type,id,data ON entities "
    "WHEN old.entity_type='PROJECTTASK' OR new.entity_type='PROJECTTASK' BEGIN " Q7_FORGET("old.id")
    Q7_FORGET("new.id") " END;"
    "CREATE TRIGGER task_texts_entity_delete BEFORE DELETE ON entities WHEN old.entity_type='PROJECTTASK' "
    "BEGIN " Q7_FORGET("old.id") " END;"
    "CREATE TRIGGER task_texts_detail_insert BEFORE INSERT ON details WHEN new.entity_type='PROJECTTASK' "
    "BEGIN " Q7_FORGET("new.id") " END;"
    "CREATE TRIGGER task_texts_detail_update BEFORE UPDATE OF entity_type,id,json ON details "
    "WHEN old.entity_type='PROJECTTASK' OR new.entity_type='PROJECTTASK' BEGIN " Q7_FORGET("old.id")
    Q7_FORGET("new.id") " END;"
    "CREATE TRIGGER task_texts_detail_delete BEFORE DELETE ON details WHEN old.entity_type='PROJECTTASK' "
    "BEGIN " Q7_FORGET("old.id") " END;";
#undef Q7_FORGET

// The task's text written again, as the text writer gives it (NULL when it declines). Dropped first
// rather than replaced: an upsert's update runs its triggers' statements with its own conflict rule.
#define Q7_WRITE_TEXT(id)                                                                                  \
  "DELETE FROM task_texts WHERE id=" id ";"                                                                \
  "INSERT INTO task_texts(id,text) SELECT e.id,q7_task_text(e.id,e.data,d.json) FROM entities e " \
  "LEFT JOIN details d ON d.entity_type='PROJECTTASK' AND d.id=e.id WHERE e.entity_type='PROJECTTASK' AND "  \
  "e.id=" id ";"
// After the file's triggers (which fire before the write), so the row they dropped is written anew.
constexpr std::string_view kKeepTaskTexts =
    "CREATE TEMP TRIGGER IF NOT EXISTS task_texts_entity_written AFTER INSERT ON main.entities "
    "WHEN new.entity_type='PROJECTTASK' BEGIN " Q7_WRITE_TEXT("new.id") " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS task_texts_entity_changed AFTER UPDATE OF entity_type,id,data ON main.entities "
    "WHEN new.entity_type='PROJECTTASK' BEGIN " Q7_WRITE_TEXT("new.id") " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS task_texts_detail_written AFTER INSERT ON main.details "
    "WHEN new.entity_type='PROJECTTASK' BEGIN " Q7_WRITE_TEXT("new.id") " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS task_texts_detail_changed AFTER UPDATE OF entity_type,id,json ON main.details "
    "WHEN old.entity_type='PROJECTTASK' OR new.entity_type='PROJECTTASK' BEGIN " Q7_WRITE_TEXT("old.id")
    Q7_WRITE_TEXT("new.id") " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS task_texts_detail_dropped AFTER DELETE ON main.details "
    "WHEN old.entity_type='PROJECTTASK' BEGIN " Q7_WRITE_TEXT("old.id") " END;";
#undef Q7_WRITE_TEXT

// Every task without its row (read through the id index alone, so a file whose rows are all there
// costs no entity read).
constexpr std::string_view kFillTaskTexts =
    "INSERT INTO task_texts(id,text) SELECT e.id,q7_task_text(e.id,e.data,d.json) FROM entities e "
    "LEFT JOIN details d ON d.entity_type='PROJECTTASK' AND d.id=e.id WHERE e.entity_type='PROJECTTASK' "
    "AND NOT EXISTS(SELECT 1 FROM task_texts t WHERE t.id=e.id)";

constexpr std::string_view kSelectTextsBetween =
    "SELECT id, text FROM task_texts WHERE id>=?1 AND id<=?2 ORDER BY id";

std::atomic<TaskTextWriter> g_task_text_writer{nullptr};

// Long texts the text writer gave, handed to SQLite as they are instead of copied, each dropped when
// SQLite lets go of it (by the address of its bytes): a long detail's object is held once, not twice.
constexpr std::size_t kHandedFrom = 64 * 1024;
std::mutex g_handed_mutex;
std::unordered_map<const void*, std::unique_ptr<std::string>> g_handed;

void drop_handed(void* bytes) {
  std::unique_ptr<std::string> text;
  std::lock_guard lock(g_handed_mutex);
  auto it = g_handed.find(bytes);
  if (it == g_handed.end()) return;
  text = std::move(it->second);
  g_handed.erase(it);
}

// q7_task_text(id, data, detail): the writer's text, NULL when it declines or a value is no text.
void task_text_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const TaskTextWriter writer = g_task_text_writer.load(std::memory_order_acquire);
  auto text_of = [&](int i) -> std::optional<std::string_view> {
    if (sqlite3_value_type(argv[i]) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (p == nullptr) return std::nullopt;
    return std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
  };
  const auto id = text_of(0);
  const auto data = text_of(1);
  const bool no_detail = sqlite3_value_type(argv[2]) == SQLITE_NULL;
  const auto detail = no_detail ? std::nullopt : text_of(2);
  if (argc != 3 || !writer || !id || !data || (!no_detail && !detail)) {
    sqlite3_result_null(context);
    return;
  }
  try {
    auto text = writer(*id, *data, detail);
    if (!text) {
      sqlite3_result_null(context);
      return;
    }
    if (text->size() < kHandedFrom) {
      sqlite3_result_text64(context, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
    auto owned = std::make_unique<std::string>(std::move(*text));
    char* bytes = owned->data();
    const auto size = owned->size();
    {
      std::lock_guard lock(g_handed_mutex);
      g_handed.emplace(bytes, std::move(owned));
    }
    sqlite3_result_text64(context, bytes, size, &drop_handed, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

constexpr std::string_view kSelectTaskRow = Q7_SYNC_TASK_ROWS_SELECT "AND e.id=?1";
constexpr std::string_view kSelectTaskTexts =
    "SELECT e.data, d.json FROM entities e LEFT JOIN details d ON d.entity_type=e.entity_type AND d.id=e.id "
    "WHERE e.entity_type='PROJECTTASK' AND e.id=?1";

// Both tables in id order along their keys, for the walk side by side.
constexpr std::string_view kSelectDataBetween =
    "SELECT id, data FROM entities WHERE entity_type='PROJECTTASK' AND id>=?1 AND id<=?2 ORDER BY id";
constexpr std::string_view kSelectDetailBetween =
    "SELECT id, json FROM details WHERE entity_type='PROJECTTASK' AND id>=?1 AND id<=?2 ORDER BY id";

// Through `task_index_listed` (schema step 15), which holds every member read here: in id order and
// without the dashboard's columns, about half the pages of the table. On a file before it, in storage
// order (a walk of the id index would look up every row of the table from it, one random page read
// each). The caller orders what it keeps.
constexpr std::string_view kSelectLiveIndexed = "SELECT id, parent_id, fields FROM task_index WHERE deleted=0";

// Every member of a task's detail the side tables read (Q7_FIELDS and Q7_KEY_OF above).
constexpr std::array<std::string_view, 20> kIndexedDetailMembers = {
    "sequence",  "title",       "key",       "status",    "priority",  "typeId",    "authorId",
    "performerIds", "performerId", "milestoneId", "tags", "dueDate",  "startDate", "actualResourceHours",
    "order",     "sortOrder",   "estimated", "parentType", "createdAt", "updatedAt"};

}  // namespace

std::optional<std::string> task_detail_members(std::string_view detail) {
  // Read through once: only the members named are built, the rest (a long document's blocks) is
  // passed over, so the reading takes about the depth of its containers besides them.
  const json::PageShape shape{.lists = {}, .keep = kIndexedDetailMembers};
  const json::PageSink sink{.list_started = [](std::size_t) {}, .record = {}, .skipped = [](std::size_t) {}};
  auto outline = json::read_page(detail, shape, sink);
  if (!outline) return std::nullopt;
  // Any value that is no object reads as no object at all.
  if (!outline->object) return std::string("null");
  if (json::holds_cut(outline->kept)) return std::nullopt;
  return json::dump(outline->kept);
}

std::string_view task_index_schema() {
  return kTaskIndexSchema;
}

std::string_view task_members_schema() {
  return kTaskMembersSchema;
}

std::string_view task_stats_schema() {
  return kTaskStatsSchema;
}

std::string_view task_texts_schema() {
  return kTaskTextsSchema;
}

void set_task_text_writer(TaskTextWriter writer) {
  g_task_text_writer.store(writer, std::memory_order_release);
}

Result<void> fill_task_texts(db::Connection& conn) {
  if (!g_task_text_writer.load(std::memory_order_acquire)) return {};
  if (sqlite3_create_function_v2(conn.raw(), "q7_task_text", 3, SQLITE_UTF8, nullptr, &task_text_function, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(Error::from_db(db::DbError::from_db(conn.raw(), sqlite3_errcode(conn.raw()))));
  }
  if (auto ok = conn.exec(kFillTaskTexts); !ok) return std::unexpected(Error::from_db(std::move(ok.error())));
  return {};
}

Result<void> keep_task_texts(db::Connection& conn) {
  if (!g_task_text_writer.load(std::memory_order_acquire)) return {};
  if (auto ok = conn.exec(kKeepTaskTexts); !ok) return std::unexpected(Error::from_db(std::move(ok.error())));
  return {};
}

Result<void> each_task_text_between(
    const Reader& reader, std::string_view first, std::string_view last,
    const std::function<void(std::string_view id, std::optional<std::string_view> text)>& take) {
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) -> Result<void> {
    auto st = conn.cached(kSelectTextsBetween);
    if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
    if (auto bound = st->bind_all(first, last); !bound) return std::unexpected(Error::from_db(std::move(bound.error())));
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(Error::from_db(std::move(more.error())));
      if (!*more) return {};
      const db::Row row = st->row();
      auto id = row.get<std::string_view>(0);
      if (!id) return std::unexpected(Error::from_db(std::move(id.error())));
      auto text = row.get<std::optional<std::string_view>>(1);
      if (!text) return std::unexpected(Error::from_db(std::move(text.error())));
      take(*id, *text);
    }
  });
}

Result<void> each_indexed_task(const Reader& reader, const std::function<bool(const IndexedTaskView&)>& take) {
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) -> Result<void> {
    std::optional<db::DbError> unreadable;
    auto ran = conn.for_each(kSelectLiveIndexed, [&](const db::Row& row) {
      auto id = row.get<std::string_view>(0);
      auto parent = row.get<std::optional<std::string_view>>(1);
      auto fields = row.get<std::optional<std::string_view>>(2);
      if (!id || !parent || !fields) {
        unreadable = std::move(!id ? id.error() : !parent ? parent.error() : fields.error());
        return false;
      }
      return take(IndexedTaskView{*id, *parent, fields->value_or(std::string_view())});
    });
    if (!ran) return std::unexpected(Error::from_db(std::move(ran.error())));
    if (unreadable) return std::unexpected(Error::from_db(std::move(*unreadable)));
    return {};
  });
}

}  // namespace q7::sync::store

namespace q7::sync::store {

Result<std::optional<TaskRow>> stored_task_row(const Reader& reader, std::string_view id) {
  return detail::ReaderAccess::read(
      reader, [&](db::Connection& conn) { return lift_optional(conn.query_row(kSelectTaskRow, task_row, id)); });
}

namespace {

// The stored texts of the task `id` handed to `take`; false without its row.
db::Result<bool> read_task_texts(
    db::Connection& conn, std::string_view id,
    const std::function<void(std::string_view data, std::optional<std::string_view> detail)>& take) {
  bool found = false;
  std::optional<db::DbError> unreadable;
  auto ran = conn.for_each(
      kSelectTaskTexts,
      [&](const db::Row& row) {
        auto data = row.get<std::string_view>(0);
        auto detail = row.get<std::optional<std::string_view>>(1);
        if (!data || !detail) {
          unreadable = std::move(!data ? data.error() : detail.error());
          return false;
        }
        found = true;
        take(*data, *detail);
        return false;
      },
      id);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (unreadable) return std::unexpected(std::move(*unreadable));
  return found;
}

}  // namespace

Result<bool> with_stored_task_texts(
    const Reader& reader, std::string_view id,
    const std::function<void(std::string_view data, std::optional<std::string_view> detail)>& take) {
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) -> Result<bool> {
    auto found = read_task_texts(conn, id, take);
    if (!found) return std::unexpected(Error::from_db(std::move(found.error())));
    return *found;
  });
}

namespace {

// Runs `read` in one read transaction of `conn` (or in the one already open on it).
Result<void> in_read_transaction(db::Connection& conn, const std::function<db::Result<void>()>& read) {
  const bool own = !conn.in_transaction();
  if (own) {
    if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(Error::from_db(std::move(begun.error())));
  }
  auto done = read();
  std::optional<db::DbError> failed;
  if (!done) failed = std::move(done.error());
  if (own) {
    auto ended = conn.exec(failed ? "ROLLBACK" : "COMMIT");
    if (!ended && !failed) failed = std::move(ended.error());
  }
  if (failed) return std::unexpected(Error::from_db(std::move(*failed)));
  return {};
}

}  // namespace

Result<void> each_stored_task_texts_between(
    const Reader& reader, std::string_view first, std::string_view last,
    const std::function<void(std::string_view id, std::string_view data, std::optional<std::string_view> detail)>&
        take) {
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) -> Result<void> {
    return in_read_transaction(conn, [&]() -> db::Result<void> {
      auto data = conn.cached(kSelectDataBetween);
      if (!data) return std::unexpected(std::move(data.error()));
      auto details = conn.cached(kSelectDetailBetween);
      if (!details) return std::unexpected(std::move(details.error()));
      for (db::Statement* st : {&*data, &*details}) {
        if (auto bound = st->bind_all(first, last); !bound) return std::unexpected(std::move(bound.error()));
      }
      // The detail rows run one step behind or level with the data rows: both walks go up by id.
      auto detail_ready = details->step();
      if (!detail_ready) return std::unexpected(std::move(detail_ready.error()));
      while (true) {
        auto more = data->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        const db::Row row = data->row();
        auto id = row.get<std::string_view>(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto text = row.get<std::string_view>(1);
        if (!text) return std::unexpected(std::move(text.error()));
        std::optional<std::string_view> detail;
        while (*detail_ready) {
          const db::Row detail_row = details->row();
          auto detail_id = detail_row.get<std::string_view>(0);
          if (!detail_id) return std::unexpected(std::move(detail_id.error()));
          if (*detail_id >= *id) {
            if (*detail_id == *id) {
              auto json = detail_row.get<std::optional<std::string_view>>(1);
              if (!json) return std::unexpected(std::move(json.error()));
              detail = *json;
            }
            break;
          }
          detail_ready = details->step();
          if (!detail_ready) return std::unexpected(std::move(detail_ready.error()));
        }
        take(*id, *text, detail);
      }
      return {};
    });
  });
}

Result<void> each_stored_task_texts(
    const Reader& reader, const std::vector<std::string_view>& ids,
    const std::function<void(std::size_t i, std::string_view data, std::optional<std::string_view> detail)>& take) {
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) -> Result<void> {
    // Inside a transaction already open on this connection the reads share it.
    return in_read_transaction(conn, [&]() -> db::Result<void> {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        auto found = read_task_texts(
            conn, ids[i], [&](std::string_view data, std::optional<std::string_view> detail) { take(i, data, detail); });
        if (!found) return std::unexpected(std::move(found.error()));
      }
      return {};
    });
  });
}

}  // namespace q7::sync::store
