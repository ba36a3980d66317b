// The write side of the operation queue. A local change of one entity is recorded in one transaction
// as two things that must never disagree: the change of the entity's row and an operation that will
// carry it to the node. Before a new operation is added the change is folded into an unsent,
// never-tried operation of the same entity whenever both can travel as one (repeated edits, an edit
// of an unsent creation, a replaced content, a repeated recorded write); a deletion of an entity the
// node never saw removes every local trace of it instead, children created under it included. A
// serverless account records the change with an operation that is already done.
//
// Everything runs inside a transaction the caller holds and commits nothing; `Store::enqueue` is the
// form with a transaction of its own, and the reading and settling of queued operations are `Store`
// members (store.h). Also here: the small helpers the settling of operations, the conflict steps and
// the node's wire share (`is_delete_method`, `parent_of`, `draft_pair`, `squash`).
#pragma once
#include "sync/store/queue_types.h"
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q7::sync::store {

// Records `change` inside the caller's transaction.
Result<Enqueued> enqueue_tx(Tx& tx, const Store& store, Change change);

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

// After a comment's creation was settled: queues the update that carries its mentions, under an op id
// derived from the creation's, so settling twice queues it once.
Result<void> comment_mentions_op_tx(Tx& tx, const Store& store, const Op& op, std::string_view node_id);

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
