// POST /v1/auth/refresh: a window asks for its node session to be renewed. The node's tokens stay
// with the program; the answer only says how things stand:
//   401 {"message": "no session"}        the request names no live window session
//   200 {"offline": true}                the node is away (or went away during the refresh)
//   200 {}                               the session holds, or was renewed
//   200 {"kept": true}                   the node refused the refresh but still takes the access token
//   the node's 401/403 and its answer    refused for good: the window's cookie is cleared and the
//                                        offline sign-in record of the server is dropped
//   anything else                        as `session_error` answers it
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "localapi/app_view.h"
#include "session/tokens.h"

#include <expected>
#include <memory>

namespace q7::session {
class SessionManager;
}

namespace q7::localapi {

// One renewal of the active account's tokens, under the session manager's refresh lock (the same one
// its own renewal before node requests takes), so at most one refresh reaches the node at a time.
kernel::Task<std::expected<void, session::SessionError>> refresh_tokens(
    std::shared_ptr<session::SessionManager> sessions);

// Whether the node still accepts the stored access token of the active server ("/v1/me" answers
// 2xx); the serverless account always passes. Never fails: every failure is false.
kernel::Task<bool> probe_session(std::shared_ptr<session::SessionManager> sessions, kernel::Http http);

// The route's handler. Reads no body.
kernel::Task<kernel::HttpResponse> refresh(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request);

}  // namespace q7::localapi
