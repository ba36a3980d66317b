// The offline task list: POST /v1/project/task/list/smart answered from the account's local copy in
// the node's shape. Every live task counts, local edits over the node's cached detail; the request
// narrows it (filters, empty-filters, a parent, a text query, excluded subtrees), may add sub-tasks
// (flat, or nested in tree mode), sorts it, and answers one page or groups of pages. A list the
// local copy cannot give faithfully (an unknown filter, sort field or grouping, a dictionary value the
// copy lacks) is refused with the unsupported-list reply instead of a wrong list.
//
// The answer is written as text, never built as one document; every writer below gives the bytes
// `json::dump` gives of the same value, so which one runs never shows in an answer:
// - a list of many tasks (task_items.cpp `walk_worth`), not in tree mode, all from the side table:
//   each object from its stored form with holes (`write_task_from_template`, task_text.h);
// - any other task of the side table (a short list, tree mode, a task without a stored form): from
//   its stored data and detail texts (`write_task_object`);
// - a task read from the full rows, or one whose texts that writer declines: its document
//   (`task_object`), written by `write_task_document`;
// - the answer's own strings (keys of groups, ids) by `json::append_string` (kernel/json_write.h),
//   its integers and dates by sync/items/json_write.h.
// The fuzz target readers_fuzz (tests/fuzz, `task_text_target`) holds them equal: the object written
// from the texts against the document's dump, the stored form filled against the object, and
// `append_string` against the library's string.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/store/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::items {

// A value list: a string split at "," with each piece trimmed and empty pieces dropped; an array's
// strings (trimmed, empty ones dropped) and numbers (their JSON text); anything else none.
std::vector<std::string> str_list(const kernel::json::Json& value);
// A position list: as `str_list`, but empty pieces kept, null an empty entry and any other element
// its JSON text.
std::vector<std::string> raw_list(const kernel::json::Json& value);

// The refusal of a list the local copy cannot give: 501 "LOCAL_LIST_UNSUPPORTED" on an account
// without a node, else (also when that cannot be read) 503 "OFFLINE_LIST_UNSUPPORTED"; the reason is
// part of the message. A response, not an error.
kernel::HttpResponse list_unsupported(const store::Reader& store, std::string_view reason);

// The task list for a request body (empty: an empty object). Errors: the body's JSON error or
// BadRequest, a bad date or number in a filter and an unknown "parentType" (BadRequest), and a
// failing read of the tasks.
store::Result<kernel::HttpResponse> task_list(const store::Reader& store, std::string_view body);

}  // namespace q7::sync::items
