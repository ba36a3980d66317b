// What the push pass and the offline copies need of the store beyond the queue processing: claimed
// operations handed back when a step fails, the node's content recorded without touching a local
// edit, the node's file of a conflict, and the clean-up of done rows on an account without a node.
//
// The `_tx` operations run inside the caller's transaction (`Store::with_tx`); the others take the
// store and run a transaction of their own.
#pragma once
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace q7::sync::store {

// Operations still in flight among `seqs` go back to pending (due at once); settled ones stay.
Result<void> release_inflight(Store& store, std::span<const std::int64_t> seqs);

// The node's content of an attachment: inserted, or replacing a row that is not a local edit.
Result<void> put_node_content(Store& store, std::string_view attachment_id,
                              std::optional<std::string_view> version_key, std::string_view blob,
                              std::int64_t size);

// The node's file of a conflict, once downloaded.
Result<void> set_conflict_server_blob(Store& store, std::int64_t conflict_id, std::string_view blob);

// Done operations queued before `before_ms`; on an account without a node no push pass ever prunes
// them, so its queue writes do. Returns the rows deleted.
Result<std::int64_t> prune_done_before_tx(Tx& tx, std::int64_t before_ms);

}  // namespace q7::sync::store
