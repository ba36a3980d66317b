#include "sync/store/item_queries.h"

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
constexpr std::string_view kMaxTaskSortOrder =
    "SELECT max(sort_order) FROM task_index WHERE parent_id=?1 AND deleted=0";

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

Result<std::optional<std::int64_t>> max_sibling_order(Store& store, std::string_view entity_type,
                                                      std::string_view parent_id, OrderField field) {
  return store.with_tx([&](Tx& tx) {
    if (entity_type == "PROJECTTASK" && field == OrderField::SortOrder) {
      // A file from before the side table (opened read-only) reads every sibling.
      auto found = detail::one<std::optional<std::int64_t>>(detail::conn(tx), kMaxTaskSortOrder, parent_id);
      if (found) return found;
    }
    return detail::one<std::optional<std::int64_t>>(detail::conn(tx), max_sql(field), entity_type, parent_id);
  });
}

}  // namespace q7::sync::store
