// The serverless account's own data: its one local workspace with the system folders the interface
// expects, and its local user. Both are written as if the node had sent them, so nothing is queued,
// and both can be ensured at every start: what exists is reused, only the names are refreshed.
#include "sync/disk/disk.h"
#include "sync/store/store.h"

namespace q7::sync::disk {

using store::Result;
using store::Tx;

Result<std::string> Disk::ensure_local_workspace(std::string_view workspace_id, std::string_view name) {
  const auto entities = store_->entities();
  return store_->with_tx([&](Tx& tx) { return entities.ensure_local_workspace_tx(tx, workspace_id, name); });
}

Result<void> Disk::ensure_local_user(std::string_view user_id, std::string_view name,
                                     std::optional<std::string_view> email) {
  const auto entities = store_->entities();
  return store_->with_tx([&](Tx& tx) { return entities.ensure_local_user_tx(tx, user_id, name, email); });
}

}  // namespace q7::sync::disk
