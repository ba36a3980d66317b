/*
 * Hands the request line to the shared route tables and returns their row unchanged; the read
 * lookup also passes the task-key predicate, which the write lookup has no use for.
 */
#include "sync/api/routes.h"

#include "sync/items/readers.h"

namespace q7::sync::api {

std::optional<ReadMatch> match_read(std::string_view method, const kernel::Target& target) {
  return kernel::node_paths::offline_read_row(method, target, &items::is_task_key);
}

std::optional<WriteMatch> match_write(std::string_view method, const kernel::Target& target) {
  return kernel::node_paths::offline_write_row(method, target);
}

bool is_read_answer(WriteRoute route) {
  return route == WriteRoute::Search || route == WriteRoute::DashboardStatistics || route == WriteRoute::TaskList;
}

}  // namespace q7::sync::api
