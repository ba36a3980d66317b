#include "localapi/refresh.h"

#include "kernel/http_client.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "localapi/constants.h"
#include "localapi/offline_policy.h"
#include "localapi/replies.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"

#include <boost/asio/this_coro.hpp>

namespace q7::localapi {

namespace json = kernel::json;
using kernel::HttpResponse;
using session::SessionError;
using session::SessionErrorKind;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

kernel::Task<std::expected<void, SessionError>> refresh_tokens(std::shared_ptr<session::SessionManager> sessions) {
  if (auto failed = co_await sessions->refresh_active()) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, SessionError>{};
}

kernel::Task<bool> probe_session(std::shared_ptr<session::SessionManager> sessions, kernel::Http http) {
  std::optional<std::string> server = sessions->server();
  if (!server) co_return false;
  if (*server == session::kLocalServer) co_return true;
  auto read_token = [sessions, s = *server] { return sessions->cached_access(s); };
  std::optional<std::string> token = co_await kernel::blocking(std::move(read_token));
  if (!token) co_return false;

  auto client = http.client();
  if (!client) co_return false;
  kernel::ClientRequest request;
  request.method = "GET";
  request.url = *server + std::string(kProfilePath);
  request.headers.add("authorization", "Bearer " + *token);
  request.headers.add("x-ostrel-background", "1");
  request.total_timeout = kProbeTimeout;
  auto answer = co_await client->send(std::move(request));
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

namespace {

HttpResponse renewed() {
  return json_response(200, json::Json::object());
}

HttpResponse offline_answer() {
  return json_response(200, {{"offline", true}});
}

}  // namespace

kernel::Task<HttpResponse> refresh(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto check = [app, headers = request.headers] { return app->window_session(headers); };
  std::optional<std::string> window = co_await kernel::blocking(std::move(check));
  if (!window) co_return json_response(401, {{"message", "no session"}});

  // Degraded still counts as reachable.
  if (app->net.state() == kernel::NetState::Offline) co_return offline_answer();

  auto fresh_job = [sessions = app->sessions] { return sessions->access_fresh(); };
  bool fresh = co_await kernel::blocking(std::move(fresh_job));
  if (fresh) {
    bool accepted = co_await probe_session(app->sessions, app->http);
    if (accepted) {
      touched(*app, ex);
      co_return renewed();
    }
  }

  auto outcome = co_await refresh_tokens(app->sessions);
  if (outcome) {
    touched(*app, ex);
    co_return renewed();
  }
  const SessionError& error = outcome.error();
  if (error.kind == SessionErrorKind::Unreachable) {
    co_await app->net.report_failure();
    co_return offline_answer();
  }
  if (error.kind != SessionErrorKind::HttpStatus || (error.status != 401 && error.status != 403)) {
    co_return session_error(error);
  }

  // A refresh token the node no longer takes does not end a session whose access token still works.
  bool still_accepted = co_await probe_session(app->sessions, app->http);
  if (still_accepted) {
    log::warn(kLogTarget, "обновление входа отклонено узлом, но доступ ещё действует — сессию держим");
    co_return json_response(200, {{"kept", true}});
  }
  // The cookie goes, and so does the session it names: the id is no credential any more, though a
  // sign-out from the window is still taken for a while.
  auto forget = [sessions = app->sessions, id = *window] {
    sessions->forget_offline_login_active();
    sessions->close_local_session(id);
  };
  co_await kernel::blocking(std::move(forget));
  HttpResponse res = json_response(error.status, error.body);
  res.headers.add("set-cookie", std::string(kClearSessionCookie));
  co_return res;
}

}  // namespace q7::localapi
