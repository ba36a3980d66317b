// The program's own local API: the route table and the answers several routes share. The table holds
// the routes the shell polls to see that the program is up and which build it is:
//   GET /desktop/health/live   200 {"status":"UP"}
//   GET /desktop/health/ready  200 {"status":"UP"} while the accounts database answers, else 503 DOWN
//   GET /v1/mode               200 "DESKTOP" (the shape the node answers, so a probe can tell us apart)
//   GET /desktop/version       200 {"commit","dirty","uptimeMs","version"}
// the sign-in routes of src/localapi (POST /v1/login, /v1/login/twofactor, /v1/public/sso/emergency,
// and the web sign-in of localapi/web_sign_in.h), the window's POST /v1/auth/refresh
// (localapi/refresh.h), sign-out, account switch, serverless entry, sign-in data and hand-off
// (localapi/sign_out.h, localapi/accounts.h, localapi/handoff.h), and the shell's and windows' status, online-state, window-cookie and hand-off
// routes of app/shell_routes.h.
#pragma once
#include "app/router.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "localapi/app_view.h"
#include "localapi/replies.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace q7::desktop {
class App;
}

namespace q7::desktop::local_routes {

// The local routes; `q7::desktop::build_router` adds the fallback and the origin guard.
Router routes(std::shared_ptr<const App> app);
// What the sign-in routes see of `app`.
std::shared_ptr<const localapi::AppView> app_view(std::shared_ptr<const App> app);

// --- Shared answers ---------------------------------------------------------------------------------

// json_response, empty_refusal, sign_in_denied, migrating and iso_now: q7::localapi (localapi/replies.h).
// True when no first migration runs (any more) after waiting for it at most 120 s.
kernel::Task<bool> wait_first_migration();

// --- Health, mode and version -------------------------------------------------------------------------

kernel::HttpResponse live();
kernel::HttpResponse ready(const App& app);
kernel::HttpResponse mode();
kernel::HttpResponse version(const App& app);

}  // namespace q7::desktop::local_routes
