// The serverless account's own data: its one local workspace with the system folders the interface
// expects, and its local user. Both are written as if the node had sent them, so nothing is queued,
// and both can be ensured at every start: what exists is reused, only the names are refreshed.
#include "kernel/text.h"
#include "sync/api/dates.h"
#include "sync/disk/disk.h"
#include "sync/files/files.h"
#include "sync/store/lift.h"

#include <array>

namespace q7::sync {
namespace {

using kernel::json::Json;
using store::Entity;
using store::Result;
using store::Tx;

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
Result<std::string> ensure_folders(Tx& tx, const store::Store& store, std::string_view workspace_id,
                                   std::string_view parent_id, std::span<const std::string_view> names,
                                   std::string_view wanted, std::string_view iso_now) {
  std::string found;
  for (auto name : names) {
    auto id = ensure_folder_tx(tx, store, workspace_id, parent_id, name, iso_now);
    if (!id) return id;
    if (name == wanted) found = std::move(*id);
  }
  return found;
}

}  // namespace

Result<std::string> ensure_folder_tx(Tx& tx, const store::Store& store, std::string_view workspace_id,
                                     std::string_view parent_id, std::string_view name,
                                     std::string_view iso_now) {
  auto st = tx.conn().prepare(kFindFolder);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto existing =
      store::detail::lift_optional(st->query_one<std::string>(parent_id, kernel::text::to_lower(name)));
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  std::string id = store::new_local_id();
  auto folder = new_entity(kFolder, id, workspace_id, parent_id,
                           local_item(kFolder, id, name, parent_id, workspace_id, iso_now));
  if (auto ok = store.put_remote_entity(tx, folder); !ok) return std::unexpected(std::move(ok.error()));
  return id;
}

Result<std::string> Disk::ensure_local_workspace(std::string_view workspace_id, std::string_view name) {
  const std::string iso_now = api::iso_ms(store::now_ms());
  const store::Store& store = *store_;
  return store_->with_tx([&](Tx& tx) -> Result<std::string> {
    auto stored = store.entity_tx(tx, kWorkspace, workspace_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto fresh = [&] {
      return local_item(kWorkspace, workspace_id, name, std::nullopt, workspace_id, iso_now);
    };
    Entity workspace = *stored ? std::move(**stored)
                               : new_entity(kWorkspace, workspace_id, workspace_id, std::nullopt, fresh());
    // A stored value that is not an object cannot carry a name: start it afresh rather than fail.
    if (!workspace.data.is_object()) workspace.data = fresh();
    workspace.data["name"] = name;
    if (auto ok = store.put_remote_entity(tx, workspace); !ok) return std::unexpected(std::move(ok.error()));

    auto disk = ensure_folders(tx, store, workspace_id, workspace_id, kTopFolders, kSystemDisk, iso_now);
    if (!disk) return disk;
    auto my_disk = ensure_folders(tx, store, workspace_id, *disk, kDiskFolders, kMyDisk, iso_now);
    if (!my_disk) return my_disk;

    if (auto ok = store.set_role(tx, workspace_id, kOwnerRole); !ok)
      return std::unexpected(std::move(ok.error()));
    return my_disk;
  });
}

Result<void> Disk::ensure_local_user(std::string_view user_id, std::string_view name,
                                     std::optional<std::string_view> email) {
  const store::Store& store = *store_;
  return store_->with_tx([&](Tx& tx) -> Result<void> {
    auto stored = store.entity_tx(tx, kUser, user_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto fresh = [&] { return Json{{"id", user_id}, {"type", kUser}}; };
    Entity user =
        *stored ? std::move(**stored) : new_entity(kUser, user_id, std::nullopt, std::nullopt, fresh());
    // A stored value that is not an object cannot carry a name: start it afresh rather than fail.
    if (!user.data.is_object()) user.data = fresh();
    user.data["name"] = name;
    user.data["displayName"] = name;
    if (email) user.data["email"] = *email;
    return store.put_remote_entity(tx, user);
  });
}

}  // namespace q7::sync
