#include "sync/store/task_index.h"

#include "kernel/json.h"
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

namespace q7::sync::store {
namespace db = kernel::db;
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

constexpr std::string_view kSelectTaskRow = Q7_SYNC_TASK_ROWS_SELECT "AND e.id=?1";

constexpr std::string_view kSelectLiveIndexed =
    "SELECT id, parent_id, fields FROM task_index WHERE deleted=0 ORDER BY id";

db::Result<IndexedTask> indexed_row(const db::Row& row) {
  auto id = row.get<std::string>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto parent = row.get<std::optional<std::string>>(1);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto fields = row.get<std::optional<std::string>>(2);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return IndexedTask{std::move(*id), std::move(*parent), fields->value_or(std::string())};
}

}  // namespace

std::string_view task_index_schema() {
  return kTaskIndexSchema;
}

Result<std::vector<IndexedTask>> indexed_tasks(const Reader& reader) {
  return detail::ReaderAccess::read(reader,
                                    [&](db::Connection& conn) { return lift(conn.query_all(kSelectLiveIndexed, indexed_row)); });
}

}  // namespace q7::sync::store

namespace q7::sync::store {

Result<std::optional<TaskRow>> stored_task_row(const Reader& reader, std::string_view id) {
  return detail::ReaderAccess::read(
      reader, [&](db::Connection& conn) { return lift_optional(conn.query_row(kSelectTaskRow, task_row, id)); });
}

}  // namespace q7::sync::store
