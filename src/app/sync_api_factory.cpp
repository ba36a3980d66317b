// The one place that chooses the sync API behind the account's service hooks.
#include "app/wiring.h"

#include "sync/dispatch/offline_api.h"

namespace q7::desktop::wiring {

std::shared_ptr<sync::engine::SyncApi> make_sync_api() {
  return std::make_shared<sync::dispatch::OfflineApi>();
}

}  // namespace q7::desktop::wiring
