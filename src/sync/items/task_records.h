// Inside the offline task list: the task records of one request, their indexes, the sort and the
// grouping. Shared by the task_*.cpp files of the list only.
#pragma once
#include "kernel/json.h"
#include "sync/items/task_paging.h"
#include "sync/store/store.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace q7::sync::items::tasks {

using kernel::json::Json;

// The members of the task side table's `fields`, each with its fixed place in a task read from there.
inline constexpr std::array<std::string_view, 20> kIndexedMembers = {
    "title",     "key",       "sequence",  "status",    "priority",  "typeId",    "authorId",
    "performerIds", "performerId", "milestoneId", "tags", "dueDate", "startDate", "createdAt",
    "updatedAt", "actualResourceHours", "estimated", "order", "sortOrder", "parentType"};

// The members an indexed request reads of every task, in one block: `column[place]` is a member's
// column (-1: not read), and task `row`'s values are `values[row * width ...]`.
struct IndexedMembers {
  std::array<int, kIndexedMembers.size()> column{};
  std::size_t width = 0;
  std::vector<Json> values;
};

// One live task: its row, its fields (the cached detail with the row's non-null task fields over it),
// whether the detail was an object, and its parent type name.
struct T {
  store::Entity entity;
  Json view;
  bool has_detail = false;
  std::optional<std::string> parent_type;
  // The default order's first two keys, computed once.
  std::int64_t rank = 0;
  std::int64_t order = 0;
  // Read from the task side table: instead of `view`, row `row` of `members` holds the members the
  // request can read (creation and change times already resolved from the data), the bit of a
  // member's place in `kIndexedMembers` set in `present` when the task has it; `entity` holds only its
  // id and parent. No object is built per task. A listed task's object reads the full rows.
  bool indexed = false;
  std::uint32_t present = 0;
  std::size_t row = 0;
  const IndexedMembers* members = nullptr;
};

// The task's member `field` as its view holds it; none when absent.
const Json* field_of(const T& t, std::string_view field);

// The view's value as text: a string unchanged, a number as its JSON text; none otherwise.
std::optional<std::string> text(const T& t, std::string_view field);
// The view's array's strings, trimmed, blank ones dropped.
std::vector<std::string> list(const T& t, std::string_view field);
// "performerIds" when not empty, else "performerId" as a one-element list.
std::vector<std::string> performers(const T& t);
// The integer reading of a view value (null and absent: none).
std::optional<std::int64_t> int_of(const T& t, std::string_view field);
// A date field's value: the view's when it holds one that is not null, else the task's own data's.
// Creation and change times are no task fields laid over the detail, so a task made here or one
// whose detail has not arrived has them only in its data. None when neither holds one.
const Json* date_of(const T& t, std::string_view field);

// Why the local copy cannot give the list; the reply is `list_unsupported`.
struct Unsupported {
  std::string reason;
};

// One request's tasks and what the answer needs of it.
struct ListCtx {
  const store::Reader* store = nullptr;
  std::vector<T> tasks;
  std::unique_ptr<IndexedMembers> members;  // of indexed tasks
  std::unordered_map<std::string_view, std::size_t> index;                 // id -> position
  std::unordered_map<std::string_view, std::vector<std::size_t>> children;  // parent id -> sub-tasks
  // By position: the sub-tasks (none: null) and the position of the task the parent id names
  // (kNoTask: none), so a listed task's depth and count take no lookup by id.
  static constexpr std::size_t kNoTask = static_cast<std::size_t>(-1);
  std::vector<const std::vector<std::size_t>*> children_at;
  std::vector<std::size_t> parent_at;
  std::unordered_set<std::string> excluded;
  bool tree = false;
  std::int64_t tree_depth = 3;
  std::int64_t tree_size = 10;
  // The first failing read of a listed indexed task's rows; the answer is that error.
  mutable std::optional<Error> failure;

  const std::vector<std::size_t>& children_of(std::size_t pos) const;
};

// The default order (rank, then order, then id): whether a comes before b.
bool default_before(const T& a, const T& b);

// Whether the task side table can answer the request (see `load`).
bool indexed_enough(const Json& request);
// The request's tasks: every live task, its parent type and the indexes by id, parent and position.
// `indexed`: the side table may answer, with only the members the request can read; the full rows
// answer when it cannot be read. Errors: a failing read of the tasks or of a parent that is no task.
store::Result<ListCtx> load(const store::Reader& store, bool indexed, const Json& request);

// Orders the selection by the request's "sorting", stably; a key the copy cannot give refuses.
std::expected<void, Unsupported> sort_selection(const ListCtx& ctx, std::vector<std::size_t>& selection,
                                                const Json& request);

// Appends the text between the listed objects of an answer: `frame(k, out)` the text before the k-th
// (a separator, a group's end and the next one's start); `frame(n, out)` the text after the last.
// Called once for each k from 0 to n, in that order.
using ListFrame = std::function<void(std::size_t k, std::string& out)>;

// Appends an answer of the objects of the tasks at `shown`, in that order, with `frame` around them,
// into room taken once (`frame_room`: a guess at the frame's length). When each object stands alone
// (no tree mode) their rows are read in one pass of one read transaction and each object is written
// straight into `out`; any the pass cannot write are written one by one.
void write_listed(const ListCtx& ctx, const std::vector<std::size_t>& shown, std::size_t frame_room,
                  const ListFrame& frame, std::string& out);

// Appends the task object of a listed task (with its nested sub-tasks in tree mode) as JSON text.
void write_task_item(const ListCtx& ctx, std::size_t pos, std::string& out);

// The grouped answer's JSON text; an unknown grouping refuses; a failed read of the store is its error.
std::expected<std::string, std::variant<Error, Unsupported>> grouped(const ListCtx& ctx, const std::vector<std::size_t>& selection,
                                         const Json& request, const Paging& paging);

}  // namespace q7::sync::items::tasks
