#include "app/shell_routes.h"

#include "app/app_state.h"
#include "app/migration_gate.h"
#include "app/window_cookie.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "localapi/constants.h"
#include "localapi/readers.h"
#include "localapi/replies.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "sync/service/service.h"

#include <fmt/format.h>

#include <array>

namespace q7::desktop::local_routes {

// The routes hand their calls to the local API's handlers and answer with its replies.
using namespace q7::localapi;

namespace json = kernel::json;
using kernel::HttpRequest;
using kernel::HttpResponse;
using kernel::RequestCtx;
using kernel::Task;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

namespace {

// The shell's header is checked on the spot; only a window session needs the accounts database.
Task<bool> trusted(std::shared_ptr<const App> app, const kernel::Headers& headers) {
  if (app->from_shell(headers)) co_return true;
  auto job = [app, headers] { return app->window_session(headers).has_value(); };
  co_return co_await kernel::blocking(std::move(job));
}

// The check of the status routes: none without a launch secret.
Task<bool> trusted_when_secret(std::shared_ptr<const App> app, const kernel::Headers& headers) {
  if (!app->launch_secret) co_return true;
  co_return co_await trusted(std::move(app), headers);
}

json::Json server_or_null(const App& app) {
  std::optional<std::string> server = app.sessions->server();
  return server ? json::Json(*server) : json::Json(nullptr);
}

json::Json sync_placeholder() {
  return {{"consecutiveFailures", 0}, {"lastAttemptAt", nullptr}, {"lastErrorAt", nullptr},
          {"lastErrorCode", nullptr}, {"lastErrorMessage", nullptr}, {"lastPullOkAt", nullptr},
          {"lastPushOkAt", nullptr},  {"nextRetryAt", nullptr},    {"phase", nullptr},
          {"updateCounter", 0}};
}

json::Json secrets_json(const App& app) {
  const auto& store = app.sessions->secrets();
  bool session_only = store && store->session_only();
  return {{"message", session_only ? json::Json(std::string(kKeychainNotice)) : json::Json(nullptr)},
          {"sessionOnly", session_only}};
}

// Hands the request, body unread, to another router.
Task<HttpResponse> hand_over(const Router& router, const HttpRequest& request, RequestCtx& ctx) {
  IncomingRequest incoming{request, std::nullopt};
  co_return co_await router.handle(incoming, ctx);
}

constexpr RouteOptions kUnread{BodyUse::Stream, 0};

}  // namespace

json::Json net_json(const App& app) {
  kernel::NetState state = app.net.state();
  std::string at = iso_now();
  return {{"lastCheckedAt", at},
          {"localUp", true},
          {"serverLastCheckedAt", at},
          {"serverUp", state != kernel::NetState::Offline},
          {"serverUrl", server_or_null(app)},
          {"status", std::string(kernel::net_state_json(state))}};
}

Task<HttpResponse> connectivity(std::shared_ptr<const App> app, const HttpRequest& request) {
  bool ok = co_await trusted_when_secret(app, request.headers);
  if (!ok) co_return empty_refusal(401);
  co_return json_response(200, net_json(*app));
}

Task<HttpResponse> connectivity_all(std::shared_ptr<const App> app, const HttpRequest& request,
                                    std::chrono::milliseconds wait_limit) {
  bool ok = co_await trusted_when_secret(app, request.headers);
  if (!ok) co_return empty_refusal(401);
  bool settled = co_await wiring::migration_state().wait_done(wait_limit);
  if (!settled) co_return json_response(503, {{"authenticated", false}, {"migrating", true}, {"status", "MIGRATING"}});

  auto read = [sessions = app->sessions] { return sessions->db()->accounts(); };
  std::vector<session::db::Account> rows = co_await kernel::blocking(std::move(read));
  json::Json list = json::Json::array();
  for (const session::db::Account& a : rows) {
    if (a.server_url == session::kLocalServer) continue;
    list.push_back({{"active", a.active},
                    {"login", a.login ? json::Json(*a.login) : json::Json(nullptr)},
                    {"serverUrl", a.server_url}});
  }
  co_return json_response(200, list);
}

Task<HttpResponse> online_state(std::shared_ptr<const App> app, const HttpRequest& request) {
  // The body is read before the caller is checked: a malformed one is refused whoever sends it.
  static constexpr std::array<RecordField, 1> kFields{RecordField{"online", FieldKind::Bool}};
  auto body = read_record(request, kFields);
  if (!body) co_return std::move(body.error());
  if (app->launch_secret && !app->from_shell(request.headers)) co_return empty_refusal(401);

  const bool online = (*body)["online"].get<bool>();
  // Publishes offline at once when told so, and wakes the liveness probe either way; coming back
  // online still waits for two successes in a row.
  co_await app->net.set_system_online(online);
  if (online) {
    App::SyncSlot slot = app->sync_slot();
    if (slot.service) slot.service->kick()->notify_one();
  }
  co_return empty_refusal(204);
}

Task<HttpResponse> snapshot(std::shared_ptr<const App> app, const HttpRequest& request) {
  bool ok = co_await trusted_when_secret(app, request.headers);
  if (!ok) co_return empty_refusal(401);
  const kernel::NetState state = app->net.state();
  const bool serverless = app->sessions->is_local_mode();
  const bool away = !serverless && state == kernel::NetState::Offline;
  json::Json trust = {{"lastError", nullptr},
                      {"lastErrorAt", nullptr},
                      {"lastOkAt", nullptr},
                      {"message", nullptr},
                      {"state", away ? "OFFLINE" : "OK"}};
  json::Json out = {{"at", iso_now()},
                    {"connectivity", net_json(*app)},
                    {"dirty", nullptr},
                    {"downloads", nullptr},
                    {"pendingChangesCount", 0},
                    {"secrets", secrets_json(*app)},
                    {"serverUrl", app->sessions->server().value_or("")},
                    {"sse", nullptr},
                    {"sync", sync_placeholder()},
                    {"trust", std::move(trust)},
                    {"workspaceListReady", true},
                    {"workspaces", nullptr}};
  co_return json_response(200, out);
}

Task<HttpResponse> window_cookie(std::shared_ptr<const App> app, const HttpRequest& request) {
  // Without a launch secret nobody is the shell, so nobody gets a cookie.
  if (!app->from_shell(request.headers)) co_return empty_refusal(401);
  std::optional<std::string> value = app->mint_window_cookie();
  if (!value) co_return empty_refusal(404);
  HttpResponse res = json_response(
      200, {{"maxAge", kWindowCookieLifetimeSeconds}, {"name", std::string(kWindowCookieName)}, {"value", *value}});
  std::string header =
      fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}", kWindowCookieName, *value,
                  kWindowCookieLifetimeSeconds);
  if (kernel::text::visible_ascii(header)) res.headers.add("set-cookie", std::move(header));
  res.headers.add("cache-control", "no-store");
  co_return res;
}

Task<HttpResponse> sync(std::shared_ptr<const App> app, const HttpRequest& request, RequestCtx& ctx) {
  bool ok = co_await trusted(app, request.headers);
  if (!ok) co_return empty_refusal(403);
  // The slot is read once; the request then runs against the router it took, whatever happens to the
  // slot meanwhile.
  App::SyncSlot slot = app->sync_slot();
  // A start that failed is told as such, not as one still on its way; in the sync side's own error form
  // ("code", "message", "success") too, which the sync screens read.
  if (!slot.service && slot.failure) {
    co_return json_response(503, {{"code", "ACCOUNT_NOT_STARTED"},
                                  {"error", "ACCOUNT_NOT_STARTED"},
                                  {"message", *slot.failure},
                                  {"starting", false},
                                  {"success", false}});
  }
  if (!slot.service || !slot.router) co_return json_response(202, {{"starting", true}});
  co_return co_await hand_over(*slot.router, request, ctx);
}

Task<HttpResponse> editors(std::shared_ptr<const App> app, const HttpRequest& request, RequestCtx& ctx) {
  bool ok = co_await trusted(app, request.headers);
  if (!ok) co_return empty_refusal(403);
  std::shared_ptr<const Router> docs = app->docs();
  if (!docs) co_return json_response(503, {{"message", std::string(kDocsNotReadyText)}});
  co_return co_await hand_over(*docs, request, ctx);
}

void add_status_routes(Router& r, const std::shared_ptr<const App>& app) {
  r.route("GET", "/local/connectivity/all",
          [app](const HttpRequest& req, RequestCtx&, const PathParams&) { return connectivity_all(app, req); });
  r.route("GET", "/local/connectivity",
          [app](const HttpRequest& req, RequestCtx&, const PathParams&) { return connectivity(app, req); });
  r.route("POST", "/desktop/system/online-state",
          [app](const HttpRequest& req, RequestCtx&, const PathParams&) { return online_state(app, req); },
          RouteOptions{BodyUse::Whole, kOnlineStateBodyLimit});
  r.route("GET", "/desktop/ux/snapshot",
          [app](const HttpRequest& req, RequestCtx&, const PathParams&) { return snapshot(app, req); });
}

void add_window_cookie_route(Router& r, const std::shared_ptr<const App>& app) {
  r.route("POST", "/desktop/window/cookie",
          [app](const HttpRequest& req, RequestCtx&, const PathParams&) { return window_cookie(app, req); }, kUnread);
}

void add_editor_route(Router& r, const std::shared_ptr<const App>& app) {
  r.route("*", "/desktop/editors/{*rest}",
          [app](const HttpRequest& req, RequestCtx& ctx, const PathParams&) { return editors(app, req, ctx); },
          kUnread);
}

void add_sync_routes(Router& r, const std::shared_ptr<const App>& app) {
  auto pass = [app](const HttpRequest& req, RequestCtx& ctx, const PathParams&) { return sync(app, req, ctx); };
  r.route("*", "/desktop/sync/{*rest}", pass, kUnread);
  r.route("*", "/local/manualSync", pass, kUnread);
}

}  // namespace q7::desktop::local_routes
