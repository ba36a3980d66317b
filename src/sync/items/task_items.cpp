// The task objects of the offline task list: a listed task with its depth and sub-task count, and in
// tree mode its sub-tasks nested under it.
#include "kernel/platform.h"
#include "sync/items/parent_types.h"
#include "sync/items/task_records.h"
#include "sync/items/task_text.h"
#include "sync/items/task_view.h"
#include "sync/store/task_index.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace q7::sync::items::tasks {
namespace {

// A chain of sub-tasks is counted no deeper than this.
constexpr std::int64_t kMaxDepth = 64;

std::int64_t task_depth(const ListCtx& ctx, std::size_t pos) {
  std::int64_t count = 0;
  std::size_t current = pos;
  while (ctx.tasks[current].parent_type == "PROJECTTASK" && count < kMaxDepth) {
    ++count;
    if (current >= ctx.parent_at.size()) {
      const auto& parent = ctx.tasks[current].entity.parent_id;
      if (!parent) break;
      auto it = ctx.index.find(*parent);
      if (it == ctx.index.end()) break;
      current = it->second;
      continue;
    }
    if (ctx.parent_at[current] == ListCtx::kNoTask) break;
    current = ctx.parent_at[current];
  }
  return count;
}

std::int64_t shown_count(const ListCtx& ctx, std::size_t pos) {
  if (ctx.excluded.empty()) return static_cast<std::int64_t>(ctx.children_of(pos).size());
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

namespace {

// What a task object is guessed to take before any was written: each answer keeps the average length
// of its objects for the next one's room, so the answer is sized once instead of growing by copies.
std::atomic<std::size_t> g_object_length{1024};

// The room an answer of `n` objects and `frame_room` bytes of frame is given.
std::size_t answer_room(std::size_t n, std::size_t frame_room) {
  const std::size_t each = g_object_length.load(std::memory_order_relaxed);
  return frame_room + n * (each + each / 8 + 1);
}

// The one-by-one road: each object written alone, its rows read on their own.
void write_each(const ListCtx& ctx, const std::vector<std::size_t>& shown, const ListFrame& frame, std::string& out) {
  for (std::size_t k = 0; k < shown.size(); ++k) {
    frame(k, out);
    write_task_item(ctx, shown[k], out);
  }
  frame(shown.size(), out);
}

// A list that shows at least this many tasks, and a fair share of all, reads the texts of every task
// in id order (two walks side by side) instead of looking each shown task up.
constexpr std::size_t kWalkFrom = 32;
bool walk_worth(const ListCtx& ctx, std::size_t shown) {
  return shown >= kWalkFrom && shown * 4 >= ctx.tasks.size();
}

// The walk's road: each shown task's object written into a room of its own as its rows come by in id
// order, then the answer put together in shown order. The objects' stored texts are read first; the
// tasks without one are read from their data and detail (two walks side by side when many are left,
// else each alone when the answer is put together, as is an object no text or row could write).
// False, with `out` as it was, when the first reads failed and the second ones too.
bool write_walked(const ListCtx& ctx, const std::vector<std::size_t>& shown, const ListFrame& frame,
                  std::string& out) {
  const auto id_of = [&](std::size_t k) { return std::string_view(ctx.tasks[shown[k]].entity.id); };
  std::vector<std::size_t> by_id(shown.size());
  for (std::size_t k = 0; k < by_id.size(); ++k) by_id[k] = k;
  std::ranges::stable_sort(by_id, {}, id_of);
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool written = false;
  };
  std::vector<Span> spans(shown.size());
  std::string objects;
  objects.reserve(answer_room(shown.size(), 0));
  kernel::platform::prefer_huge_pages(objects.data(), objects.capacity());
  const auto parts_of = [&](std::size_t pos) {
    const T& t = ctx.tasks[pos];
    return TaskObjectParts{t.entity.id, task_depth(ctx, pos), shown_count(ctx, pos),
                           t.parent_type ? std::optional<std::string_view>(*t.parent_type) : std::nullopt, "null"};
  };
  // Hands each of `keys` (places in `shown`, in id order) whose id comes by to `write`, which writes its
  // object at the end of `objects` and tells whether it did; a task shown more than once is written once.
  const auto walker = [&](const std::vector<std::size_t>& keys, std::size_t& cursor, std::string_view id,
                          const auto& write) {
    while (cursor < keys.size() && id_of(keys[cursor]) < id) ++cursor;
    if (cursor == keys.size() || id_of(keys[cursor]) != id) return;
    const std::size_t begin = objects.size();
    const bool written = write(shown[keys[cursor]]);
    for (; cursor < keys.size() && id_of(keys[cursor]) == id; ++cursor) {
      spans[keys[cursor]] = Span{begin, objects.size(), written};
    }
  };
  std::size_t cursor = 0;
  const bool texts_read = store::each_task_text_between(
      *ctx.store, id_of(by_id.front()), id_of(by_id.back()),
      [&](std::string_view id, std::optional<std::string_view> text) {
        if (!text) return;
        walker(by_id, cursor, id, [&](std::size_t pos) { return write_task_from_template(objects, *text, parts_of(pos)); });
      }).has_value();
  if (!texts_read) {
    objects.clear();
    std::ranges::fill(spans, Span{});
  }
  std::vector<std::size_t> rest;
  for (std::size_t k : by_id) {
    if (!spans[k].written) rest.push_back(k);
  }
  if (!rest.empty() && walk_worth(ctx, rest.size())) {
    cursor = 0;
    auto ran = store::each_stored_task_texts_between(
        *ctx.store, id_of(rest.front()), id_of(rest.back()),
        [&](std::string_view id, std::string_view data, std::optional<std::string_view> detail) {
          walker(rest, cursor, id, [&](std::size_t pos) { return write_task_object(objects, data, detail, parts_of(pos)); });
        });
    if (!ran && !texts_read) return false;
  }
  std::size_t written = 0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    frame(k, out);
    if (const Span& span = spans[k]; span.written) {
      out.append(objects, span.begin, span.end - span.begin);
      written += span.end - span.begin;
      ++n;
    } else {
      write_task_item(ctx, shown[k], out);
    }
  }
  frame(shown.size(), out);
  if (n > 0) g_object_length.store(written / n, std::memory_order_relaxed);
  return true;
}

}  // namespace

void write_listed(const ListCtx& ctx, const std::vector<std::size_t>& shown, std::size_t frame_room,
                  const ListFrame& frame, std::string& out) {
  out.reserve(out.size() + answer_room(shown.size(), frame_room));
  kernel::platform::prefer_huge_pages(out.data(), out.capacity());
  const std::size_t mark = out.size();
  const bool stand_alone =
      !ctx.tree && !shown.empty() && std::ranges::all_of(shown, [&](std::size_t pos) { return ctx.tasks[pos].indexed; });
  if (!stand_alone) {
    write_each(ctx, shown, frame, out);
    return;
  }
  if (walk_worth(ctx, shown.size())) {
    if (!write_walked(ctx, shown, frame, out)) {
      // The reads failed: every object goes the one-by-one road (whose reads report the failure).
      out.resize(mark);
      write_each(ctx, shown, frame, out);
    }
    return;
  }
  std::vector<std::string_view> ids;
  ids.reserve(shown.size());
  for (std::size_t pos : shown) ids.push_back(ctx.tasks[pos].entity.id);
  // The places (in `shown`, and in `out` where its object belongs) of the objects this pass could
  // not write: a row not found or a text the writer declines. They are written one by one after it.
  struct Later {
    std::size_t k;
    std::size_t at;
  };
  std::vector<Later> later;
  std::size_t next = 0;  // the first of `shown` not yet framed
  std::size_t written = 0;  // bytes of the objects written here
  auto skip_to = [&](std::size_t k) {
    for (; next < k; ++next) {
      frame(next, out);
      later.push_back({next, out.size()});
    }
  };
  auto ran = store::each_stored_task_texts(
      *ctx.store, ids, [&](std::size_t k, std::string_view data, std::optional<std::string_view> detail) {
        skip_to(k);
        frame(k, out);
        next = k + 1;
        const std::size_t pos = shown[k];
        const T& t = ctx.tasks[pos];
        const TaskObjectParts parts{t.entity.id, task_depth(ctx, pos), shown_count(ctx, pos),
                                    t.parent_type ? std::optional<std::string_view>(*t.parent_type) : std::nullopt,
                                    "null"};
        const std::size_t before = out.size();
        if (write_task_object(out, data, detail, parts)) {
          written += out.size() - before;
        } else {
          later.push_back({k, out.size()});
        }
      });
  if (!ran) {
    // The reads failed: every object goes the one-by-one road (whose reads report the failure).
    out.resize(mark);
    write_each(ctx, shown, frame, out);
    return;
  }
  skip_to(shown.size());
  frame(shown.size(), out);
  if (const std::size_t n = shown.size() - later.size(); n > 0) {
    g_object_length.store(written / n, std::memory_order_relaxed);
  }
  if (later.empty()) return;
  // Rare: the answer is put together again with the objects written alone in their places.
  std::vector<std::string> alone(later.size());
  std::size_t extra = 0;
  for (std::size_t i = 0; i < later.size(); ++i) {
    write_task_item(ctx, shown[later[i].k], alone[i]);
    extra += alone[i].size();
  }
  std::string whole;
  whole.reserve(out.size() + extra);
  std::size_t from = 0;
  for (std::size_t i = 0; i < later.size(); ++i) {
    whole.append(out, from, later[i].at - from);
    whole += alone[i];
    from = later[i].at;
  }
  whole.append(out, from, std::string::npos);
  out = std::move(whole);
}

void write_task_item(const ListCtx& ctx, std::size_t pos, std::string& out) {
  if (ctx.tree) {
    std::vector<std::size_t> path;
    attach(ctx, pos, task_depth(ctx, pos), 1, path, out);
    return;
  }
  write_object(ctx, pos, task_depth(ctx, pos), shown_count(ctx, pos), "null", out);
}

}  // namespace q7::sync::items::tasks
