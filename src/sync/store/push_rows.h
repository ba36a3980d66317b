// What the push pass and the offline copies need of the store beyond the queue processing: a batch
// of operations claimed, and its answers settled, each in one transaction; claimed operations handed
// back when a step fails, the node's content recorded without touching a local
// edit, the node's file of a conflict, and the clean-up of done rows on an account without a node.
//
// The `_tx` operations run inside the caller's transaction (`Store::with_tx`); the others take the
// store and run a transaction of their own.
#pragma once
#include "sync/store/conflicts.h"
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace q7::sync::store {

// --- A batch in one transaction ------------------------------------------------------------------
// A durable commit costs far more than the rows of a batch: the push pass claims a batch with one
// commit and settles the node's answers to it with one more.

// Pending -> inflight (attempts + 1) for each of `seqs` that is still pending, all in one transaction;
// the rows as they were before, in the order of `seqs`. Operations no longer pending are left out.
Result<std::vector<Op>> claim_many(Store& store, std::span<const std::int64_t> seqs);

// Back to pending, due at `next_try_at`, with the error's text; `new_op_id` first gives the operation
// a new random op id (the next send is a new request to the node).
struct RetryOp {
  std::int64_t seq = 0;
  std::string last_error;
  std::int64_t next_try_at = 0;
  bool new_op_id = false;
};

// Failed for good, with the error's text.
struct FailedOp {
  std::int64_t seq = 0;
  std::string last_error;
};

// Parked in conflict, as `Store::record_conflict` does.
struct ConflictOp {
  Op op;
  std::optional<std::int64_t> server_version;
  std::optional<std::string> server_blob;
  ConflictKind kind = ConflictKind::BothEdited;
};

// How the answer to one sent operation settles it.
using Settlement = std::variant<DoneOp, RetryOp, FailedOp, ConflictOp>;

// Writes the settlements in one transaction, in list order, as `mark_done_sent`, `mark_retry` (after
// `rekey_op`), `mark_failed` and `record_conflict` would one by one; the ids adopted by a run of done
// operations are rewritten in stored JSON once for the run. The first failure rolls back the list.
Result<void> settle_many(Store& store, std::span<const Settlement> settlements);

// `Store::record_conflict` inside the caller's transaction.
Result<std::int64_t> record_conflict_tx(Tx& tx, const Store& store, const Op& op,
                                        std::optional<std::int64_t> server_version,
                                        const std::optional<Json>& server_data,
                                        std::optional<std::string_view> server_blob, ConflictKind kind);

// --- Single rows -------------------------------------------------------------------------------------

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
