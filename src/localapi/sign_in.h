// The sign-in routes of the local API:
//   POST /v1/login               password sign-in at the node; without an answer from the node, the
//                                offline sign-in against the record of an earlier one; the serverless
//                                address signs in locally (shell or window session only)
//   POST /v1/login/twofactor     the second factor of a pending sign-in
//   POST /v1/public/sso/emergency the node's emergency single sign-on
// A window session (cookie "accessToken") is opened only when the request itself stored the node's
// tokens, or by an offline or serverless sign-in; the node's tokens never reach the interface.
// Logins, passwords and tokens are never logged.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/task.h"
#include "localapi/app_view.h"
#include "session/tokens.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::localapi {

// A node's answer to a sign-in call, its tokens blanked.
struct NodeAnswer {
  std::uint16_t status = 0;
  kernel::json::Json body;  // null when the node's body was not JSON
  bool stored = false;      // this call stored the answer's tokens (the server is now the active one)
};

// POSTs `body` (its "serverUrl" removed) to `server` + `path` and stores the tokens of a 2xx answer.
kernel::Task<std::expected<NodeAnswer, session::SessionError>> server_login(const AppView& app,
                                                                           std::string server,
                                                                           kernel::json::Json body,
                                                                           std::string_view path);

// The handlers.
kernel::Task<kernel::HttpResponse> login(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> login_twofactor(std::shared_ptr<const AppView> app,
                                                   const kernel::HttpRequest& request);
kernel::Task<kernel::HttpResponse> sso_emergency(std::shared_ptr<const AppView> app,
                                                 const kernel::HttpRequest& request);

// The offline branch of the password sign-in.
kernel::Task<kernel::HttpResponse> offline_login(std::shared_ptr<const AppView> app, std::string server,
                                                 std::string login, std::string password);
// Signs in to the serverless account.
kernel::Task<kernel::HttpResponse> local_sign_in(std::shared_ptr<const AppView> app);

}  // namespace q7::localapi
