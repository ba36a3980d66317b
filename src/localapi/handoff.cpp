/*
 * Exchanges a one-time code for tokens in one pass: the body is read, the caller checked, the
 * address normalised and the code posted to the node, and only after that is a local session
 * opened. `handoff` drives this and `redeem` does the network part, which ends in an error, a
 * demand for the second factor, or stored tokens. An error turns into a status 200 answer with a
 * code from `handoff_failure`, so the window must read the outcome from the body. No state is held
 * here between requests, so a retry with the second factor runs every step again.
 */
#include "localapi/handoff.h"

#include "kernel/http_client.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "localapi/constants.h"
#include "localapi/readers.h"
#include "localapi/replies.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "session/tokens.h"

#include <array>

namespace q7::localapi {

namespace json = kernel::json;
using kernel::HttpResponse;
using session::SessionError;
using session::SessionErrorKind;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

namespace {

// The order counts as well as the names: a body sent as an array is matched by position, so two
// values are a server and a code without a second factor.
constexpr std::array<RecordField, 3> kHandoffFields{
    RecordField{"serverUrl", FieldKind::String},
    RecordField{"code", FieldKind::String},
    RecordField{"twoFactorCode", FieldKind::String, false},
};

// The tokens of a successful redeem, stored for `server` as a sign-in stores them.
kernel::Task<std::expected<void, SessionError>> redeem(const AppView& app, const std::string& server,
                                                       const json::Json& request_body, bool& asks_second_factor) {
  auto client = app.http.client();
  if (!client) co_return std::unexpected(SessionError::unreachable());
  kernel::ClientRequest request;
  request.method = "POST";
  request.url = server + std::string(kHandoffRedeemPath);
  request.headers.add("content-type", "application/json");
  request.body = json::dump(request_body);
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::unexpected(session::client_failure(answer.error()));

  // A body that is not JSON becomes null instead of an error, so a 502 with an HTML page is still
  // reported by its status.
  json::Json value = json::parse(answer->body).value_or(json::Json());
  if (answer->status < 200 || answer->status > 299) {
    // The body travels with the error because `handoff_failure` reads its "message".
    co_return std::unexpected(SessionError::http_status(answer->status, session::without_tokens(value)));
  }
  // Tested before the tokens are looked for, since this answer also has a 2xx status. It returns
  // success with nothing stored, so the caller must look at the flag before it goes on to open a
  // session.
  if (json::get_bool(value, "requires2FA") == std::optional<bool>(true)) {
    asks_second_factor = true;
    co_return std::expected<void, SessionError>{};
  }
  std::optional<session::Tokens> tokens = session::Tokens::from_body(value);
  if (!tokens) co_return std::unexpected(SessionError::other(std::string(session::kNoTokenInAnswer)));
  auto store = [sessions = app.sessions, server, t = std::move(*tokens)] {
    return sessions->store_tokens_from(server, std::nullopt, t, std::nullopt);
  };
  auto stored = co_await kernel::blocking(std::move(store));
  // A failed store fails the whole sign-in, so no session is opened for tokens that were not
  // saved.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::expected<void, SessionError>{};
}

HttpResponse failed(const SessionError& error) {
  std::string_view code = handoff_failure(error);
  log::warn(kLogTarget, "handoff: код не обменян", {{"reason", std::string(code)}, {"error", error.message()}});
  return json_response(200, {{"message", std::string(code)}, {"status", "ERROR"}});
}

}  // namespace

// The kind decides first; status and body are looked at only for HttpStatus, the one kind that
// leaves the switch. A 403 gives ACCESS_CLOSED, a 502 SERVER_ERROR, and what remains, such as 400
// or 404, CODE_INVALID.
std::string_view handoff_failure(const SessionError& error) {
  switch (error.kind) {
    case SessionErrorKind::Unreachable:
      return "SERVER_UNREACHABLE";
    case SessionErrorKind::Other:
    case SessionErrorKind::BadAnswer:
      return "SERVER_ERROR";
    case SessionErrorKind::HttpStatus:
      break;
  }
  // Comes before the status tests, so a 403 with this message is a wrong second factor and not
  // closed access.
  if (json::get_str(error.body, "message") == std::optional<std::string_view>(kHandoffTwoFactorWrong)) {
    return "TWO_FACTOR_WRONG";
  }
  if (error.status == 403) return "ACCESS_CLOSED";
  if (error.status >= 500 && error.status <= 599) return "SERVER_ERROR";
  return "CODE_INVALID";
}

// `request` is held by reference and must live until its headers are copied for the check; nothing
// after that reads it.
kernel::Task<HttpResponse> handoff(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto read = read_record(request, kHandoffFields);
  if (!read) co_return std::move(read.error());
  const json::Json body = std::move(*read);
  auto check = [app, headers = request.headers] { return app->may_sign_in(headers); };
  // Stands ahead of all network work, so a refused caller cannot make the program contact the
  // address it sent.
  if (!co_await kernel::blocking(std::move(check))) co_return sign_in_denied();

  // The serverless address normalises too, but there is no node behind it to redeem at.
  std::optional<std::string> server = session::normalize_server(json::get_str(body, "serverUrl").value_or(""));
  // Both cases are of kind Other, so the window sees SERVER_ERROR.
  if (!server || *server == session::kLocalServer) {
    co_return failed(SessionError::other(std::string(session::kBadServerAddress)));
  }

  auto read_device = [sessions = app->sessions] { return sessions->db()->setting(kDeviceIdSetting); };
  std::optional<std::string> device_id = co_await kernel::blocking(std::move(read_device));
  std::optional<std::string> device_name = session::device_name();
  // The views borrow from `device_id`, `device_name` and `body`, which must stay alive and
  // unchanged until the redeem body is built.
  auto optional_view = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  };
  std::optional<std::string_view> two_factor = json::get_str(body, "twoFactorCode");
  json::Json redeem_body =
      session::handoff_redeem_body(json::get_str(body, "code").value_or(""), optional_view(device_id),
                                   optional_view(device_name), two_factor);

  bool asks_second_factor = false;
  auto outcome = co_await redeem(*app, *server, redeem_body, asks_second_factor);
  if (!outcome) co_return failed(outcome.error());
  if (asks_second_factor) co_return json_response(200, {{"status", "REQUIRES_2FA"}});

  // Reached only once the tokens are stored.
  co_await app->sessions->fill_user_id(*server);
  app->net.report_success();
  app->poke_account();
  auto open = [sessions = app->sessions] { return sessions->open_local_session(); };
  std::optional<std::string> session_id = co_await kernel::blocking(std::move(open));
  // Without a session id the sign-in still counts as done: the answer is SUCCESS with a null token
  // and no cookie.
  HttpResponse res = json_response(
      200, {{"message", "OK"}, {"status", "SUCCESS"}, {"token", session_id ? json::Json(*session_id) : json::Json()}});
  if (session_id) res.headers.add("set-cookie", session_cookie(*session_id));
  co_return res;
}

}  // namespace q7::localapi
