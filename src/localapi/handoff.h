// POST /desktop/auth-data/handoff {"serverUrl", "code", "twoFactorCode"?}: signs in with a one-time
// code the node issued. The code is redeemed at the node; its tokens stay with the program, that
// account becomes the active one and the calling window gets a local session. Answers (200 unless
// the request reader or the caller check refuses):
//   {"message": "OK", "status": "SUCCESS", "token": session id or null}  with the session cookie
//   {"status": "REQUIRES_2FA"}        the node wants the second factor: the same request again with
//                                     "twoFactorCode"; nothing is stored meanwhile
//   {"message": code, "status": "ERROR"}  code from `handoff_failure`
// The serverless address has no node to redeem at: it fails as no node address, without a request.
// Only the failure code and the error's text reach the log, never the node's answer or a token.
#pragma once
#include "kernel/http.h"
#include "kernel/task.h"
#include "localapi/app_view.h"
#include "session/tokens.h"

#include <memory>
#include <string_view>

namespace q7::localapi {

// "SERVER_UNREACHABLE", "SERVER_ERROR", "TWO_FACTOR_WRONG", "ACCESS_CLOSED" or "CODE_INVALID".
std::string_view handoff_failure(const session::SessionError& error);

kernel::Task<kernel::HttpResponse> handoff(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request);

}  // namespace q7::localapi
