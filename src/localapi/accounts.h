// The accounts the program already holds:
//   POST /desktop/auth/switch?serverUrl=, POST /desktop/auth-data/switch?serverUrl=
//        makes that stored account the active one: 200 {"status": "SUCCESS"}, with a new session
//        cookie when the shell asked (a window keeps its own); 404 {"status": "NO_ACCOUNT"} for an
//        address no stored account has; 400 without "serverUrl"; 403 for a caller that is neither
//        the shell nor a window
//   POST /desktop/auth/local
//        the serverless account (shell and windows only, 403 otherwise)
//   GET  /desktop/auth-data/get[?serverUrl=]
//        200 {"authenticated": true, "login", "serverUrl", "userId"} for the active account (when it
//        is the one asked for), else 404 {"authenticated": false}; with a launch secret only for the
//        shell and windows (401 otherwise)
// The switch and the sign-in data wait for a first migration still running (503 MIGRATING after the
// wait). None of them talks to the node, and none starts or stops an account's store: the account
// watcher follows the active account.
#pragma once
#include "kernel/http.h"
#include "kernel/task.h"
#include "localapi/app_view.h"

#include <memory>

namespace q7::localapi {

// Both switch routes (the handler does not see which one was called).
kernel::Task<kernel::HttpResponse> switch_account(std::shared_ptr<const AppView> app,
                                                  const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> enter_local(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> auth_data_get(std::shared_ptr<const AppView> app,
                                                 const kernel::HttpRequest& request);

}  // namespace q7::localapi
