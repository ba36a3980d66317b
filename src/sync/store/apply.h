// What the sync engine needs of the store while it brings the node's pages in: the unsent operations
// of one entity, the node's deletions and merged copies, the rebase of pending base versions, the
// workspace filling of the rows a page touched, the operations under a subtree that a lost role
// stops, the access-lost rows, and the meta keys of the snapshot and the change feed.
//
// The `_tx` operations run inside the caller's transaction (`Store::with_tx`); the others take the
// store and run a transaction of their own.
#pragma once
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// --- Entities of a page ---------------------------------------------------------------------------

// Operations of the entity in state pending, inflight, conflict or failed, in queue order, read as
// `op_row_lean` reads them.
Result<std::vector<Op>> unsent_ops_of_tx(Tx& tx, std::string_view entity_type, std::string_view id);
// Some operation of any entity is in one of those states.
Result<bool> any_unsent_op_tx(Tx& tx);

// The node deleted an entity nothing local waits on: its row and its node contents go. Returns the
// contents rows removed.
Result<std::int64_t> drop_remote_entity_tx(Tx& tx, std::string_view entity_type, std::string_view id);

// The node's copy with the unsent local edits merged on top.
struct MergedEntity {
  std::string entity_type;
  std::string id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> parent_id;  // none keeps the stored one
  std::optional<std::int64_t> version;
  Json data;         // merged
  Json server_data;  // the node's copy as it came
  bool deleted = false;
};
// Upsert keyed by (type, id), marked locally changed.
Result<void> put_merged_entity_tx(Tx& tx, const MergedEntity& entity);

// Pending operations of the entity whose base version is missing or below `version` move up to it.
Result<void> rebase_pending_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                               std::int64_t version);

// Fills the missing workspace ids of the rows `ids` names and of the rows below them that still
// miss theirs, walking down from each; rows elsewhere are not read. Returns the rows changed.
Result<std::int64_t> fill_workspaces_of_tx(Tx& tx, std::span<const std::string> ids);

// --- Lost access ----------------------------------------------------------------------------------

// An operation in state pending or failed on the root or below it (through parent ids).
struct SubtreeOp {
  std::int64_t seq = 0;
  std::string entity_type;
  std::string entity_id;
  std::string operation;  // as stored
  std::optional<std::string> blob;
};
Result<std::vector<SubtreeOp>> unsent_ops_under_tx(Tx& tx, std::string_view root_id);
// The stored parent id of an entity (first row with the id), none when unknown.
Result<std::optional<std::string>> parent_id_tx(Tx& tx, std::string_view entity_type, std::string_view id);
Result<void> delete_op_tx(Tx& tx, std::int64_t seq);
// State conflict with `last_error`.
Result<void> stop_op_tx(Tx& tx, std::int64_t seq, std::string_view last_error);
// The entity has an unresolved access_lost conflict.
Result<bool> access_lost_open_tx(Tx& tx, std::string_view entity_id);

struct AccessLostRow {
  std::int64_t op_seq = 0;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> local_data;
  std::optional<std::string> local_blob;
  std::optional<std::int64_t> server_version;
  std::optional<std::string> server_data;
};
Result<void> insert_access_lost_tx(Tx& tx, const AccessLostRow& row);
// The data text of an operation, none when NULL or no row.
Result<std::optional<std::string>> op_data_text_tx(Tx& tx, std::int64_t seq);
// (version, data, server_data) of the entity row.
struct EntityTexts {
  std::optional<std::int64_t> version;
  std::string data;
  std::optional<std::string> server_data;
};
Result<std::optional<EntityTexts>> entity_texts_tx(Tx& tx, std::string_view entity_type, std::string_view id);

// --- Meta keys of the pull ------------------------------------------------------------------------

Result<std::optional<std::string>> meta_tx(Tx& tx, std::string_view key);
Result<void> delete_meta_tx(Tx& tx, std::string_view key);
// "snapshot_offset", "snapshot_after" and "snapshot_baseline" in one statement.
Result<void> delete_snapshot_keys_tx(Tx& tx);
Result<void> delete_snapshot_keys(Store& store);
// Forgets the change-feed position, so the store counts as never filled.
Result<void> delete_cursor(Store& store);

}  // namespace q7::sync::store
