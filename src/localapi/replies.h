// Answers the local routes share: compact JSON with sorted keys, the empty refusal, the refusal of a
// sign-in from outside a program window, the offline reply, the answer of a session-layer failure,
// the window session cookie, the test for a node that insists on single sign-on, and the clock text.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "session/tokens.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace q7::localapi {

// Compact JSON (keys in ascending order), content type "application/json".
kernel::HttpResponse json_response(std::uint16_t status, const kernel::json::Json& body);
// A status with an empty body and no content type.
kernel::HttpResponse empty_refusal(std::uint16_t status);
// 401 {"message": "Войдите из окна программы", "status": "ERROR"}
kernel::HttpResponse sign_in_denied();
// 503 {"authenticated": false, "migrating": true, "status": "MIGRATING"}: a first migration of the
// earlier product's data still runs after the wait.
kernel::HttpResponse migrating();
// 503 {"message": "Нет связи с сервером", "offline": true}
kernel::HttpResponse offline();
// Unreachable: the offline reply; a node status: the node's answer with its token values blanked
// (null when it sent no JSON), with that status; a bad answer 502 {"message": text}; anything else
// 400 {"message": text}.
kernel::HttpResponse session_error(const session::SessionError& error);
// "accessToken={id}; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000"
std::string session_cookie(std::string_view session_id);
// 403 whose body's "code", or failing that its "error", is "ERR_SSO_REQUIRED".
bool sso_required(std::uint16_t status, const kernel::json::Json& body);
// Whole Unix seconds as decimal text; "0" before 1970.
std::string iso_now();

}  // namespace q7::localapi
