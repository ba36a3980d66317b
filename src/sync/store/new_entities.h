// Whole entities made on this computer, as the node would make them: the owner role and permission
// that the node gives the author of a new item, the folders of the serverless workspace, its local
// workspace and user, and the device mark of an imported operation. Every step runs inside a
// transaction the caller holds; the `Disk` operations (sync/disk/disk.h) are built on them.
#pragma once
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::store {

// The role text the node gives an item's creator; it parses as the owner role.
inline constexpr std::string_view kOwnerRole = "mO";

// Queues the owner ROLE and PERMISSION of a new item for the account's user (meta "user_id"), both
// hanging under the item, and records the owner role of the item in `perms`. Without a user id
// (absent or blank) nothing is done. Runs inside the caller's transaction.
Result<void> owner_role_tx(Tx& tx, const Store& store, std::string_view item_id,
                                  std::optional<std::string_view> workspace_id, std::int64_t at_ms);

// The id of the live FOLDER named `name` (compared lower-cased) under `parent_id`, made anew (as if
// the node had sent it, nothing queued) when there is none. `iso_now` stamps a new folder.
Result<std::string> ensure_folder_tx(Tx& tx, const Store& store,
                                            std::string_view workspace_id, std::string_view parent_id,
                                            std::string_view name, std::string_view iso_now);

// The serverless workspace with its system folders and owner role; returns the "_system.myDisk"
// folder's id. What exists is reused; only the workspace's name is refreshed.
Result<std::string> ensure_local_workspace_tx(Tx& tx, const Store& store, std::string_view workspace_id,
                                              std::string_view name);
// The serverless account's local user, with its name (and email when given) refreshed.
Result<void> ensure_local_user_tx(Tx& tx, const Store& store, std::string_view user_id,
                                  std::string_view name, std::optional<std::string_view> email);

// Marks an operation taken over from the earlier product with the device it was made on.
Result<void> set_op_device_tx(Tx& tx, std::int64_t seq, std::string_view device);

}  // namespace q7::sync::store
