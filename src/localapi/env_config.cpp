/*
 * Serves the interface's environment settings as a script that sets `window.envConfig`. Serverless
 * mode answers from the program itself; otherwise settings are kept in the database under one key
 * per server. A stored copy is answered at once while a background fetch renews it for later
 * requests; without one, the request itself waits briefly for the node, stores what it gets and
 * answers with it. When nothing can be had the script carries an empty object, so the interface
 * still gets a valid script.
 */
#include "localapi/env_config.h"

#include "kernel/http_client.h"
#include "kernel/json_scan.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "localapi/constants.h"
#include "localapi/readers.h"
#include "session/db.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace q7::localapi {
namespace {

namespace json = kernel::json;
using kernel::HttpResponse;

// The node's script, its settings object when it holds one; none when the request failed, when the
// answer could not be read or held no settings. Only the active account's server tells the network
// monitor how it went: an address typed on the sign-in screen says nothing of the signed-in account's
// node.
kernel::Task<std::optional<json::Json>> fetch(const AppView& app, const std::string& server,
                                              std::chrono::milliseconds limit) {
  auto client = app.http.client();
  if (!client) co_return std::nullopt;
  kernel::ClientRequest request;
  request.method = "GET";
  request.url = server + std::string(kEnvConfigPath);
  request.total_timeout = limit;
  auto answer = co_await client->open(std::move(request));
  // Read after the wait, so an account switched to while the request was under way decides whether
  // the result concerns the network monitor.
  const bool active = app.sessions->server() == server;
  if (!answer) {
    // Only a failure of the network says the node is away; a head we cannot read came from it.
    if (answer.error().kind == kernel::ClientErrorKind::BadAnswer) {
      log::warn(kLogTarget, "ответ узла на настройки окружения не читается");
    } else if (active) {
      co_await app.net.report_failure();
    }
    co_return std::nullopt;
  }
  // A head that arrived proves the node reachable, so success is reported before the body is read
  // and whatever becomes of it.
  if (active) app.net.report_success();
  if (!answer->body) co_return std::nullopt;
  auto body = co_await kernel::read_all(*answer->body, kEnvConfigBodyLimit);
  if (!body) co_return std::nullopt;
  co_return parse_env_config(kernel::text::lossy_utf8(*body));
}

// Writes to the database on the calling thread, so coroutines here run it inside
// `kernel::blocking`.
void store(session::SessionManager& sessions, const std::string& key, const json::Json& settings) {
  sessions.db()->set_setting(key, json::dump(settings));
}

}  // namespace

// Takes the value by copy or move and overrides "apiBaseUrl" only in the answer; the stored
// settings keep what the node sent. A value that is not an object passes unchanged.
HttpResponse js_env_config(json::Json value) {
  if (value.is_object()) value["apiBaseUrl"] = "";
  HttpResponse r;
  r.status = 200;
  r.headers.set("content-type", "application/javascript; charset=utf-8");
  r.headers.set("cache-control", "no-store");
  r.body = "window.envConfig = " + json::dump(value) + ";";
  return r;
}

// Looks for the first brace after the name, so braces earlier in the script do not mislead it. In
// `window.envConfig = {"a":1};` the name starts at 7, the search goes on from 16 and finds the
// brace at 19. Without the name the search starts at 0.
std::optional<json::Json> parse_env_config(std::string_view script) {
  std::size_t from = script.find("envConfig");
  from = from == std::string_view::npos ? 0 : from + std::string_view("envConfig").size();
  const std::size_t open = script.find('{', from);
  if (open == std::string_view::npos) return std::nullopt;
  // The object ends where the parser finds its end; the rest of the script is not JSON.
  auto parsed = json::parse_leading(script.substr(open));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Runs detached from the request that started it, hence parameters by value. A failed fetch
// returns early and leaves the stored copy as it was.
kernel::Task<void> refresh_env_config(std::shared_ptr<const AppView> app, std::string server, std::string key) {
  auto found = co_await fetch(*app, server, kEnvConfigRefreshTimeout);
  if (!found) co_return;
  auto job = [sessions = app->sessions, key = std::move(key), settings = std::move(*found)] {
    store(*sessions, key, settings);
  };
  co_await kernel::blocking(std::move(job));
}

kernel::Task<HttpResponse> env_config(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto query = read_server_query(request.target);
  if (!query) co_return std::move(query.error());
  // The background refresh is spawned on this coroutine's own executor.
  auto ex = co_await boost::asio::this_coro::executor;

  std::optional<std::string> server;
  if (query->server_url) server = session::normalize_server(*query->server_url);
  if (!server) server = app->sessions->server();

  // Answered before any database read or node call; an unset `serverless_env_config` gives an
  // empty object.
  if (app->sessions->is_local_mode() || server == session::kLocalServer) {
    co_return js_env_config(app->serverless_env_config ? app->serverless_env_config() : json::Json::object());
  }

  const std::string key = std::string(kEnvConfigKeyPrefix) + server.value_or(std::string());
  struct Seen {
    std::optional<json::Json> cached;
    bool may_fetch = false;
  };
  // Gathers all the database reads in one blocking job, so the coroutine leaves its executor once
  // for them.
  auto look = [app, key, server, headers = request.headers] {
    Seen seen;
    if (auto text = app->sessions->db()->setting(key)) {
      // Stored text that no longer parses counts as no copy, which lets a fetch replace it.
      if (auto parsed = json::parse(*text)) seen.cached = std::move(*parsed);
    }
    if (server) {
      auto accounts = app->sessions->db()->accounts();
      // The node is contacted only for a server some stored account has, or for a caller that may
      // sign in. The caller check runs only when no account matches.
      seen.may_fetch = std::any_of(accounts.begin(), accounts.end(),
                                   [&](const session::db::Account& a) { return a.server_url == *server; }) ||
                       (app->may_sign_in && app->may_sign_in(headers));
    }
    return seen;
  };
  Seen seen = co_await kernel::blocking(std::move(look));

  if (seen.cached) {
    // Not awaited: the answer below uses the copy already read, and the renewed settings serve a
    // later request.
    if (server && seen.may_fetch) kernel::spawn(ex, refresh_env_config(app, *server, key), "q7-env-config");
    co_return js_env_config(std::move(*seen.cached));
  }
  // While the monitor says offline, the request skips the fetch instead of spending up to 2 s on
  // it.
  if (!server || !seen.may_fetch || app->net.state() == kernel::NetState::Offline) {
    co_return js_env_config(json::Json::object());
  }
  auto found = co_await fetch(*app, *server, kEnvConfigFetchTimeout);
  if (!found) co_return js_env_config(json::Json::object());
  // The job copies the settings because the answer below still needs them and moves them out.
  auto job = [sessions = app->sessions, key, settings = *found] { store(*sessions, key, settings); };
  co_await kernel::blocking(std::move(job));
  co_return js_env_config(std::move(*found));
}

}  // namespace q7::localapi
