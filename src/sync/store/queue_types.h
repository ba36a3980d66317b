// The values that cross the operation queue: a local change handed to a queue write and its answer,
// and the two records of queue processing, the counts of unsent operations and one settled operation
// of a batch. Kept apart from the queue's functions (queue.h) so that the store's class can name them.
#pragma once
#include "sync/store/records.h"

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace q7::sync::store
