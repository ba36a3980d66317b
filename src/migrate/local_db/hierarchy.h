// The earlier product's parent links rebuilt in memory, and the questions asked of them: the
// workspace of an entity, its depth, the type code of its parent, how deep a task sits under other
// tasks, and how many tasks name each parent. Legacy links may be broken or loop: every walk is
// bounded and ends with a stated result instead of hanging.
#pragma once
#include "migrate/local_db/row.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::migrate::local_db {

struct Node {
  std::optional<std::string> parent;
  std::optional<std::string> root;  // the row's "root_id"
  std::string kind;                 // WORKSPACE, FOLDER, PAGE, PROJECT, SPRINT, PROJECTTASK, FORM
  friend bool operator==(const Node&, const Node&) = default;
};
// Entity id to its node.
using NodeMap = NameMap<Node>;
// (entity type, row) of the main tables in reading order.
using MainRows = std::vector<std::pair<std::string, Row>>;
// Parent id to the number of tasks naming it.
using ChildCounts = NameMap<std::int64_t>;

// The code of a type name (trimmed, ASCII upper-cased, "TASK" read as "PROJECTTASK").
std::optional<std::int64_t> type_code(std::string_view name);
// The type name of a code; none for a code outside the table (14 among them).
std::optional<std::string_view> type_name(std::int64_t code);

// The workspace above `id`: itself, a root that is a workspace, or the first workspace up the
// parent links; at most kWalkLimit nodes examined.
std::optional<std::string> workspace_of(const NodeMap& nodes, std::string_view id);
// Links up to a node without parent (or missing); kDepthTooDeep past kWalkLimit links or in a loop.
int depth_of(const NodeMap& nodes, std::string_view id);
// The row's own parent type (a number or a name), else the type of the parent's node.
std::optional<std::int64_t> parent_type_code(const NodeMap& nodes, const Row& row,
                                             const std::optional<std::string>& parent);
// Consecutive task ancestors of a task, at most kTaskDepthLimit + 1.
int task_depth(const NodeMap& nodes, std::string_view id);
// Tasks per parent id (the id exactly as stored); other types are not counted.
ChildCounts child_task_counts(const MainRows& main);
// One main row of that type counted into `counts` by the same rule.
void add_child_task(ChildCounts& counts, std::string_view type, const Row& row);
// False only for a present node of kind FORM.
bool not_form(const Node* node);

}  // namespace q7::migrate::local_db
