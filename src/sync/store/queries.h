// The read queries of the store that serve the interface's offline answers across tables: the task
// list with its cached details and the local search. The narrower read queries stand beside it, one
// header each: browse_queries.h, comment_queries.h, dashboard_queries.h, edit_queries.h,
// hook_queries.h, item_queries.h, task_index.h and task_key_queries.h.
//
// `reader.queries()` reads on the reader's connection.
#pragma once
#include "sync/store/records.h"
#include "sync/store/type_id.h"
#include "sync/store/view.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// A live task with the node's full answer cached for it (none when absent or not JSON).
struct TaskRow {
  Entity entity;
  std::optional<Json> detail;
};

class QueryReads : public detail::View {
 public:
  explicit QueryReads(const Reader& reader) : View(reader) {}

  // --- Task list --------------------------------------------------------------------------------
  // Every live PROJECTTASK in `list`'s order, each with its cached detail, from one query.
  Result<std::vector<TaskRow>> task_rows() const;

  // --- Local search -----------------------------------------------------------------------------
  // Live entities whose lower-case name contains the query (trimmed, lower-cased): exact names first,
  // then names that begin with it, then shorter names; only `types` when not empty; at most `limit`.
  Result<std::vector<Entity>> search(std::string_view query, const std::vector<std::string>& types,
                                     std::int64_t limit) const;
  // The search route's candidates for its key word (lower case): live entities whose lower-case name
  // or lower-cased "key" contains it, system folders left out, newest change first, at most 500.
  Result<std::vector<TypeId>> search_candidates(std::string_view key) const;
};

}  // namespace q7::sync::store
