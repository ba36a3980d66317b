#include "app/local_routes.h"

#include "app/app_state.h"
#include "app/migration_gate.h"
#include "kernel/json.h"
#include "kernel/time.h"
#include "q7/build_info.h"
#include "session/session_manager.h"

namespace q7::desktop::local {

using kernel::HttpResponse;

namespace {

// Adapts a handler that needs nothing of the request.
template <class F>
Handler plain(F answer) {
  return [answer](const kernel::HttpRequest&, kernel::RequestCtx&,
                  const PathParams&) -> kernel::Task<HttpResponse> { co_return answer(); };
}

}  // namespace

Router routes(std::shared_ptr<const App> app) {
  Router r;
  r.route("GET", "/desktop/health/live", plain([] { return live(); }));
  r.route("GET", "/desktop/health/ready", plain([app] { return ready(*app); }));
  r.route("GET", "/v1/mode", plain([] { return mode(); }));
  r.route("GET", "/desktop/version", plain([app] { return version(*app); }));
  return r;
}

HttpResponse json_response(std::uint16_t status, const nlohmann::json& body) {
  HttpResponse res;
  res.status = status;
  res.headers.add("content-type", "application/json");
  res.body = kernel::json::dump(body);
  return res;
}

HttpResponse empty_refusal(std::uint16_t status) {
  return empty_response(status);
}

HttpResponse sign_in_denied() {
  return json_response(401, {{"message", "Войдите из окна программы"}, {"status", "ERROR"}});
}

HttpResponse migrating() {
  return json_response(503, {{"authenticated", false}, {"migrating", true}, {"status", "MIGRATING"}});
}

kernel::Task<bool> wait_first_migration() {
  co_return co_await wiring::migration_state().wait_done();
}

std::string iso_now() {
  return std::to_string(kernel::unix_seconds_now());
}

HttpResponse live() {
  return json_response(200, {{"status", "UP"}});
}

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
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return json_response(200, {{"commit", std::string(build::kCommit)},
                             {"dirty", false},
                             {"uptimeMs", ms < 0 ? 0 : ms},
                             {"version", app.version}});
}

}  // namespace q7::desktop::local
