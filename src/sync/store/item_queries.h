// Store reads the offline creation of workspace items needs beyond the store's own class: the largest
// order value among the live siblings of a new item. Each locks the connection it needs itself.
#pragma once
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace q7::sync::store {

// The order fields new items are appended by: "order" (pages), "sortOrder" (tasks), "orderIndex"
// (tags). Only these names ever reach the SQL text.
enum class OrderField : std::uint8_t { Order, SortOrder, OrderIndex };

// The largest value of the field, as SQLite's CAST to INTEGER reads it, among the live entities of the
// type under the parent that hold it; none when no sibling holds it.
Result<std::optional<std::int64_t>> max_sibling_order(Store& store, std::string_view entity_type,
                                                      std::string_view parent_id, OrderField field);

}  // namespace q7::sync::store
