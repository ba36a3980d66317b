// The local routes of the shell and the program's windows besides sign-in:
//   GET  /local/connectivity          the network state and the active server
//   GET  /local/connectivity/all      the known accounts (the serverless one left out)
//   POST /desktop/system/online-state the shell says the computer went offline ({"online": false})
//                                     or came back ({"online": true})
//   GET  /desktop/ux/snapshot         one status object for the interface
//   POST /desktop/window/cookie       a fresh window cookie "q7Window" for the shell
//   any  /desktop/sync/..., /local/manualSync   handed, unread, to the running sync service's routes
//   any  /desktop/editors/...         handed, unread, to the document routes
// A caller that fails its check gets a bare 401 (403 for the hand-offs) with an empty body. The
// connectivity routes, the snapshot and the online state are open to everyone when the program runs
// without a launch secret; the window cookie then is refused to everyone, and the hand-offs still ask
// for the shell or a window session.
#pragma once
#include "app/constants.h"
#include "app/router.h"
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/task.h"

#include <chrono>
#include <memory>

namespace q7::desktop {
class App;
}

namespace q7::desktop::local_routes {

// {"lastCheckedAt", "localUp", "serverLastCheckedAt", "serverUp", "serverUrl", "status"}
kernel::json::Json net_json(const App& app);

kernel::Task<kernel::HttpResponse> connectivity(std::shared_ptr<const App> app, const kernel::HttpRequest& request);
// `wait_limit` bounds the wait for a first migration that is still running.
kernel::Task<kernel::HttpResponse> connectivity_all(std::shared_ptr<const App> app,
                                                    const kernel::HttpRequest& request,
                                                    std::chrono::milliseconds wait_limit = kMigrationWaitLimit);
kernel::Task<kernel::HttpResponse> online_state(std::shared_ptr<const App> app, const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> snapshot(std::shared_ptr<const App> app, const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> window_cookie(std::shared_ptr<const App> app, const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> sync(std::shared_ptr<const App> app, const kernel::HttpRequest& request,
                                        kernel::RequestCtx& ctx);
kernel::Task<kernel::HttpResponse> editors(std::shared_ptr<const App> app, const kernel::HttpRequest& request,
                                           kernel::RequestCtx& ctx);

// Registers the routes above on `r` in the table's order (see `routes`).
void add_status_routes(Router& r, const std::shared_ptr<const App>& app);
void add_window_cookie_route(Router& r, const std::shared_ptr<const App>& app);
void add_editor_route(Router& r, const std::shared_ptr<const App>& app);
void add_sync_routes(Router& r, const std::shared_ptr<const App>& app);

}  // namespace q7::desktop::local_routes
