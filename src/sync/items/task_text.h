// The text of a listed task's object written straight from its stored rows: the cached detail's and
// the entity data's JSON texts are copied member by member, merged in key order with the members the
// list computes, without building a document per task. The bytes are the ones `json::dump` gives of
// `task_object` over the parsed rows (with `ensure_parent_type` after it); a stored text this writer
// cannot vouch for (spacing, escapes or numbers written otherwise, keys out of order, deep nesting,
// text that may not be JSON) makes it decline, and the caller builds that task's document instead.
#pragma once
#include "kernel/json.h"
// The writers of the object's integers and strings come with it.
#include "sync/items/json_write.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

struct TaskObjectParts {
  std::string_view id;
  std::int64_t depth = 0;
  std::int64_t count = 0;  // shown sub-tasks
  std::optional<std::string_view> parent_type;  // the parent type's name, as `ensure_parent_type` takes it
  std::string_view sub_tasks = "null";          // the "subTasks" member's JSON text
};

// Appends the object's text to `out` from the stored entity data and detail texts (`detail`: none
// without a detail row). False, with `out` as it was, when the writer declines.
bool write_task_object(std::string& out, std::string_view data, std::optional<std::string_view> detail,
                       const TaskObjectParts& parts);

// The stored form of the task's object (see `task_texts` in sync/store/task_index.h): its text as
// `write_task_object` writes it, with the members the list computes (depth, hasChildren, a parent
// type the rows leave to the parent's kind, subTasks, subTasksCount) left as holes. None when the
// writer declines the rows.
std::optional<std::string> task_object_template(std::string_view id, std::string_view data,
                                                std::optional<std::string_view> detail);

// Appends the object written from its stored form, the holes filled from `parts` (`parts.id` is the
// stored one's): the bytes `write_task_object` gives over the same rows. False, with `out` as it was,
// when `stored` is no stored form this writer reads.
bool write_task_from_template(std::string& out, std::string_view stored, const TaskObjectParts& parts);

// Appends `json::dump(object)` to `out`, the member "subTasks" of an object written as `sub_tasks`.
void write_task_document(std::string& out, const kernel::json::Json& object, std::string_view sub_tasks);

}  // namespace q7::sync::items
