// Node answers amended with what this computer has not sent yet. A task's, page's or form's detail is
// kept as the window's served answer (and as the cached detail when nothing of the entity is unsent)
// and shows the entity's own recorded edits; the first page of a comment thread and of a task's
// activity show the comments whose creation the node has not accepted, marked pending. Runs on every
// forwarded detail read: it asks the queue for this entity's operations only, and never turns a good
// answer into an error — store failures only narrow what is amended.
#pragma once
#include "kernel/json.h"
#include "kernel/node_paths.h"
#include "kernel/target.h"
#include "sync/disk/disk.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// The entity a detail read names: the table forwarding consults too (kernel/node_paths.h).
using DetailPath = kernel::node_paths::DetailPath;
using kernel::node_paths::detail_read;

// The answer's new body, or none to leave it as it is (also for a body that is not JSON). `window`
// keys the served answer recorded for a detail read.
std::optional<std::string> amend_read(disk::Disk& disk, std::optional<std::string_view> window,
                                      const kernel::Target& target, std::optional<std::string_view> body);

}  // namespace q7::sync::items
