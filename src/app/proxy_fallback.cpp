/*
 * Builds the host object through which the proxy reaches this program, and wraps it in the
 * router's handler. The host takes plain values once, such as the session manager, the network
 * state and the data folder, while most of its callbacks hold the App and ask it again at each
 * call. The handler shares ownership of that one host, so it lives as long as the handler does.
 */
#include "app/proxy_fallback.h"

#include "app/app_state.h"
#include "app/local_routes.h"
#include "app/window_cookie.h"
#include "localapi/offline_policy.h"
#include "proxy/fallback.h"
#include "proxy/serverless.h"
#include "proxy/writes.h"
#include "session/session_manager.h"

#include <system_error>

namespace q7::desktop::proxy {
namespace {

std::shared_ptr<const q7::proxy::Host> forwarding_host(std::shared_ptr<const App> app) {
  auto host = std::make_shared<q7::proxy::Host>();
  host->sessions = app->sessions;
  host->net = app->net;
  host->reads = app->http;
  host->writes = q7::proxy::write_client();
  host->write_timeout = q7::proxy::write_timeout();
  host->started = app->started;
  host->data_dir = app->data_dir;
  if (app->spa_dir) {
    // The error_code form of canonical does not throw: a folder that is missing or cannot be
    // resolved leaves host->spa_dir unset, and the rest of the host is still built.
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(*app->spa_dir, ec);
    if (!ec) host->spa_dir = std::move(root);
  }
  host->from_shell = [app](const kernel::Headers& h) { return app->from_shell(h); };
  host->window_session = [app](const kernel::Headers& h) { return app->window_session(h); };
  // Without an accessToken cookie or a session manager the answer is a plain false; an undecided
  // one can come only from the session manager's check.
  host->window_session_known = [app](const kernel::Headers& h) -> std::optional<bool> {
    std::optional<std::string_view> token = cookie_view(h, "accessToken");
    if (!token || !app->sessions) return false;
    return app->sessions->check_local_session_known(*token);
  };
  host->offline_handlers = [app] { return app->offline_handlers(); };
  host->touched = [view = local_routes::app_view(app)](kernel::Executor ex) {
    localapi::touched(*view, std::move(ex));
  };
  host->docs = [app](const kernel::HttpRequest& request,
                     kernel::RequestCtx& ctx) -> kernel::Task<std::optional<kernel::HttpResponse>> {
    std::shared_ptr<const Router> docs = app->docs();
    if (!docs) co_return std::nullopt;
    // Kept in this coroutine's frame, as the router works on it by reference until the awaited
    // handle has finished.
    IncomingRequest incoming{request, std::nullopt};
    co_return co_await docs->handle(incoming, ctx);
  };
  host->serverless.own = [local = app->serverless](std::string method, kernel::Target target,
                                                   std::string body) -> kernel::Task<std::optional<std::string>> {
    auto answer = co_await q7::proxy::serverless::own_answer(local, std::move(method), std::move(target),
                                                              std::move(body));
    if (!answer) co_return std::nullopt;
    co_return kernel::json::dump(*answer);
  };
  return host;
}

}  // namespace

// Also false when the path cannot be examined: the error code is dropped.
bool spa_present(const std::filesystem::path& spa_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(spa_dir / "index.html", ec);
}

kernel::TakingHandler fallback(std::shared_ptr<const App> app) {
  std::shared_ptr<const q7::proxy::Host> host = forwarding_host(app);
  // Not a coroutine: the proxy's call is the handler's own.
  return [host](kernel::HttpRequest request, kernel::RequestCtx& ctx,
                const PathParams&) -> kernel::Task<kernel::HttpResponse> {
    return q7::proxy::fallback(host, std::move(request), ctx);
  };
}

}  // namespace q7::desktop::proxy
