// The task objects of the offline task list: a listed task with its depth and sub-task count, and in
// tree mode its sub-tasks nested under it.
#include "sync/items/parent_types.h"
#include "sync/items/task_records.h"
#include "sync/items/task_view.h"
#include "sync/store/task_index.h"

#include <algorithm>

namespace q7::sync::items::tasks {
namespace {

// A chain of sub-tasks is counted no deeper than this.
constexpr std::int64_t kMaxDepth = 64;

std::int64_t task_depth(const ListCtx& ctx, std::size_t pos) {
  std::int64_t count = 0;
  std::size_t current = pos;
  while (ctx.tasks[current].parent_type == "PROJECTTASK" && count < kMaxDepth) {
    ++count;
    const auto& parent = ctx.tasks[current].entity.parent_id;
    if (!parent) break;
    auto it = ctx.index.find(*parent);
    if (it == ctx.index.end()) break;
    current = it->second;
  }
  return count;
}

std::vector<std::size_t> shown_children(const ListCtx& ctx, std::size_t pos) {
  std::vector<std::size_t> out;
  for (std::size_t child : ctx.children_of(pos)) {
    if (!ctx.excluded.contains(ctx.tasks[child].entity.id)) out.push_back(child);
  }
  return out;
}

Json object_of(const ListCtx& ctx, std::size_t pos, std::int64_t depth, std::int64_t count) {
  const T& t = ctx.tasks[pos];
  Json object;
  if (t.indexed) {
    // The task object lays every task field of the data over the detail, so the detail as stored
    // gives the same object as the merged view would.
    auto row = store::stored_task_row(*ctx.store, t.entity.id);
    if (!row && !ctx.failure) ctx.failure = std::move(row.error());
    std::optional<Json> detail;
    Json data = Json::object();
    if (row && *row) {
      if ((*row)->detail && (*row)->detail->is_object()) detail = std::move((*row)->detail);
      data = std::move((*row)->entity.data);
    }
    object = task_object(std::move(detail), t.entity.id, data, depth, count);
  } else {
    object = task_object(t.has_detail ? std::optional<Json>(t.view) : std::nullopt, t.entity.id, t.entity.data,
                         depth, count);
  }
  ensure_parent_type(object, t.parent_type);
  return object;
}

// `path` holds the tasks above this one, so a parent chain that runs in a circle ends instead of
// nesting without end.
Json attach(const ListCtx& ctx, std::size_t pos, std::int64_t depth, std::int64_t level,
            std::vector<std::size_t>& path) {
  auto children = shown_children(ctx, pos);
  std::stable_sort(children.begin(), children.end(),
                   [&](std::size_t a, std::size_t b) { return default_before(ctx.tasks[a], ctx.tasks[b]); });
  Json object = object_of(ctx, pos, depth, static_cast<std::int64_t>(children.size()));
  if (ctx.tree_depth >= level) {
    Json nested = Json::array();
    path.push_back(pos);
    const auto shown = static_cast<std::size_t>(std::min<std::int64_t>(
        ctx.tree_size, static_cast<std::int64_t>(children.size())));
    for (std::size_t i = 0; i < shown; ++i) {
      if (std::find(path.begin(), path.end(), children[i]) != path.end()) continue;
      nested.push_back(attach(ctx, children[i], depth + 1, level + 1, path));
    }
    path.pop_back();
    object["subTasks"] = std::move(nested);
  }
  return object;
}

}  // namespace

Json task_item(const ListCtx& ctx, std::size_t pos) {
  if (ctx.tree) {
    std::vector<std::size_t> path;
    return attach(ctx, pos, task_depth(ctx, pos), 1, path);
  }
  return object_of(ctx, pos, task_depth(ctx, pos), static_cast<std::int64_t>(shown_children(ctx, pos).size()));
}

}  // namespace q7::sync::items::tasks
