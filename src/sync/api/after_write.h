// After-write follow-up. When the node accepted a window's write of an
// entity, the local copies (the window's served answer, the cached detail, the entity's node copy and data)
// take the change at once, before the change feed brings the node's version; an entity with a detail page on
// the node is then read again in the background and stored unless something changed locally in between.
#pragma once
#include "kernel/contracts.h"
#include "kernel/json.h"
#include "kernel/node_paths.h"
#include "kernel/task.h"
#include "sync/node/http_remote.h"
#include "sync/store/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::after_write {

// What the background re-read needs.
struct AfterWrite {
  std::optional<std::int64_t> version;  // the local entity's version when it was found
  std::string id;
  std::optional<std::string> snapshot;  // SHA-256 of the cached detail's text after the update
  std::string entity_type;              // "PROJECTTASK", "PAGE" or "FORM"
  friend bool operator==(const AfterWrite&, const AfterWrite&) = default;
};

// The entity a window's write changes and the detail path of an entity: tables of node paths, kept
// with the program's others.
using kernel::node_paths::detail_path;
using kernel::node_paths::op_target_from_path;
using WriteTarget = kernel::node_paths::WriteTarget;
// The members of a JSON object; none for anything else.
std::optional<kernel::json::Json> body_object(std::string_view bytes);

// Updates the local copies after an accepted write; returns what the re-read needs, or none. Never
// fails: every store failure is skipped.
std::optional<AfterWrite> after_online_write(store::Store& store, const kernel::RequestCtx& ctx,
                                             std::string_view method, const kernel::Target& request,
                                             std::string_view request_body, std::string_view answer_body);

// The background re-read of the detail: stored (in dump()'s bytes, never built as a document) only when
// the cached text is still the snapshot and nothing of the entity is unsent.
kernel::Task<void> reread(std::shared_ptr<store::Store> store, std::shared_ptr<node::HttpRemote> remote,
                          AfterWrite after);

}  // namespace q7::sync::after_write
