// The tasks' side tables, kept by triggers in the same transaction as every write of an entity or a
// cached detail, whoever makes it (an applied snapshot or feed, an offline edit, an id rewrite, a
// purge, a salvage copy, even a tool writing the file directly):
//  - `task_index`: one row per PROJECTTASK entity with its parent, its deleted flag, its data's
//    "projectId" and "sortOrder" (indexed for the dashboard and for a new task's order), whether its
//    data is JSON at all, and `fields`, the
//    members the offline task list filters, sorts and groups on (the cached detail with the entity
//    data's non-null task fields over it), as one small JSON object, so a list reads a few hundred
//    bytes per task instead of parsing each task's data and detail; and the task's lower-cased name
//    and `stats`, the members of its data the dashboard counts, covered by an index in the dashboard's
//    order;
//  - `task_keys`: every "key" string of a task's entity data (kind 0) and of its cached detail
//    (kind 1), indexed byte for byte and without ASCII case, so the next task number and the task a
//    key opens are found through an index.
// The triggers use SQLite's own JSON functions only, which copy each value's text as stored; nothing
// about them needs this program, so every connection to the file keeps them true.
#pragma once
#include "sync/store/store.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// The schema step that creates the side tables and their triggers and fills them from the rows
// already stored (an upgraded file).
std::string_view task_index_schema();
// The later step that gives each cached detail its `task_members` (see task_detail_members), which the
// side tables read in place of a task's detail when present.
std::string_view task_members_schema();
// The `task_members` of a task's detail text: the members the side tables read, as one small JSON
// object ("null" for a detail that is no object), read without building the rest of the text; none
// when the text is not JSON (the side tables then read the detail itself).
std::optional<std::string> task_detail_members(std::string_view detail);

// The later step that adds the dashboard's columns and index to `task_index` (see task_index.cpp).
std::string_view task_stats_schema();

// The later step that adds `task_texts` and `task_index_listed` (an index holding what the list reads
// of every live task). `task_texts`: beside each PROJECTTASK, the text of its task list object with the
// members the list computes left as holes (or NULL when the list's writer declines the rows), so a
// list of thousands of tasks copies each object instead of merging its data and detail. Only this
// program can write the text, so the table is kept in two halves: triggers of the file (SQL alone,
// true for every connection) delete a task's row before any write of its data or detail, and the
// program's own write connection writes the row again after it (temporary triggers calling the text
// writer). A row is therefore absent or true; a reader treats an absent row as unknown.
std::string_view task_texts_schema();

// The text writer of `task_texts` (the task list's; set once, before any store opens): the stored
// text of a task's object from its id, data and detail (none without a detail row), none when it
// declines.
using TaskTextWriter = std::optional<std::string> (*)(std::string_view id, std::string_view data,
                                                      std::optional<std::string_view> detail);
void set_task_text_writer(TaskTextWriter writer);

// On the store's write connection, after its schema steps, in their transaction: the text writer as
// an SQL function and the row of every task that lacks one (a file brought forward, a row a writer
// without the writer dropped). Nothing when no writer was set.
Result<void> fill_task_texts(kernel::db::Connection& conn);
// After that transaction: the temporary triggers that write the rows again after each write.
Result<void> keep_task_texts(kernel::db::Connection& conn);

// The stored texts of `task_texts` whose id lies in [first, last] (byte order), in ascending id order,
// handed to `take(id, text)` (none for a NULL text), borrowed for the call only.
Result<void> each_task_text_between(
    const Reader& reader, std::string_view first, std::string_view last,
    const std::function<void(std::string_view id, std::optional<std::string_view> text)>& take);

// A live task as the list reads it: id, parent and the `fields` object's text (empty for none), each
// borrowed from the row for the call only.
struct IndexedTaskView {
  std::string_view id;
  std::optional<std::string_view> parent_id;
  std::string_view fields;
};

// Hands every live PROJECTTASK's indexed row, in the table's storage order (no order a caller may rely
// on), to `take` while it answers true; nothing is copied. Fails on a file from before the side tables.
Result<void> each_indexed_task(const Reader& reader, const std::function<bool(const IndexedTaskView&)>& take);

// Hands every task key (kind 0 or 1 of `task_keys`) that begins with `prefix` byte for byte to `take`,
// borrowed for the call only; a file without the side table reads every task's data and detail.
Result<void> each_task_key_with_prefix(const Reader& reader, std::string_view prefix,
                                       const std::function<void(std::string_view)>& take);

// The stored texts of one PROJECTTASK by its stored id (no id map), deleted or not: its data and its
// cached detail's (none without a detail row), handed to `take` borrowed for the call only. False,
// without a call, when there is no such row.
Result<bool> with_stored_task_texts(
    const Reader& reader, std::string_view id,
    const std::function<void(std::string_view data, std::optional<std::string_view> detail)>& take);

// The same texts of each task of `ids` (stored ids, in that order; one without a row is skipped),
// handed to `take(i, data, detail)` with its place in `ids`, borrowed for the call only. All in one
// read transaction of one connection: a list that shows thousands of tasks takes the file's locks
// once, not once per task.
Result<void> each_stored_task_texts(
    const Reader& reader, const std::vector<std::string_view>& ids,
    const std::function<void(std::size_t i, std::string_view data, std::optional<std::string_view> detail)>& take);

// The same texts of every PROJECTTASK whose stored id lies in [first, last] (in byte order), deleted
// or not, handed to `take(id, data, detail)` in ascending id order, borrowed for the call only: the
// two tables walked side by side along their keys, for a list that shows a large share of the tasks
// (a lookup per task costs about twice as much). One read transaction of one connection.
Result<void> each_stored_task_texts_between(
    const Reader& reader, std::string_view first, std::string_view last,
    const std::function<void(std::string_view id, std::string_view data, std::optional<std::string_view> detail)>&
        take);

// One PROJECTTASK by its stored id (no id map), deleted or not, with its cached detail as the task
// list reads it; none without the row.
Result<std::optional<TaskRow>> stored_task_row(const Reader& reader, std::string_view id);

}  // namespace q7::sync::store
