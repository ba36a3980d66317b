// The two tables of offline routes: which interface reads and which writes the account's local data
// can answer. The rows themselves live with the program's other node paths (kernel/node_paths.h);
// here they get the items' own task-key rule. Matching reads nothing but the request line; the
// dispatchers (dispatch.h) run the handler of the row.
#pragma once
#include "kernel/node_paths.h"
#include "kernel/target.h"

#include <optional>
#include <string_view>

namespace q7::sync::api {

using ReadRoute = kernel::node_paths::ReadRoute;
using ReadMatch = kernel::node_paths::ReadMatch;
using WriteRoute = kernel::node_paths::WriteRoute;
using WriteMatch = kernel::node_paths::WriteMatch;

// The read row a GET request takes; none for any other method or a path no row holds.
std::optional<ReadMatch> match_read(std::string_view method, const kernel::Target& target);

// The write row a request takes, before the local-only test of (L) rows; none for a method other than
// POST, PUT, PATCH and DELETE or a path no row holds.
std::optional<WriteMatch> match_write(std::string_view method, const kernel::Target& target);

// The three POST rows that read rather than write: no engine wake, the read error reply.
bool is_read_answer(WriteRoute route);

}  // namespace q7::sync::api
