// The eleven routes through which the interface watches and steers the account's synchronisation:
// five wake-ups of the engine, its status, the queue of unsent operations, the open conflicts, the
// retry and discard of failed operations and the resolution of a conflict. They read and change only
// the local store and wake the engine; none of them talks to the node. The program hands every path
// under "/desktop/sync/" and "/local/manualSync" to this router unchanged.
#pragma once
#include "kernel/router.h"
#include "sync/api/handle.h"

namespace q7::sync::api {

kernel::Router control_router(api::SyncHandle h);

}  // namespace q7::sync::api
