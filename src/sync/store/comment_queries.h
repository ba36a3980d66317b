// Store reads behind comments written here and behind node answers amended with what is not sent yet:
// the comments whose creation the node has not accepted, one level of a comment thread, whether an
// item or a comment exists only here so far, and the unsent operations of one entity. Each is one
// indexed query; the locking ones take the main connection themselves, the `_tx` ones run inside the
// caller's transaction.
#pragma once
#include "sync/store/store.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// Live COMMENT rows that have a CREATE operation not done, in the order their creations were queued.
Result<std::vector<Entity>> pending_comment_rows(Store& store);

// Live COMMENT rows whose parent column is one of `parent_ids`, ordered by lower-case name (then by
// row, so equal names keep the order they were stored in).
Result<std::vector<Entity>> comment_replies(Store& store, std::span<const std::string> parent_ids);

// A CREATE of the id (any type) is pending or on its way: the node does not know the item yet.
Result<bool> creation_unsettled(Store& store, std::string_view entity_id);

// The comment's CREATE is pending and was never tried: the node has never seen the comment.
Result<bool> comment_never_sent_tx(Tx& tx, std::string_view comment_id);

// Operations of the entity id (any type) that still have to reach the node (pending, inflight,
// conflict, failed), in queue order.
Result<std::vector<Op>> unsent_ops_of(Store& store, std::string_view entity_id);

}  // namespace q7::sync::store
