// The queue family of the store: the operations that carry local changes to the node (`ops`).
//
// Its view reads and settles queued operations: `reader.queue()` reads on the reader's connection;
// `store.queue()` also writes, its locking operations on the main connection and its `_tx` ones inside
// the caller's transaction. The push pass claims and settles its batches through it too.
//
// The write side: a local change of one entity is recorded in one transaction as two things that must
// never disagree: the change of the entity's row and an operation that will carry it to the node.
// Before a new operation is added the change is folded into an unsent, never-tried operation of the
// same entity whenever both can travel as one (repeated edits, an edit of an unsent creation, a
// replaced content, a repeated recorded write); a deletion of an entity the node never saw removes
// every local trace of it instead, children created under it included. A serverless account records
// the change with an operation that is already done. `Queue::enqueue` runs in a transaction of its
// own; the free `_tx` functions below run inside one the caller holds and commit nothing. Also here:
// the small helpers the settling of operations, the conflict steps and the node's wire share
// (`is_delete_method`, `parent_of`, `draft_pair`, `squash`).
//
// Which file holds which part:
//   queue_process.cpp  the reads (`QueueReads`); claiming and settling one operation or a batch of the
//                      push pass, handing claimed ones back, retries, failures and pruning done rows;
//                      the adoption of the node's id that settling a creation runs
//                      (`Entities::adopt_server_id_tx`)
//   queue_write.cpp    `enqueue` and the writes inside the caller's transaction: folding, cancelling and
//                      taking back changes, a comment's mentions and its never-sent test, the device of
//                      an operation taken over from the earlier product
//   queue_helpers.cpp  `is_delete_method`, `parent_of`, `draft_pair`, `squash`
//   details.cpp        `unsent_base_version_tx`, beside the detail writes it guards
//   queue_types.h      the values that cross the queue (`Change`, `Enqueued`, `OpCounts`, `Settlement`)
//   view.cpp           the constructor
#pragma once
#include "sync/store/queue_types.h"
#include "sync/store/records.h"
#include "sync/store/tx.h"
#include "sync/store/view.h"

#include <cstdint>
#include <functional>
#include <vector>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace q7::sync::store {

class QueueReads : public detail::View {
 public:
  explicit QueueReads(const Reader& reader) : View(reader) {}

  Result<std::optional<Op>> op(std::int64_t seq) const;
  // Every operation that is not done, in queue order; with states given, only those states.
  Result<std::vector<Op>> ops(const std::vector<OpState>& states = {}) const;
  // Every operation that is not done, in queue order, read as `op_row_lean` reads them (what the
  // queue's view shows of each).
  Result<std::vector<Op>> listed_ops() const;
  // The members named in `wanted` of a recorded write's "before" (an object of them), the whole
  // value when it is not an object; none when the operation is gone or its "before" is missing or
  // null. The rest of the value is read through without being built.
  Result<std::optional<Json>> before_members(std::int64_t seq, std::span<const std::string> wanted) const;
  // An operation of the entity id (any type) is pending, inflight or in conflict.
  Result<bool> queued(std::string_view entity_id) const;
  // The same, failed operations included.
  Result<bool> has_unsent(std::string_view entity_id) const;
  Result<OpCounts> counts() const;
  // The earliest next try time of a pending operation.
  Result<std::optional<std::int64_t>> earliest_retry() const;
  // Pending operations that may go now: due, the oldest unsent of their entity, and not waiting for
  // an unsent creation of an entity they refer to; at most `limit`, in queue order.
  Result<std::vector<Op>> ready_ops(std::int64_t now, std::size_t limit) const;
  // The queued operation with this op id, none when there is none.
  Result<std::optional<Op>> op_by_op_id(std::string_view op_id) const;
};

class Queue : public QueueReads {
 public:
  explicit Queue(const Store& store);

  // --- Writes -----------------------------------------------------------------------------------
  // Records one local change of an entity together with its operation in one transaction: a new
  // pending operation, a fold into an unsent one, the cancellation of a creation the node never saw,
  // or a done row on a serverless account. Inside a transaction already held: enqueue_tx.
  Result<Enqueued> enqueue(Change change) const;
  // "SELECT * FROM ops WHERE op_id=?1" on a connection the caller holds; none without a row.
  static Result<std::optional<Op>> op_by_id_tx(Tx& tx, std::string_view op_id);

  // --- Processing -------------------------------------------------------------------------------
  // Pending -> inflight (attempts + 1); returns the row as it was before, none when not pending.
  Result<std::optional<Op>> claim(std::int64_t seq) const;
  Result<void> mark_done(std::int64_t seq, std::optional<std::string_view> server_id,
                         std::optional<std::int64_t> version, const std::optional<Json>& entity) const;
  Result<void> mark_done_sent(std::int64_t seq, std::optional<std::string_view> server_id,
                              std::optional<std::int64_t> version, const std::optional<Json>& entity,
                              const std::optional<Json>& sent) const;
  // All in one transaction, in list order; the first failure rolls back the whole list.
  Result<void> mark_done_many(const std::vector<DoneOp>& done) const;
  Result<void> mark_retry(std::int64_t seq, std::string_view last_error, std::int64_t next_try_at) const;
  Result<void> mark_failed(std::int64_t seq, std::string_view last_error) const;
  // Failed -> pending with a new op id; every failed operation without a seq. Returns rows changed.
  Result<std::int64_t> retry_failed(std::optional<std::int64_t> seq) const;
  // Deletes done operations queued more than `age_ms` ago; returns rows deleted.
  Result<std::int64_t> prune_done(std::int64_t age_ms) const;
  Result<void> save_transfer(std::int64_t seq, std::string_view state) const;
  // A new random op id for the operation.
  Result<void> rekey_op(std::int64_t seq) const;
  // Settles one operation as done inside the caller's transaction.
  Result<void> mark_done_tx(Tx& tx, std::int64_t seq, std::optional<std::string_view> server_id,
                            std::optional<std::int64_t> version, const std::optional<Json>& entity,
                            const std::optional<Json>& sent) const;
  // The smallest base version among the entity's unsent operations that carry a device and a base
  // version; none when there is no such operation.
  Result<std::optional<std::int64_t>> unsent_base_version_tx(Tx& tx, std::string_view entity_id) const;

  // --- The push pass: a batch in one transaction ------------------------------------------------
  // A durable commit costs far more than the rows of a batch: the push pass claims a batch with one
  // commit and settles the node's answers to it with one more.

  // Pending -> inflight (attempts + 1) for each of `seqs` that is still pending, all in one
  // transaction; the rows as they were before, in the order of `seqs`. Operations no longer pending
  // are left out.
  Result<std::vector<Op>> claim_many(std::span<const std::int64_t> seqs) const;
  // Writes the settlements in one transaction, in list order, as `mark_done_sent`, `mark_retry` (after
  // `rekey_op`), `mark_failed` and `Conflicts::record_conflict` would one by one; the ids adopted by a
  // run of done operations are rewritten in stored JSON once for the run. The first failure rolls
  // back the list.
  Result<void> settle_many(std::span<const Settlement> settlements) const;
  // `settle_many`, then, in the same transaction, the next batch claimed as `claim_many` claims it:
  // `pick` is handed what is ready then (`ready_ops` with `now` and `limit`) and names the operations
  // to claim, none to claim nothing. Both in one durable commit; the claimed rows as they were before.
  Result<std::vector<Op>> settle_then_claim(
      std::span<const Settlement> settlements, std::int64_t now, std::size_t limit,
      const std::function<std::vector<std::int64_t>(const std::vector<Op>& ready)>& pick) const;
  // Operations still in flight among `seqs` go back to pending (due at once); settled ones stay.
  Result<void> release_inflight(std::span<const std::int64_t> seqs) const;

  // --- Writes inside the caller's transaction ---------------------------------------------------
  // Records `change` inside the caller's transaction.
  Result<Enqueued> enqueue_tx(Tx& tx, Change change) const;
  // After a comment's creation was settled: queues the update that carries its mentions, under an op
  // id derived from the creation's, so settling twice queues it once.
  Result<void> comment_mentions_op_tx(Tx& tx, const Op& op, std::string_view node_id) const;
  // The comment's CREATE is pending and was never tried: the node has never seen the comment.
  Result<bool> comment_never_sent_tx(Tx& tx, std::string_view comment_id) const;
  // Marks an operation taken over from the earlier product with the device it was made on.
  Result<void> set_op_device_tx(Tx& tx, std::int64_t seq, std::string_view device) const;
};

// Some operation of the entity id (any type) is pending, inflight, in conflict or failed.
Result<bool> unsent_in_tx(Tx& tx, std::string_view entity_id);

// Folds `change` into the never-tried operation `candidate` of the same entity when both can travel
// as one, or cancels a creation the node never saw; none: queue a new operation.
Result<std::optional<Enqueued>> coalesce_tx(Tx& tx, const Op& candidate, const Change& change);

// A recorded write in conflict takes later edits of the same request (and stays in conflict).
Result<std::optional<Enqueued>> fold_into_conflict_op_tx(Tx& tx, const Change& change);

// A restore of an entity whose newest unsent operation is its never-tried deletion: that deletion is
// taken back instead of sending both, an edit folded into it becoming the edit it was. True when it was
// taken back; false when there is none, and the restore has to be queued.
Result<bool> take_back_untried_delete_tx(Tx& tx, std::string_view entity_type, std::string_view id);

// New data (and, when given, blob) of a queued operation; answers Merged.
Result<Enqueued> update_op_data_tx(Tx& tx, const Op& op, const std::optional<Json>& data,
                                std::optional<std::string_view> blob);

// Done operations queued before `before_ms`; on an account without a node no push pass ever prunes
// them, so its queue writes do. Returns the rows deleted.
Result<std::int64_t> prune_done_before_tx(Tx& tx, std::int64_t before_ms);

// --- Helpers --------------------------------------------------------------------------------------

// The data unchanged, or none when it is an object whose "method" is exactly "DELETE".
std::optional<Json> is_delete_method(std::optional<Json> data);

// The first of "parentId", "folderId", "projectId", "pageId" holding a string (as it is) or a number
// (its JSON text).
std::optional<std::string> parent_of(const Json& data);

// (draft content, plain draft) of a recorded write's body whose "draftContent" is a string; the plain
// draft is "draftPlain" when a string, else the draft content without tags.
std::optional<std::pair<std::string, std::string>> draft_pair(const Json& body);

// The text without any Unicode white-space character.
std::string squash(std::string_view text);

}  // namespace q7::sync::store
