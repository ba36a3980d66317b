#include "localapi/sign_out.h"

#include "kernel/http_client.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "localapi/constants.h"
#include "localapi/readers.h"
#include "localapi/refresh.h"
#include "localapi/replies.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "session/token_limits.h"

namespace q7::localapi {

using kernel::HttpResponse;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

namespace {

// Renews the active account's tokens first when its access token is about to run out, so the node
// can tell whose session ends. A failure only costs a log line: the sign-out goes on regardless.
kernel::Task<void> refresh_if_expiring(const AppView& app, const session::db::Account& active) {
  if (!active.access_expires_at) co_return;
  std::int64_t left = session::saturating_sub(*active.access_expires_at, app.sessions->clock_now());
  if (left > session::kRefreshWithinSecs) co_return;
  auto outcome = co_await refresh_tokens(app.sessions);
  if (!outcome) {
    log::debug(kSessionLogTarget, "токен не обновился, идём с прежним", {{"error", outcome.error().message()}});
  }
}

// Tells the node of `server` that its session ends, with that account's own access token (never
// another account's). Best effort: every outcome is ignored.
kernel::Task<void> tell_node(std::shared_ptr<const AppView> app, std::string server) {
  if (server == session::kLocalServer) co_return;
  auto read_active = [sessions = app->sessions] { return sessions->db()->active_account(); };
  std::optional<session::db::Account> active = co_await kernel::blocking(std::move(read_active));
  if (active && session::normalize_server(active->server_url) == server) {
    co_await refresh_if_expiring(*app, *active);
  }
  auto read_token = [sessions = app->sessions, server] { return sessions->cached_access(server); };
  std::optional<std::string> token = co_await kernel::blocking(std::move(read_token));
  if (!token) co_return;
  auto client = app->http.client();
  if (!client) co_return;

  kernel::ClientRequest request;
  request.method = "POST";
  request.url = server + std::string(kLogoutPath);
  request.headers.add("authorization", "Bearer " + *token);
  request.total_timeout = kLogoutTimeout;
  auto answer = co_await client->send(std::move(request));
  (void)answer;
}

}  // namespace

bool may_not_logout(const AppView& app, const kernel::Headers& headers) {
  if (!app.has_launch_secret) return false;
  if (app.from_shell && app.from_shell(headers)) return false;
  std::optional<std::string> id = app.session_cookie_value ? app.session_cookie_value(headers) : std::nullopt;
  if (!id) return true;
  return !app.sessions->check_logout_session(*id);
}

kernel::Task<HttpResponse> logout_session(std::shared_ptr<const AppView> app, kernel::Headers headers,
                                          std::optional<std::string> server) {
  auto refused_job = [app, headers] { return may_not_logout(*app, headers); };
  if (co_await kernel::blocking(std::move(refused_job))) co_return empty_refusal(401);

  if (!server) server = app->sessions->server();
  if (server) {
    // A text that names no server address changes nothing here; the window's session still ends.
    if (std::optional<std::string> named = session::normalize_server(*server)) {
      co_await tell_node(app, *named);
      auto forget = [sessions = app->sessions, s = *named] { sessions->logout(s); };
      co_await kernel::blocking(std::move(forget));
      app->poke_account();
    }
  }
  if (std::optional<std::string> id = app->session_cookie_value ? app->session_cookie_value(headers) : std::nullopt) {
    auto close = [sessions = app->sessions, id = std::move(*id)] { sessions->close_local_session(id); };
    co_await kernel::blocking(std::move(close));
  }
  HttpResponse res = empty_refusal(204);
  res.headers.add("set-cookie", std::string(kClearSessionCookie));
  co_return res;
}

kernel::Task<HttpResponse> logout_current(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  co_return co_await logout_session(std::move(app), request.headers, std::nullopt);
}

kernel::Task<HttpResponse> logout(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto query = read_server_query(request.target);
  if (!query) co_return std::move(query.error());
  co_return co_await logout_session(std::move(app), request.headers, std::move(query->server_url));
}

}  // namespace q7::localapi
