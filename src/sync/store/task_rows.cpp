// The reads of the offline task list: the tasks with their cached details in one pass, and the cached
// answers of a dictionary for all parents at once.
#include "kernel/json.h"
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/store.h"

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;
using detail::lift_optional;

db::Result<TaskRow> task_row(const db::Row& row) {
  auto entity = entity_from_row(row);
  if (!entity) return std::unexpected(std::move(entity.error()));
  TaskRow out{std::move(*entity), std::nullopt};
  auto text = row.get<std::optional<std::string_view>>("task_detail");
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) {
    if (auto parsed = kernel::json::parse(**text)) out.detail = std::move(*parsed);
  }
  return out;
}

namespace {

// `list`'s rows and order for PROJECTTASK, each joined with its detail row.
constexpr std::string_view kSelectTaskRows = Q7_SYNC_TASK_ROWS_SELECT "AND e.deleted=0 ORDER BY e.name_lc";
constexpr std::string_view kSelectDetailTexts = "SELECT json FROM details WHERE entity_type=?1";

}  // namespace

Result<std::vector<TaskRow>> QueryReads::task_rows() const {
  return read_op([&](db::Connection& conn) { return lift(conn.query_all(kSelectTaskRows, task_row)); });
}

Result<std::vector<std::string>> CacheReads::detail_texts(std::string_view entity_type) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(
        kSelectDetailTexts, [](const db::Row& row) { return row.get<std::string>(0); }, entity_type));
  });
}

}  // namespace q7::sync::store
