// The task objects of the offline task list: a listed task with its depth and sub-task count, and in
// tree mode its sub-tasks nested under it.
#include "sync/items/parent_types.h"
#include "sync/items/task_records.h"
#include "sync/items/task_text.h"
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

std::int64_t shown_count(const ListCtx& ctx, std::size_t pos) {
  std::int64_t n = 0;
  for (std::size_t child : ctx.children_of(pos)) {
    if (!ctx.excluded.contains(ctx.tasks[child].entity.id)) ++n;
  }
  return n;
}

std::vector<std::size_t> shown_children(const ListCtx& ctx, std::size_t pos) {
  std::vector<std::size_t> out;
  for (std::size_t child : ctx.children_of(pos)) {
    if (!ctx.excluded.contains(ctx.tasks[child].entity.id)) out.push_back(child);
  }
  return out;
}

// The object of a listed task appended to `out`, its "subTasks" written as `sub_tasks`. A task from
// the side table is written from its stored texts; when the writer declines them (or the task came
// from the full rows) the document is built as `task_object` builds it.
void write_object(const ListCtx& ctx, std::size_t pos, std::int64_t depth, std::int64_t count,
                  std::string_view sub_tasks, std::string& out) {
  const T& t = ctx.tasks[pos];
  Json object;
  if (t.indexed) {
    const TaskObjectParts parts{t.entity.id, depth, count,
                                t.parent_type ? std::optional<std::string_view>(*t.parent_type) : std::nullopt,
                                sub_tasks};
    bool written = false;
    auto found = store::with_stored_task_texts(
        *ctx.store, t.entity.id, [&](std::string_view data, std::optional<std::string_view> detail) {
          written = write_task_object(out, data, detail, parts);
        });
    if (!found && !ctx.failure) ctx.failure = std::move(found.error());
    if (written) return;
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
  write_task_document(out, object, sub_tasks);
}

// `path` holds the tasks above this one, so a parent chain that runs in a circle ends instead of
// nesting without end.
void attach(const ListCtx& ctx, std::size_t pos, std::int64_t depth, std::int64_t level,
            std::vector<std::size_t>& path, std::string& out) {
  auto children = shown_children(ctx, pos);
  std::stable_sort(children.begin(), children.end(),
                   [&](std::size_t a, std::size_t b) { return default_before(ctx.tasks[a], ctx.tasks[b]); });
  const auto count = static_cast<std::int64_t>(children.size());
  if (ctx.tree_depth < level) {
    write_object(ctx, pos, depth, count, "null", out);
    return;
  }
  std::string nested = "[";
  path.push_back(pos);
  const auto shown = static_cast<std::size_t>(std::min<std::int64_t>(ctx.tree_size, count));
  for (std::size_t i = 0; i < shown; ++i) {
    if (std::find(path.begin(), path.end(), children[i]) != path.end()) continue;
    if (nested.size() > 1) nested.push_back(',');
    attach(ctx, children[i], depth + 1, level + 1, path, nested);
  }
  path.pop_back();
  nested.push_back(']');
  write_object(ctx, pos, depth, count, nested, out);
}

}  // namespace

// The size of a piece of the text written ahead.
constexpr std::size_t kAheadPiece = std::size_t{1} << 20;
// What a task object not written ahead is guessed to take.
constexpr std::size_t kItemGuess = 1024;

void write_ahead(const ListCtx& ctx, const std::vector<std::size_t>& positions) {
  if (ctx.tree || positions.empty()) return;
  std::vector<std::string_view> ids;
  std::vector<std::size_t> at;
  std::vector<bool> wanted(ctx.tasks.size(), false);
  for (std::size_t pos : positions) {
    if (wanted[pos] || !ctx.tasks[pos].indexed) continue;
    wanted[pos] = true;
    ids.push_back(ctx.tasks[pos].entity.id);
    at.push_back(pos);
  }
  ctx.ahead.assign(ctx.tasks.size(), {});
  auto ran = store::each_stored_task_texts(
      *ctx.store, ids, [&](std::size_t i, std::string_view data, std::optional<std::string_view> detail) {
        const std::size_t pos = at[i];
        const T& t = ctx.tasks[pos];
        const TaskObjectParts parts{t.entity.id, task_depth(ctx, pos), shown_count(ctx, pos),
                                    t.parent_type ? std::optional<std::string_view>(*t.parent_type) : std::nullopt,
                                    "null"};
        // The object takes about its rows' texts and the members the list adds.
        const std::size_t room = data.size() + (detail ? detail->size() : 0) + 1024;
        if (ctx.ahead_text.empty() || ctx.ahead_text.back().capacity() - ctx.ahead_text.back().size() < room) {
          ctx.ahead_text.emplace_back().reserve(std::max(kAheadPiece, room));
        }
        std::string& piece = ctx.ahead_text.back();
        const std::size_t begin = piece.size();
        if (write_task_object(piece, data, detail, parts)) ctx.ahead[pos] = {ctx.ahead_text.size() - 1, begin, piece.size()};
      });
  // The tasks not written ahead (all of them when the reads failed) are written one by one.
  if (!ran) ctx.ahead.clear();
}

std::size_t item_size(const ListCtx& ctx, std::size_t pos) {
  if (pos < ctx.ahead.size() && ctx.ahead[pos].end > ctx.ahead[pos].begin) return ctx.ahead[pos].end - ctx.ahead[pos].begin;
  return kItemGuess;
}

void write_task_item(const ListCtx& ctx, std::size_t pos, std::string& out) {
  if (!ctx.tree && pos < ctx.ahead.size() && ctx.ahead[pos].end > ctx.ahead[pos].begin) {
    const auto& span = ctx.ahead[pos];
    out.append(ctx.ahead_text[span.piece], span.begin, span.end - span.begin);
    return;
  }
  if (ctx.tree) {
    std::vector<std::size_t> path;
    attach(ctx, pos, task_depth(ctx, pos), 1, path, out);
    return;
  }
  write_object(ctx, pos, task_depth(ctx, pos), shown_count(ctx, pos), "null", out);
}

}  // namespace q7::sync::items::tasks
