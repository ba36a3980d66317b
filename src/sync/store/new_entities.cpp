// Whole entities made on this computer, as the node would make them: the owner role and permission of
// a new item, the serverless account's local workspace with the system folders the interface expects,
// and its local user. The workspace, its folders and the user are written as if the node had sent
// them, so nothing is queued, and they can be ensured at every start: what exists is reused, only the
// names are refreshed.
#include "kernel/text.h"
#include "kernel/time.h"
#include "sync/store/queue.h"
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/store.h"

#include <array>
#include <span>

namespace q7::sync::store {
namespace {

using kernel::json::Json;

constexpr std::string_view kRole = "ROLE";
constexpr std::string_view kPermission = "PERMISSION";

constexpr std::string_view kAccountUser = "SELECT value FROM meta WHERE key='user_id'";
constexpr std::string_view kHangUnder = "UPDATE entities SET parent_id=?3 WHERE entity_type=?1 AND id=?2";

// The members the node gives both access rows of a new item.
Json access_row(std::string_view id, std::string_view item_id, std::string_view user_id, std::int64_t at_ms) {
  return Json{{"id", id},          {"workspaceItemId", item_id}, {"userId", user_id}, {"groupId", nullptr},
              {"version", 0},      {"deleted", false},           {"deletedAt", 0},    {"createdAt", at_ms},
              {"updatedAt", at_ms}};
}

Change new_change(store::Operation operation, std::string_view entity_type, std::string_view id,
                         Json data, std::optional<std::string_view> workspace_id) {
  Change change;
  change.operation = operation;
  change.entity_type = entity_type;
  change.entity_id = id;
  change.data = std::move(data);
  if (workspace_id) change.workspace_id = std::string(*workspace_id);
  return change;
}

}  // namespace

Result<void> Entities::owner_role_tx(Tx& tx, std::string_view item_id, std::optional<std::string_view> workspace_id,
                                     std::int64_t at_ms) const {
  auto stored = detail::lift_optional(detail::conn(tx).query_one<std::optional<std::string>>(kAccountUser));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || !**stored) return {};
  const std::string user_id(kernel::text::trim_white(***stored));
  // Without a known user there is nobody to own the item: it stays without access rows.
  if (user_id.empty()) return {};

  Json role = access_row(store::new_local_id(), item_id, user_id, at_ms);
  role["roleType"] = kOwnerRole;
  Json permission = access_row(store::new_local_id(), item_id, user_id, at_ms);
  permission["accessRight"] = "EDIT";
  permission["accessType"] = "PRIVATE";
  permission["methodChain"] = Json::array({"NONE"});

  // Each access row is queued as a creation of its own and hangs under the new item.
  auto queue_under_item = [&](std::string_view type, Json data) -> Result<void> {
    const std::string id = data["id"].get<std::string>();
    auto queued = store().queue().enqueue_tx(
        tx, new_change(store::Operation::Create, type, id, std::move(data), workspace_id));
    if (!queued) return std::unexpected(std::move(queued.error()));
    return detail::lift_changed(detail::conn(tx).execute(kHangUnder, type, id, item_id));
  };
  if (auto ok = queue_under_item(kRole, std::move(role)); !ok) return ok;
  if (auto ok = queue_under_item(kPermission, std::move(permission)); !ok) return ok;
  return set_role_tx(tx, item_id, kOwnerRole);
}

namespace {


using kernel::json::Json;

constexpr std::string_view kWorkspace = "WORKSPACE";
constexpr std::string_view kFolder = "FOLDER";
constexpr std::string_view kUser = "USER";
constexpr std::string_view kNeverDeleted = "1970-01-01T00:00:00.000Z";

constexpr std::string_view kSystemDisk = "_system.disk";
constexpr std::string_view kMyDisk = "_system.myDisk";
// Created in this order: the top level under the workspace, then the folders of the disk.
constexpr std::array<std::string_view, 5> kTopFolders = {kSystemDisk, "_system.pages", "_system.projects",
                                                         "_system.forms", "_system.flows"};
constexpr std::array<std::string_view, 4> kDiskFolders = {kMyDisk, "_system.favorites", "_system.shared",
                                                          "_system.trash"};

constexpr std::string_view kFindFolder =
    "SELECT id FROM entities WHERE entity_type='FOLDER' AND parent_id=?1 AND name_lc=?2 AND deleted=0 LIMIT "
    "1";

// The JSON of the local workspace (no parent) or of one of its folders.
Json local_item(std::string_view type, std::string_view id, std::string_view name,
                std::optional<std::string_view> parent_id, std::string_view root_id,
                std::string_view iso_now) {
  return Json{{"id", id},
              {"type", type},
              {"name", name},
              {"parentId", parent_id ? Json(*parent_id) : Json(nullptr)},
              {"rootId", root_id},
              {"createdAt", iso_now},
              {"updatedAt", iso_now},
              {"deleted", false},
              {"deletedAt", kNeverDeleted},
              {"inheritAccess", true},
              {"inheritRoles", true},
              {"public", false},
              {"publicRootId", nullptr},
              {"accessMethods", nullptr},
              {"createdBy", nullptr},
              {"updatedBy", nullptr},
              {"version", nullptr}};
}

Entity new_entity(std::string_view type, std::string_view id, std::optional<std::string_view> workspace_id,
                  std::optional<std::string_view> parent_id, Json data) {
  Entity e;
  e.entity_type = type;
  e.id = id;
  if (workspace_id) e.workspace_id = std::string(*workspace_id);
  if (parent_id) e.parent_id = std::string(*parent_id);
  e.data = std::move(data);
  return e;
}

// Ensures each named folder under `parent_id`; returns the id of the one named `wanted`.
Result<std::string> ensure_folders(Tx& tx, const Entities& entities, std::string_view workspace_id,
                                   std::string_view parent_id, std::span<const std::string_view> names,
                                   std::string_view wanted, std::string_view iso_now) {
  std::string found;
  for (auto name : names) {
    auto id = entities.ensure_folder_tx(tx, workspace_id, parent_id, name, iso_now);
    if (!id) return id;
    if (name == wanted) found = std::move(*id);
  }
  return found;
}

}  // namespace

Result<std::string> Entities::ensure_folder_tx(Tx& tx, std::string_view workspace_id, std::string_view parent_id,
                                               std::string_view name, std::string_view iso_now) const {
  auto st = detail::conn(tx).prepare(kFindFolder);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto existing =
      detail::lift_optional(st->query_one<std::string>(parent_id, kernel::text::to_lower(name)));
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  std::string id = store::new_local_id();
  auto folder = new_entity(kFolder, id, workspace_id, parent_id,
                           local_item(kFolder, id, name, parent_id, workspace_id, iso_now));
  if (auto ok = put_remote_entity_tx(tx, folder); !ok) return std::unexpected(std::move(ok.error()));
  return id;
}

Result<std::string> Entities::ensure_local_workspace_tx(Tx& tx, std::string_view workspace_id,
                                                        std::string_view name) const {
  const std::string iso_now = kernel::record_iso_ms(now_ms());
  {
    auto stored = entity_tx(tx, kWorkspace, workspace_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto fresh = [&] {
      return local_item(kWorkspace, workspace_id, name, std::nullopt, workspace_id, iso_now);
    };
    Entity workspace = *stored ? std::move(**stored)
                               : new_entity(kWorkspace, workspace_id, workspace_id, std::nullopt, fresh());
    // A stored value that is not an object cannot carry a name: start it afresh rather than fail.
    if (!workspace.data.is_object()) workspace.data = fresh();
    workspace.data["name"] = name;
    if (auto ok = put_remote_entity_tx(tx, workspace); !ok) return std::unexpected(std::move(ok.error()));

    auto disk = ensure_folders(tx, *this, workspace_id, workspace_id, kTopFolders, kSystemDisk, iso_now);
    if (!disk) return disk;
    auto my_disk = ensure_folders(tx, *this, workspace_id, *disk, kDiskFolders, kMyDisk, iso_now);
    if (!my_disk) return my_disk;

    if (auto ok = set_role_tx(tx, workspace_id, kOwnerRole); !ok)
      return std::unexpected(std::move(ok.error()));
    return my_disk;
  }
}

Result<void> Entities::ensure_local_user_tx(Tx& tx, std::string_view user_id, std::string_view name,
                                            std::optional<std::string_view> email) const {
  {
    auto stored = entity_tx(tx, kUser, user_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto fresh = [&] { return Json{{"id", user_id}, {"type", kUser}}; };
    Entity user =
        *stored ? std::move(**stored) : new_entity(kUser, user_id, std::nullopt, std::nullopt, fresh());
    // A stored value that is not an object cannot carry a name: start it afresh rather than fail.
    if (!user.data.is_object()) user.data = fresh();
    user.data["name"] = name;
    user.data["displayName"] = name;
    if (email) user.data["email"] = *email;
    return put_remote_entity_tx(tx, user);
  }
}

}  // namespace q7::sync::store
