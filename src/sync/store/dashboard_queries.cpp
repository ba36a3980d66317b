#include "sync/store/dashboard_queries.h"

#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;

namespace {

// `list`'s rows and order, narrowed in SQL so the rows of other projects are never read into memory.
// The CASE keeps a row whose data is not JSON from failing the whole query; json_type keeps a number
// or an object whose JSON text happens to equal the id from matching.
constexpr std::string_view kSelectProjectEntities =
    "SELECT * FROM entities WHERE entity_type=?1 AND deleted=0 "
    "AND CASE WHEN json_valid(data) AND json_type(data,'$.projectId')='text' "
    "THEN json_extract(data,'$.projectId') END = ?2 "
    "ORDER BY name_lc, id";
// The same for tasks through the task side table's index of "projectId" (task_index.h): only the
// project's own rows are read. The side table's project is the condition above, computed by the
// triggers in the same transaction as the row, so it is not parsed out of each row again.
#define Q7_PROJECT_TASKS(columns)                                                                  \
  "SELECT " columns " FROM task_index t CROSS JOIN entities e ON e.entity_type='PROJECTTASK' AND e.id=t.id " \
  "WHERE t.project_id=?1 AND t.deleted=0 AND e.deleted=0 ORDER BY e.name_lc, e.id"
constexpr std::string_view kSelectProjectTasks = Q7_PROJECT_TASKS("e.*");
#undef Q7_PROJECT_TASKS
// The dashboard's members of the same rows, in the same order, from the side table's covering index
// alone (task_index.cpp).
constexpr std::string_view kSelectProjectTaskStats =
    "SELECT stats FROM task_index WHERE project_id=?1 AND deleted=0 ORDER BY name_lc, id";
constexpr std::string_view kSelectProjectData =
    "SELECT data FROM entities WHERE entity_type=?1 AND deleted=0 "
    "AND CASE WHEN json_valid(data) AND json_type(data,'$.projectId')='text' "
    "THEN json_extract(data,'$.projectId') END = ?2 "
    "ORDER BY name_lc, id";

db::Result<std::string> data_text(const db::Row& row) {
  return row.get<std::string>(0);
}

}  // namespace

Result<std::vector<Entity>> project_entities(const Reader& reader, std::string_view entity_type,
                                             std::string_view project_id) {
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) {
    // A file from before the side table (opened read-only) is read in full.
    if (entity_type == "PROJECTTASK") {
      if (auto found = conn.query_all(kSelectProjectTasks, entity_from_row, project_id)) return lift(std::move(found));
    }
    return lift(conn.query_all(kSelectProjectEntities, entity_from_row, entity_type, project_id));
  });
}

Result<std::vector<std::string>> project_task_data(const Reader& reader, std::string_view project_id) {
  return detail::ReaderAccess::read(reader, [&](db::Connection& conn) {
    // A file from before the side table's columns (opened read-only) reads the data texts.
    if (auto found = conn.query_all(kSelectProjectTaskStats, data_text, project_id)) return lift(std::move(found));
    return lift(conn.query_all(kSelectProjectData, data_text, "PROJECTTASK", project_id));
  });
}

}  // namespace q7::sync::store
