/*
 * Builds the table of HTTP routes this program answers itself. routes() makes one AppView from App
 * and shares it among the local API's handlers, while handlers that need the program's own state
 * get App directly. plain() and sign_in() fit simpler functions to the router's handler signature,
 * and other modules add their routes through functions that take the router. The closures hold
 * shared pointers, so the view and App live at least as long as the handlers do.
 */
#include "app/local_routes.h"

#include "app/account_watch.h"
#include "app/app_state.h"
#include "app/elsewhere_routes.h"
#include "app/migrate_target.h"
#include "app/migration_gate.h"
#include "app/shell_routes.h"
#include "app/window_cookie.h"
#include "kernel/json.h"
#include "kernel/time.h"
#include "q7/build_info.h"
#include "localapi/accounts.h"
#include "localapi/handoff.h"
#include "localapi/env_config.h"
#include "localapi/refresh.h"
#include "localapi/sign_in.h"
#include "localapi/sign_out.h"
#include "localapi/support_report.h"
#include "localapi/web_sign_in.h"
#include "proxy/serverless.h"
#include "session/session_manager.h"

namespace q7::desktop::local_routes {

// The routes hand their calls to the local API's handlers and answer with its replies.
using namespace q7::localapi;

using kernel::HttpResponse;

namespace {

// Adapts a handler that needs nothing of the request.
template <class F>
Handler plain(F answer) {
  // The answer is computed anew for each request, when the coroutine runs. The coroutine reads it
  // from the closure rather than from a copy of its own, so the handler must outlive the task it
  // returned.
  return [answer](const kernel::HttpRequest&, kernel::RequestCtx&,
                  const PathParams&) -> kernel::Task<HttpResponse> { co_return answer(); };
}

// Adapts a sign-in handler of the local API.
using SignInHandler = kernel::Task<HttpResponse> (*)(std::shared_ptr<const AppView>, const kernel::HttpRequest&);
// Fits any function that takes the view and the request, so it also serves routes such as
// "/envConfig.js" and the support report. The request context and the path parameters are dropped;
// a handler that needs them cannot be registered this way. The closure must outlive its task, as
// with plain().
Handler sign_in(std::shared_ptr<const AppView> view, SignInHandler handler) {
  return [view, handler](const kernel::HttpRequest& request, kernel::RequestCtx&,
                         const PathParams&) -> kernel::Task<HttpResponse> {
    co_return co_await handler(view, request);
  };
}

}  // namespace

// Members assigned directly are copied now, so App has to be filled in before this runs: a later
// change to its port would not reach the view. Members set to lambdas that hold App ask it again
// on each call. The two styles meet in the launch secret, where has_launch_secret is fixed here
// but launch_secret() reads the current value.
std::shared_ptr<const AppView> app_view(std::shared_ptr<const App> app) {
  auto view = std::make_shared<AppView>();
  view->sessions = app->sessions;
  view->net = app->net;
  view->http = app->http;
  view->pending_2fa = app->pending_2fa;
  view->oauth = app->oauth;
  view->port = app->port;
  view->window_session = [app](const kernel::Headers& h) { return app->window_session(h); };
  view->trusted = [app](const kernel::Headers& h) { return app->trusted(h); };
  view->may_sign_in = [app](const kernel::Headers& h) { return app->may_sign_in(h); };
  view->poke_account = [] { wiring::poke_account(); };
  view->has_launch_secret = app->launch_secret.has_value();
  view->from_shell = [app](const kernel::Headers& h) { return app->from_shell(h); };
  view->launch_secret = [app]() { return app->launch_secret; };
  view->session_cookie_value = [](const kernel::Headers& h) { return desktop::cookie(h, "accessToken"); };
  view->wait_first_migration = [] { return wait_first_migration(); };
  // Captures only the serverless handle, not the whole App.
  view->local_workspace = [local = app->serverless]() -> kernel::Task<kernel::json::Json> {
    co_return co_await q7::proxy::serverless::workspace(local);
  };
  view->serverless_env_config = [] { return q7::proxy::serverless::env_config(); };
  view->data_dir = app->data_dir;
  return view;
}

Router routes(std::shared_ptr<const App> app) {
  auto view = app_view(app);
  Router r;
  r.route("GET", "/desktop/health/live", plain([] { return live(); }));
  r.route("GET", "/desktop/health/ready", plain([app] { return ready(*app); }));
  r.route("GET", "/v1/mode", plain([] { return mode(); }));
  add_status_routes(r, app);
  r.route("POST", "/v1/login", sign_in(view, &login));
  r.route("POST", "/v1/login/twofactor", sign_in(view, &login_twofactor));
  r.route("POST", "/v1/public/sso/emergency", sign_in(view, &sso_emergency));
  r.route("POST", "/v1/auth/refresh", sign_in(view, &refresh), RouteOptions{BodyUse::Stream, 0});
  // Sign-out, the stored accounts and the hand-off; none of them but the hand-off reads a body.
  constexpr RouteOptions kNoBody{BodyUse::Stream, 0};
  r.route("POST", "/v1/logout", sign_in(view, &logout_current), kNoBody);
  r.route("POST", "/desktop/auth/switch", sign_in(view, &switch_account), kNoBody);
  r.route("POST", "/desktop/auth/local", sign_in(view, &enter_local), kNoBody);
  // The same handler as "/desktop/auth/switch", so a change to switch_account affects both paths.
  r.route("POST", "/desktop/auth-data/switch", sign_in(view, &switch_account), kNoBody);
  r.route("DELETE", "/desktop/auth-data/delete", sign_in(view, &logout), kNoBody);
  // Reads its body, so it is registered without kNoBody and gets the default options.
  r.route("POST", "/desktop/auth-data/handoff", sign_in(view, &handoff));
  add_window_cookie_route(r, app);
  r.route("GET", "/desktop/auth-data/get", sign_in(view, &auth_data_get));
  r.route("GET", "/desktop/version", plain([app] { return version(*app); }));
  r.route("GET", "/envConfig.js", sign_in(view, &env_config));
  r.route("GET", "/desktop/auth-data/google/start", sign_in(view, &oauth::google_start));
  r.route("GET", "/desktop/auth-data/apple/start", sign_in(view, &oauth::apple_start));
  r.route("GET", "/desktop/auth-data/sso/start", sign_in(view, &oauth::sso_start));
  r.route("GET", "/v1/instance-config", sign_in(view, &oauth::instance_config));
  r.route("GET", "/auth/callback", sign_in(view, &oauth::callback));
  r.route("GET", "/desktop/auth-data/google/status", sign_in(view, &oauth::status));
  r.route("POST", "/desktop/auth-data/google/confirm-2fa", sign_in(view, &oauth::confirm_2fa));
  r.route("GET", "/desktop/auth-data/apple/native/start", sign_in(view, &oauth::apple_native));
  // Start and complete share one handler, which can tell them apart only by the request itself.
  r.route("POST", "/desktop/auth-data/apple/native/complete", sign_in(view, &oauth::apple_native));
  add_editor_route(r, app);
  add_sync_routes(r, app);
  // Written out because neither adapter fits: plain() would lose the request headers, and
  // sign_in() passes the view where App is needed.
  r.route("GET", "/desktop/migration/status",
          [app](const kernel::HttpRequest& req, kernel::RequestCtx&, const PathParams&) -> kernel::Task<HttpResponse> {
            co_return wiring::migration_status(*app, req.headers);
          });
  // Support reports, the update status and the queues left under another server address. The two
  // update actions read no body.
  r.route("POST", "/v1/local/support/reports", sign_in(view, &support::report));
  r.route("GET", "/v1/local/desktop-updates/status", plain([view] { return support::updates_status(*view); }));
  // updates_action() takes no arguments, so it is not told which of the two actions was asked for.
  r.route("POST", "/v1/local/desktop-updates/check", plain([] { return support::updates_action(); }), kNoBody);
  r.route("POST", "/v1/local/desktop-updates/open-download", plain([] { return support::updates_action(); }),
          kNoBody);
  elsewhere::add_routes(r, app);
  return r;
}

// Gets the state from migration_state() instead of App, which lets the view's callback call it
// without capturing anything.
kernel::Task<bool> wait_first_migration() {
  co_return co_await wiring::migration_state().wait_done();
}

HttpResponse live() {
  // Polled often and always the same bytes: no JSON value is built and written for it.
  return kernel::json_response(200, R"({"status":"UP"})");
}

// The tests run in order and stop at the first that fails, so a missing session manager or
// database is not dereferenced. Either case answers 503 with DOWN, just like a failed ping.
HttpResponse ready(const App& app) {
  // One trivial statement: cheap enough to run on the worker that serves the request.
  bool up = app.sessions && app.sessions->db() && app.sessions->db()->ping();
  return up ? json_response(200, {{"status", "UP"}}) : json_response(503, {{"status", "DOWN"}});
}

HttpResponse mode() {
  return json_response(200, "DESKTOP");
}

HttpResponse version(const App& app) {
  auto elapsed = std::chrono::steady_clock::now() - app.started;
  // The cast drops the fraction: 1999 microseconds of uptime count as 1 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return json_response(200, {{"commit", std::string(build::kCommit)},
                             {"dirty", false},
                             {"uptimeMs", ms < 0 ? 0 : ms},
                             {"version", app.version}});
}

}  // namespace q7::desktop::local_routes
