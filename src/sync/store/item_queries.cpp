// The read the offline creation of workspace items needs: the largest order value among the live
// siblings of a new item.
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

namespace q7::sync::store {

namespace {

constexpr std::string_view kMaxOrder =
    "SELECT max(CAST(json_extract(data,'$.order') AS INTEGER)) FROM entities "
    "WHERE entity_type=?1 AND parent_id=?2 AND deleted=0";
constexpr std::string_view kMaxSortOrder =
    "SELECT max(CAST(json_extract(data,'$.sortOrder') AS INTEGER)) FROM entities "
    "WHERE entity_type=?1 AND parent_id=?2 AND deleted=0";
constexpr std::string_view kMaxOrderIndex =
    "SELECT max(CAST(json_extract(data,'$.orderIndex') AS INTEGER)) FROM entities "
    "WHERE entity_type=?1 AND parent_id=?2 AND deleted=0";

// A task's siblings' largest "sortOrder" through the task side table (task_index.h), where it is kept
// as the query above computes it: one index range instead of every sibling's JSON.
// A sibling whose data is not JSON at all makes the query above fail; the second column finds one.
// Each is a query of its own so the largest value is read from the end of the index range (a bare
// max() of one table), and the test for unreadable data looks only at the few rows of the partial
// index ("+deleted" keeps the planner off the siblings' index, which would read every sibling's row).
constexpr std::string_view kMaxTaskSortOrder =
    "SELECT (SELECT max(sort_order) FROM task_index WHERE parent_id=?1 AND deleted=0), "
    "EXISTS(SELECT 1 FROM task_index WHERE parent_id=?1 AND data_valid=0 AND +deleted=0)";

struct IndexedMax {
  std::optional<std::int64_t> max;
  bool unreadable = false;
};

kernel::db::Result<IndexedMax> indexed_max(const kernel::db::Row& row) {
  auto max = row.get<std::optional<std::int64_t>>(0);
  if (!max) return std::unexpected(std::move(max.error()));
  auto unreadable = row.get<std::int64_t>(1);
  if (!unreadable) return std::unexpected(std::move(unreadable.error()));
  return IndexedMax{*max, *unreadable != 0};
}

std::string_view max_sql(OrderField field) {
  switch (field) {
    case OrderField::SortOrder:
      return kMaxSortOrder;
    case OrderField::OrderIndex:
      return kMaxOrderIndex;
    case OrderField::Order:
      break;
  }
  return kMaxOrder;
}

}  // namespace

Result<std::optional<std::int64_t>> QueryReads::max_sibling_order(std::string_view entity_type,
                                                                  std::string_view parent_id, OrderField field) const {
  return read_op([&](kernel::db::Connection& conn) {
    if (entity_type == "PROJECTTASK" && field == OrderField::SortOrder) {
      // A file from before the side table (opened read-only) reads every sibling, and so does a
      // sibling that cannot be read, for the query's own error.
      auto found = conn.query_row(kMaxTaskSortOrder, indexed_max, parent_id);
      if (found && !found->unreadable) return Result<std::optional<std::int64_t>>(found->max);
    }
    return detail::one<std::optional<std::int64_t>>(conn, max_sql(field), entity_type, parent_id);
  });
}

}  // namespace q7::sync::store
