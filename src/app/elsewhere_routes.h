// Queues left under another server address. One user may own several account folders (one per server
// address used); when the address changes, operations queued under the old one stay unsent there.
// For a caller that is the shell or a window:
//   GET  /desktop/sync/elsewhere            {"items": [{"dir", "pending", "server"}]}: the user's other
//                                           folders with unsent operations, by name
//   POST /desktop/sync/elsewhere/keep       {"dir"}: stop offering that folder until it gets a newer
//                                           operation; 200 {"kept": pending}
//   POST /desktop/sync/elsewhere/send-here  {"dir"}: hand its queue and files over to the active
//                                           account's queue, move the folder into "accounts/.adopted"
//                                           and wake the engine; 200 {"files", "ops"}
// Only a name the list holds at that moment is taken (404 otherwise), so no request can open or move
// anything else. 409 without an account or running sync service, for a read-only store ("read only")
// and with the store's error text when keeping or handing over fails. The folder and store work runs
// on the blocking pool.
#pragma once
#include "app/router.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "sync/accounts/server_folder.h"
#include "sync/disk/disk.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace q7::desktop {
class App;
}

namespace q7::desktop::elsewhere {

// The active account's Disk and the folders it lists; none without an active account with a user id,
// its folder or a running sync service. Blocking.
struct Found {
  sync::disk::Disk disk;
  std::vector<sync::accounts::Elsewhere> items;
};
std::optional<Found> found(const App& app);

kernel::Task<kernel::HttpResponse> list(std::shared_ptr<const App> app, const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> keep(std::shared_ptr<const App> app, const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> send_here(std::shared_ptr<const App> app, const kernel::HttpRequest& request);

// Registers the three routes on `r`.
void add_routes(Router& r, const std::shared_ptr<const App>& app);

}  // namespace q7::desktop::elsewhere
