/*
 * Builds the HTTP answers shared by the local routes. Bodies that carry JSON go through
 * `json_response`, which serialises the value and leaves the header work to the kernel's function
 * of the same name; `empty_refusal` bypasses it. `session_error` is the point where a
 * session-layer failure becomes a status and a body, so handlers can return its result directly.
 * The functions keep no state between calls.
 */
#include "localapi/replies.h"

#include "kernel/router.h"
#include "kernel/time.h"
#include "localapi/constants.h"
#include "session/session_helpers.h"

namespace q7::localapi {

namespace json = kernel::json;

kernel::HttpResponse json_response(std::uint16_t status, const json::Json& body) {
  return kernel::json_response(status, json::dump(body));
}

kernel::HttpResponse empty_refusal(std::uint16_t status) {
  kernel::HttpResponse res;
  res.status = status;
  res.body = std::string();
  return res;
}

kernel::HttpResponse sign_in_denied() {
  return json_response(401, {{"message", "Войдите из окна программы"}, {"status", "ERROR"}});
}

kernel::HttpResponse migrating() {
  return json_response(503, {{"authenticated", false}, {"migrating", true}, {"status", "MIGRATING"}});
}

kernel::HttpResponse offline() {
  return json_response(503, {{"message", std::string(kOfflineText)}, {"offline", true}});
}

kernel::HttpResponse session_error(const session::SessionError& error) {
  switch (error.kind) {
    case session::SessionErrorKind::Unreachable:
      return offline();
    case session::SessionErrorKind::HttpStatus:
      return json_response(error.status, session::without_tokens(error.body));
    case session::SessionErrorKind::BadAnswer:
      // As the proxy answers a node answer it cannot use: the node is there, its answer is not.
      return json_response(502, {{"message", error.text}});
    case session::SessionErrorKind::Other:
      break;
  }
  return json_response(400, {{"message", error.text}});
}

std::string session_cookie(std::string_view session_id) {
  return "accessToken=" + std::string(session_id) + std::string(kSessionCookieAttributes);
}

// Both members are tested in turn, so a "code" with some other text does not end the search: 403
// {"code": "X", "error": "ERR_SSO_REQUIRED"} still gives true. The same body with status 401 gives
// false.
bool sso_required(std::uint16_t status, const json::Json& body) {
  if (status != 403 || !body.is_object()) return false;
  auto code = json::get_str(body, "code");
  if (code && *code == kSsoRequiredCode) return true;
  auto error = json::get_str(body, "error");
  return error && *error == kSsoRequiredCode;
}

std::string iso_now() {
  return std::to_string(kernel::unix_seconds_now());
}

}  // namespace q7::localapi
