// The read queries of the store that serve the interface's offline answers across tables: the task
// list with its cached details, the local search, and the narrower reads of browsing, comments,
// offline edits, new items and task keys. The dashboard's and the task index's reads stand beside it
// (dashboard_queries.h, task_index.h).
//
// `reader.queries()` reads on the reader's connection.
//
// Which file holds which part:
//   task_rows.cpp         the task list
//   name_search.cpp       the local search
//   browse_queries.cpp    browsing
//   comment_queries.cpp   comments and unsent work
//   edit_queries.cpp      offline edits
//   item_queries.cpp      new items
//   task_key_queries.cpp  task keys
#pragma once
#include "sync/store/records.h"
#include "sync/store/type_id.h"
#include "sync/store/view.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::store {

// A live task with the node's full answer cached for it (none when absent or not JSON).
struct TaskRow {
  Entity entity;
  std::optional<Json> detail;
};

// One favorite of the interface: its own id and the item it marks.
struct FavoriteRow {
  std::string favorite_id;
  std::string item_id;
  friend bool operator==(const FavoriteRow&, const FavoriteRow&) = default;
};

// The order fields new items are appended by: "order" (pages), "sortOrder" (tasks), "orderIndex"
// (tags). Only these names ever reach the SQL text.
enum class OrderField : std::uint8_t { Order, SortOrder, OrderIndex };

class QueryReads : public detail::View {
 public:
  explicit QueryReads(const Reader& reader) : View(reader) {}

  // --- Task list --------------------------------------------------------------------------------
  // Every live PROJECTTASK in `list`'s order, each with its cached detail, from one query.
  Result<std::vector<TaskRow>> task_rows() const;

  // --- Local search -----------------------------------------------------------------------------
  // Live entities whose lower-case name contains the query (trimmed, lower-cased): exact names first,
  // then names that begin with it, then shorter names; only `types` when not empty; at most `limit`.
  Result<std::vector<Entity>> search(std::string_view query, const std::vector<std::string>& types,
                                     std::int64_t limit) const;
  // The search route's candidates for its key word (lower case): live entities whose lower-case name
  // or lower-cased "key" contains it, system folders left out, newest change first, at most 500.
  Result<std::vector<TypeId>> search_candidates(std::string_view key) const;

  // --- Browsing ---------------------------------------------------------------------------------
  // The distinct entity types of the live children of an item, access rows, comments and attachments
  // left out.
  Result<std::vector<std::string>> child_types(std::string_view parent_id) const;
  // The "userId" of the first live owner role ("roleType" "mO") under the item, as text; none without
  // one (or when it is null).
  Result<std::optional<std::string>> owner_user_id(std::string_view item_id) const;
  // The live favorites of a workspace (by their workspace column or their data's "workspaceId") that
  // their data does not mark deleted, oldest change first. Rows without an item id, or whose item id
  // is not text, are left out.
  Result<std::vector<FavoriteRow>> favorite_rows(std::string_view workspace_id) const;
  // The data of the live ROLE entities whose data names the item as "workspaceItemId", in row order;
  // data that is not JSON is left out.
  Result<std::vector<Json>> role_records(std::string_view item_id) const;
  // Ids of the deleted entities of a type under a parent.
  Result<std::vector<std::string>> deleted_child_ids(std::string_view entity_type, std::string_view parent_id) const;
  // The live items of a workspace that its hierarchy shows (pages, projects, sprints, milestones,
  // tasks, forms, folders, flows and assistant chats), read whole in one query; rows that cannot be
  // read are left out.
  Result<std::vector<Entity>> hierarchy_items(std::string_view workspace_id) const;

  // --- Comments and unsent work -----------------------------------------------------------------
  // Live COMMENT rows that have a CREATE operation not done, in the order their creations were queued.
  Result<std::vector<Entity>> pending_comment_rows() const;
  // Live COMMENT rows whose parent column is one of `parent_ids`, ordered by lower-case name (then by
  // row, so equal names keep the order they were stored in).
  Result<std::vector<Entity>> comment_replies(std::span<const std::string> parent_ids) const;
  // A CREATE of the id (any type) is pending or on its way: the node does not know the item yet.
  Result<bool> creation_unsettled(std::string_view entity_id) const;
  // Operations of the entity id (any type) that still have to reach the node (pending, inflight,
  // conflict, failed), in queue order, read as `op_row_lean` reads them.
  Result<std::vector<Op>> unsent_ops_of(std::string_view entity_id) const;
  // The queue holds a creation of the entity that is pending and was never tried.
  Result<bool> created_offline(std::string_view entity_type, std::string_view id) const;

  // --- Offline edits ----------------------------------------------------------------------------
  // The entity type of a row with this id that is marked deleted; none when there is none.
  Result<std::optional<std::string>> trashed_type(std::string_view id) const;
  // The first live favorite whose id, or whose "workspaceItemId", is `id`.
  Result<std::optional<std::string>> favorite_for(std::string_view id) const;
  // A live favorite of the workspace (by row or by data) that points at the item and is not marked
  // deleted in its data.
  Result<std::optional<std::string>> favorite_in_workspace(std::string_view workspace_id,
                                                           std::string_view item_id) const;

  // --- New items --------------------------------------------------------------------------------
  // The largest value of the field, as SQLite's CAST to INTEGER reads it, among the live entities of
  // the type under the parent that hold it; none when no sibling holds it.
  Result<std::optional<std::int64_t>> max_sibling_order(std::string_view entity_type, std::string_view parent_id,
                                                        OrderField field) const;

  // --- Task keys ("ABC-12") ---------------------------------------------------------------------
  // A task's key is its entity data's "key" when that is a string, else the "key" string of its
  // cached detail; each read is one query over the store, never one read per task.
  // Every "key" string of a PROJECTTASK's entity data or cached detail (deleted tasks too) that begins
  // with `prefix`, byte for byte; in no particular order, repeats kept.
  Result<std::vector<std::string>> task_keys_with_prefix(std::string_view prefix) const;
  // The first live PROJECTTASK (in `EntityReads::list`'s order: by lower-case name), of the workspace
  // when one is given, whose key equals `key` with ASCII letters compared without case; none without
  // one.
  Result<std::optional<Entity>> task_with_key(std::string_view key, std::optional<std::string_view> workspace_id) const;
};

}  // namespace q7::sync::store
