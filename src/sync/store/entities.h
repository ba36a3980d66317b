// The entities family of the store: the local copy of the node's entities (`entities`), the id map,
// the per-workspace roles (`perms`), the entities taken over from the earlier product, the edits the
// offline answers make to a row, and whole entities made on this computer as the node would make them
// (new_entities.cpp). The node's pages are brought in through apply.h, and local ids replaced by the
// node's through id_rewrite.h.
//
// `reader.entities()` reads on the reader's connection; `store.entities()` also writes: its locking
// operations on the main connection, its `_tx` ones inside the caller's transaction.
//
// Which file holds which part:
//   entities.cpp      the reads and lists, the node's copies, workspace filling and the purges
//   roles.cpp         the roles, reads and writes, and `role_chain_tx`
//   entity_edits.cpp  the offline edits of a row
//   new_entities.cpp  the entities made on this computer
//   details.cpp       the entities taken over from the earlier product
//   purge_access.cpp  `purge_access_rows_tx`
//   queue_process.cpp `adopt_server_id_tx`, the adoption the settling of a creation runs
//   view.cpp          the constructor
#pragma once
#include "sync/store/records.h"
#include "sync/store/tx.h"
#include "sync/store/view.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// The role text the node gives an item's creator; it parses as the owner role.
inline constexpr std::string_view kOwnerRole = "mO";

// A stored file of a live direct child.
struct ChildBlob {
  std::string attachment_id;
  std::string blob;
  friend bool operator==(const ChildBlob&, const ChildBlob&) = default;
};

class EntityReads : public detail::View {
 public:
  explicit EntityReads(const Reader& reader) : View(reader) {}

  // By type and id (a "local-" id is resolved first); deleted rows are returned too.
  Result<std::optional<Entity>> entity(std::string_view entity_type, std::string_view id) const;
  // Live entities of a type, in one workspace or across all, ordered by name.
  Result<std::vector<Entity>> list(std::string_view entity_type,
                                   std::optional<std::string_view> workspace_id) const;
  // Live entities of a type under one parent (none: the top level), ordered by name.
  Result<std::vector<Entity>> children(std::string_view entity_type,
                                       std::optional<std::string_view> parent_id) const;
  // Live children of any type but access rows and comments; attachments only when asked.
  Result<std::vector<Entity>> children_any(std::string_view parent_id, bool include_attachments) const;
  // Deleted entities whose parent is live or absent: directly in the container, or anywhere in it
  // when the container is a workspace.
  Result<std::vector<Entity>> trash_tops(std::string_view container_id, std::string_view container_type) const;
  // Stored files of the live direct children of a parent.
  Result<std::vector<ChildBlob>> child_blobs(std::string_view parent_id) const;
  // Some entity of any type has the id (deleted ones too).
  Result<bool> entity_stored(std::string_view id) const;
  // The workspace an entity belongs to: itself when a WORKSPACE, else the first workspace id found
  // walking up its parents (a row that is not a ROLE wins among types sharing an id); none when the
  // walk ends without one.
  Result<std::optional<std::string>> workspace_of(std::string_view entity_id) const;
  // The node's id for a "local-" id that the node has replaced; every other id unchanged.
  Result<std::string> resolve_id(std::string_view id) const;
  // The live (not deleted) entity with this id, of any type; none when there is none.
  Result<std::optional<Entity>> live_any(std::string_view id) const;
  // The entity type of the first row with the id, none when there is none.
  Result<std::optional<std::string>> entity_type_of(std::string_view id) const;
  // The node's last copy of the entity as its server data; none without one (or without a row).
  Result<std::optional<Json>> server_copy(std::string_view entity_type, std::string_view id) const;

  // --- Roles ------------------------------------------------------------------------------------
  Result<std::optional<std::string>> role(std::string_view workspace_id) const;
  Result<std::vector<std::string>> scoped_role_ids() const;
  // The role found by walking up from an entity (or workspace) id, else the fallback workspace's.
  Result<std::optional<std::string>> role_for(std::string_view id,
                                              std::optional<std::string_view> fallback_ws) const;
};

class Entities : public EntityReads {
 public:
  explicit Entities(const Store& store);

  Result<std::optional<Entity>> entity_tx(Tx& tx, std::string_view entity_type, std::string_view id) const;
  // The live entity with this id, of any type.
  Result<std::optional<Entity>> live_any_tx(Tx& tx, std::string_view id) const;
  // Writes the node's copy (also as `server_data`) unless the stored version is newer; clears
  // `local_dirty` when it writes.
  Result<void> put_remote_entity_tx(Tx& tx, const Entity& entity) const;
  Result<void> put_remote_entity_tx(Tx& tx, const EntityText& entity) const;
  // The same for a run of the node's copies, written in order as if one by one, in one statement per
  // `kRemoteRowsPerStatement`. SQLite hands the search's full-text index a savepoint at every write
  // statement of a transaction, and the index writes out what it holds at each: row by row, every
  // row became a segment of its own that later merges read and wrote again.
  static constexpr std::size_t kRemoteRowsPerStatement = 64;
  Result<void> put_remote_entities_tx(Tx& tx, std::span<const EntityText> entities) const;
  // Shallow merge of `patch` into the node's last known copy; nothing when there is none.
  Result<void> merge_server_data(std::string_view entity_type, std::string_view id, const Json& patch) const;
  // Fills missing workspace ids from the parent chain; returns the rows changed.
  Result<std::int64_t> fill_workspaces_tx(Tx& tx) const;
  // Deletes the root and its descendants that hold no local edits, with their caches.
  Result<std::int64_t> purge_subtree_tx(Tx& tx, std::string_view root_id) const;
  // Deletes a workspace's entities that hold no local edits, with their caches.
  Result<std::int64_t> purge_workspace_tx(Tx& tx, std::string_view workspace_id) const;
  // Replaces a created entity's local id by the node's id everywhere it is referenced.
  Result<void> adopt_server_id_tx(Tx& tx, std::string_view entity_type, std::string_view local_id,
                                  std::string_view server_id) const;

  // --- Offline edits of a row --------------------------------------------------------------------
  // Copies every member of `body` but "id", "text", "mentions" and "collabSource" into the row's
  // data, keeps "title" and "name" in step and refreshes the lower-case name; the local-changes flag,
  // the version and the queue are untouched. Nothing when the row is not stored.
  Result<void> merge_edit_tx(Tx& tx, std::string_view entity_type, std::string_view id, const Json& body) const;
  // The same members of `members` merged in a transaction of its own, without the title and name
  // kept in step (a comment's edit as the node keeps it). NotFound when the entity is not stored.
  Result<void> apply_comment_edit(std::string_view entity_type, std::string_view id, const Json& members) const;
  // Marks the row of exactly this type deleted and locally changed.
  Result<void> soft_delete_tx(Tx& tx, std::string_view entity_type, std::string_view id) const;
  // Clears the row's deleted flag, sets its update time and drops "deletedAt" from JSON data.
  Result<void> restore_row_tx(Tx& tx, std::string_view entity_type, std::string_view id, std::int64_t now) const;

  // --- Entities made on this computer ---------------------------------------------------------------
  // Written as if the node had sent them (nothing queued) unless said otherwise, so they can be
  // ensured at every start: what exists is reused, only the names are refreshed.
  // Queues the owner ROLE and PERMISSION of a new item for the account's user (meta "user_id"), both
  // hanging under the item, and records the owner role of the item in `perms`. Without a user id
  // (absent or blank) nothing is done.
  Result<void> owner_role_tx(Tx& tx, std::string_view item_id, std::optional<std::string_view> workspace_id,
                             std::int64_t at_ms) const;
  // The id of the live FOLDER named `name` (compared lower-cased) under `parent_id`, made anew when
  // there is none. `iso_now` stamps a new folder.
  Result<std::string> ensure_folder_tx(Tx& tx, std::string_view workspace_id, std::string_view parent_id,
                                       std::string_view name, std::string_view iso_now) const;
  // The serverless workspace with its system folders and owner role; returns the "_system.myDisk"
  // folder's id. Only the workspace's name is refreshed.
  Result<std::string> ensure_local_workspace_tx(Tx& tx, std::string_view workspace_id, std::string_view name) const;
  // The serverless account's local user, with its name (and email when given) refreshed.
  Result<void> ensure_local_user_tx(Tx& tx, std::string_view user_id, std::string_view name,
                                    std::optional<std::string_view> email) const;

  // --- Roles ------------------------------------------------------------------------------------
  Result<void> set_role_tx(Tx& tx, std::string_view workspace_id, std::string_view role) const;
  Result<void> drop_role_tx(Tx& tx, std::string_view workspace_id) const;

  // --- Entities taken over from the earlier product ---------------------------------------------
  // Takes over an entity from the earlier product, remembered until a full snapshot confirms it;
  // false (nothing written) when any entity already has the id.
  Result<bool> put_legacy_temp_tx(Tx& tx, const Entity& entity) const;
  Result<bool> put_legacy_temp_tx(Tx& tx, const EntityText& entity) const;
  // After a full snapshot: deletes the taken-over entities nothing has written since (keeping
  // ancestors of local work), with their details and node contents; empties the list. Returns the
  // entity rows deleted.
  Result<std::int64_t> drop_legacy_temp_tx(Tx& tx) const;
  // Some entity, of any type, has the id.
  Result<bool> entity_exists_tx(Tx& tx, std::string_view id) const;
  // The version of an entity taken over earlier with this id and not written since (the inner value
  // may be none); none when there is no such entity.
  Result<std::optional<std::optional<std::int64_t>>> legacy_temp_version_tx(Tx& tx, std::string_view id) const;
};

// Walks up the parent chain from `id` to the nearest `perms` row (at most 64 steps), else the
// fallback workspace's row.
Result<std::optional<std::string>> role_chain_tx(Tx& tx, std::string_view id,
                                                 std::optional<std::string_view> fallback_ws);

// The local access rows (roles and permissions) created under an entity the node never saw: the
// untried CREATE operations of local ROLE and PERMISSION rows under `parent_id`, those rows when
// nothing of theirs is left to send, and the `perms` row keyed by `parent_id`. The first failing
// statement's error is returned.
Result<void> purge_access_rows_tx(Tx& tx, std::string_view parent_id);

}  // namespace q7::sync::store
