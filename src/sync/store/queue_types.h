// The values that cross the operation queue: a local change handed to a queue write and its answer,
// and the records of queue processing: the counts of unsent operations and how each operation of a
// batch is settled. Kept apart from the queue's functions (queue.h) so that the store's class can name them.
#pragma once
#include "sync/store/conflicts.h"
#include "sync/store/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace q7::sync::store {

// One local change of one entity, consumed by the queue write that records it.
struct Change {
  Operation operation = Operation::Update;
  std::string entity_type;
  // A local id until the node's id is adopted.
  std::string entity_id;
  // CREATE: the whole entity; UPDATE: a patch of top-level members; DELETE: sent with the deletion;
  // CONTENT: an object that may hold "size"; HTTP: {"method", "path", "body", "before"?, "beforeUnknown"?}.
  std::optional<Json> data;
  std::optional<std::int64_t> base_version;
  // SHA-256 hex of a stored blob; required for CONTENT.
  std::optional<std::string> blob;
  std::optional<std::string> workspace_id;
  // Chosen by replays and imports; a new one is made when absent. A given op id is never folded.
  std::optional<std::string> op_id;
};

// What a queue write did.
struct Enqueued {
  enum class Kind : std::uint8_t {
    New,        // a new row (pending, or done on a serverless account)
    Merged,     // folded into the unsent operation `seq`
    Cancelled,  // a deletion met a creation the node never saw: every local trace is gone
    Duplicate,  // the op id was already queued; nothing was written
  };
  Kind kind = Kind::New;
  std::int64_t seq = 0;  // 0 for Cancelled
  std::string op_id;     // empty for Cancelled

  friend bool operator==(const Enqueued&, const Enqueued&) = default;
};


// Unsent operations by what they wait for.
struct OpCounts {
  std::int64_t pending = 0;  // pending or inflight
  std::int64_t conflicts = 0;
  std::int64_t failed = 0;
  friend bool operator==(const OpCounts&, const OpCounts&) = default;
};

// One element of a batch settled as done, in the order the node's answers are given.
struct DoneOp {
  std::optional<std::int64_t> version;   // the node's new version of the entity
  std::optional<std::string> server_id;  // the node's id of a created entity
  std::optional<Json> entity;            // the entity as the node returned it
  std::int64_t seq = 0;
  std::optional<Json> sent;  // the data that was actually sent
};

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

// Parked in conflict, as `Conflicts::record_conflict` does.
struct ConflictOp {
  Op op;
  std::optional<std::int64_t> server_version;
  std::optional<std::string> server_blob;
  ConflictKind kind = ConflictKind::BothEdited;
};

// How the answer to one sent operation settles it.
using Settlement = std::variant<DoneOp, RetryOp, FailedOp, ConflictOp>;

}  // namespace q7::sync::store
