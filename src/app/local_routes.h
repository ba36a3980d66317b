// The program's own local API: the route table and the answers several routes share. Today the table
// holds the routes the shell polls to see that the program is up and which build it is:
//   GET /desktop/health/live   200 {"status":"UP"}
//   GET /desktop/health/ready  200 {"status":"UP"} while the accounts database answers, else 503 DOWN
//   GET /v1/mode               200 "DESKTOP" (the shape the node answers, so a probe can tell us apart)
//   GET /desktop/version       200 {"commit","dirty","uptimeMs","version"}
#pragma once
#include "app/router.h"
#include "kernel/http.h"
#include "kernel/task.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace q7::desktop {
class App;
}

namespace q7::desktop::local {

// The local routes; `q7::desktop::build_router` adds the fallback and the origin guard.
Router routes(std::shared_ptr<const App> app);

// --- Shared answers ---------------------------------------------------------------------------------

// Compact JSON (keys in ascending order), content type "application/json".
kernel::HttpResponse json_response(std::uint16_t status, const nlohmann::json& body);
// A status with an empty body and no content type.
kernel::HttpResponse empty_refusal(std::uint16_t status);
// 401 {"message": "Войдите из окна программы", "status": "ERROR"}
kernel::HttpResponse sign_in_denied();
// 503 {"authenticated": false, "migrating": true, "status": "MIGRATING"}
kernel::HttpResponse migrating();
// True when no first migration runs (any more) after waiting for it at most 120 s.
kernel::Task<bool> wait_first_migration();
// Whole Unix seconds as decimal text; "0" before 1970.
std::string iso_now();

// --- Health, mode and version -------------------------------------------------------------------------

kernel::HttpResponse live();
kernel::HttpResponse ready(const App& app);
kernel::HttpResponse mode();
kernel::HttpResponse version(const App& app);

}  // namespace q7::desktop::local
