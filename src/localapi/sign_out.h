// Sign-out:
//   POST   /v1/logout                             the interface signs the active account out
//   DELETE /desktop/auth-data/delete[?serverUrl=]  the stored sign-in of one account goes (the
//                                                  active one without "serverUrl")
// Both tell the account's node that the session ends (best effort, with that account's own token,
// within 3 s), then forget the account's tokens and row on this computer, close the window's local
// session and answer 204 with the header that deletes the window's session cookie. The node's answer,
// or its absence, never changes the outcome. With a launch secret only the shell and windows holding a
// local session (open, or closed within the last 600 s) may sign out; anyone else gets a bare 401.
#pragma once
#include "kernel/http.h"
#include "kernel/task.h"
#include "localapi/app_view.h"

#include <memory>
#include <optional>
#include <string>

namespace q7::localapi {

// True when the request must not sign out. Blocking (reads the accounts database).
bool may_not_logout(const AppView& app, const kernel::Headers& headers);

// The routine both routes run; never fails.
kernel::Task<kernel::HttpResponse> logout_session(std::shared_ptr<const AppView> app, kernel::Headers headers,
                                                  std::optional<std::string> server);

// The handlers. The DELETE route reads its query first (a bad one is 400 before anything else).
kernel::Task<kernel::HttpResponse> logout_current(std::shared_ptr<const AppView> app,
                                                  const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> logout(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request);

}  // namespace q7::localapi
