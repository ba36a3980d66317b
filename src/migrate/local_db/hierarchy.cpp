/*
 * Follows parent links through a map from id to node, one lookup per step, and derives workspaces,
 * depths and parent types from them. A walk ends at a missing node, at a node without parent or at
 * its limit, which is what stops loops. The child counts need no walk: they come straight from the
 * task rows.
 */
#include "migrate/local_db/hierarchy.h"

#include "migrate/local_db/constants.h"
#include "sync/store/parent_types.h"

namespace q7::migrate::local_db {

namespace {

const Node* lookup(const NodeMap& nodes, std::string_view id) {
  const auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

constexpr std::string_view kWorkspace = "WORKSPACE";
constexpr std::string_view kTask = "PROJECTTASK";

}  // namespace

std::optional<std::int64_t> type_code(std::string_view name) {
  return q7::sync::store::parent_type_num(name);
}

std::optional<std::string_view> type_name(std::int64_t code) {
  return q7::sync::store::parent_type_name(code);
}

std::optional<std::string> workspace_of(const NodeMap& nodes, std::string_view id) {
  std::string current(id);
  for (int examined = 1;; ++examined) {
    const Node* node = lookup(nodes, current);
    if (!node) return std::nullopt;
    if (node->kind == kWorkspace) return current;
    // A shortcut past the parent links. A root that is missing or is no workspace is ignored and
    // the walk goes on.
    if (node->root) {
      const Node* root = lookup(nodes, *node->root);
      if (root && root->kind == kWorkspace) return *node->root;
    }
    if (!node->parent || examined >= kWalkLimit) return std::nullopt;
    current = *node->parent;
  }
}

int depth_of(const NodeMap& nodes, std::string_view id) {
  int depth = 0;
  std::string_view current = id;
  while (true) {
    const Node* node = lookup(nodes, current);
    // Tested before the limit, so a chain of exactly kWalkLimit links still gets its true depth. A
    // link to a missing node counts: an entity whose only parent is absent has depth 1.
    if (!node || !node->parent) return depth;
    if (depth == kWalkLimit) return kDepthTooDeep;
    ++depth;
    current = *node->parent;
  }
}

std::optional<std::int64_t> parent_type_code(const NodeMap& nodes, const Row& row,
                                             const std::optional<std::string>& parent) {
  if (auto code = integer(row, {"parent_type", "parentType"})) return code;
  if (auto name = text(row, {"parent_type", "parentType"})) {
    // An unknown name does not end the search; the parent's node is asked next.
    if (auto code = type_code(*name)) return code;
  }
  if (parent) {
    if (const Node* node = lookup(nodes, *parent)) return type_code(node->kind);
  }
  return std::nullopt;
}

int task_depth(const NodeMap& nodes, std::string_view id) {
  int depth = 0;
  std::string_view current = id;
  while (true) {
    const Node* node = lookup(nodes, current);
    if (!node || !node->parent) return depth;
    const Node* parent = lookup(nodes, *node->parent);
    // Only an unbroken run of tasks counts: a task under a task under a project has depth 1.
    if (!parent || parent->kind != kTask) return depth;
    if (depth > kTaskDepthLimit) return depth;
    ++depth;
    current = *node->parent;
  }
}

void add_child_task(ChildCounts& counts, std::string_view type, const Row& row) {
  if (type != kTask) return;
  // A parent's first task creates its entry at zero before the increment. Deleted tasks are
  // counted, and the parent need not exist.
  if (auto parent = text(row, {"parent_id", "parentId"})) ++counts[std::move(*parent)];
}

ChildCounts child_task_counts(const MainRows& main) {
  ChildCounts counts;
  for (const auto& [type, row] : main) add_child_task(counts, type, row);
  return counts;
}

bool not_form(const Node* node) {
  return !(node && node->kind == "FORM");
}

}  // namespace q7::migrate::local_db
