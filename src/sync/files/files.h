// Whole entities made on this computer, as the node would make them: the owner role and permission
// that the node gives the author of a new item, the folders of the serverless workspace, and the
// content type of a new attachment. The steps here run inside a transaction the caller holds; the
// `Disk` operations that create files, the local workspace and user, and take in the earlier
// product's queue and files are built on them (sync/disk/disk.h).
#pragma once
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync {

// The role text the node gives an item's creator; it parses as the owner role.
inline constexpr std::string_view kOwnerRole = "mO";

// Queues the owner ROLE and PERMISSION of a new item for the account's user (meta "user_id"), both
// hanging under the item, and records the owner role of the item in `perms`. Without a user id
// (absent or blank) nothing is done. Runs inside the caller's transaction.
store::Result<void> owner_role_tx(store::Tx& tx, const store::Store& store, std::string_view item_id,
                                  std::optional<std::string_view> workspace_id, std::int64_t at_ms);

// The id of the live FOLDER named `name` (compared lower-cased) under `parent_id`, made anew (as if
// the node had sent it, nothing queued) when there is none. `iso_now` stamps a new folder.
store::Result<std::string> ensure_folder_tx(store::Tx& tx, const store::Store& store,
                                            std::string_view workspace_id, std::string_view parent_id,
                                            std::string_view name, std::string_view iso_now);

// The content type of a new attachment from its file name's extension (the text after the last ".",
// the whole name when it has none, in ASCII lower case); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace q7::sync
