// The offline task list: POST /v1/project/task/list/smart answered from the account's local copy in
// the node's shape. Every live task counts, local edits over the node's cached detail; the request
// narrows it (filters, empty-filters, a parent, a text query, excluded subtrees), may add sub-tasks
// (flat, or nested in tree mode), sorts it, and answers one page or groups of pages. A list the
// local copy cannot give faithfully (an unknown filter, sort field or grouping, a dictionary value the
// copy lacks) is refused with the unsupported-list reply instead of a wrong list.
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
