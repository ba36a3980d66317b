/*
 * Answers the routes that switch to a stored account, enter the serverless account and report who
 * is signed in. Each handler is a coroutine that refuses bad queries or callers first, and the
 * switch and the sign-in data then wait for the migration before touching accounts. Work on the
 * accounts database goes through `kernel::blocking`, in jobs that own copies of what they need.
 * They share the `SessionManager` held by the `AppView`.
 */
#include "localapi/accounts.h"

#include "kernel/runtime.h"
#include "localapi/readers.h"
#include "localapi/replies.h"
#include "localapi/sign_in.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"

namespace q7::localapi {

namespace json = kernel::json;
using kernel::HttpResponse;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

namespace {

// The caller check reads the database, so it runs as a blocking job; the job holds its own copy of
// the headers and a share of the view.
kernel::Task<bool> trusted(std::shared_ptr<const AppView> app, const kernel::Headers& headers) {
  auto job = [app, headers] { return app->trusted(headers); };
  co_return co_await kernel::blocking(std::move(job));
}

// Without a wait function there is no migration to wait for, which counts as settled. False makes
// the callers answer `migrating()`.
kernel::Task<bool> migration_settled(const AppView& app) {
  if (!app.wait_first_migration) co_return true;
  co_return co_await app.wait_first_migration();
}

// Keeps the key in the answer when the value is missing: it then reads null instead of
// disappearing.
json::Json text_or_null(const std::optional<std::string>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

kernel::Task<HttpResponse> switch_account(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto query = read_server_query(request.target);
  if (!query) co_return std::move(query.error());
  // Checked before the missing address, so an untrusted caller gets 403 even when "serverUrl" is
  // absent too.
  if (!co_await trusted(app, request.headers)) co_return empty_refusal(403);
  if (!query->server_url) co_return empty_refusal(400);
  if (!co_await migration_settled(*app)) co_return migrating();

  std::optional<std::string> wanted = session::normalize_server(*query->server_url);
  std::optional<std::string> active = app->sessions->server();
  // Switching to the account already active skips both the switch and the watcher's wake-up, yet
  // still goes on to the session step below. An address that cannot be normalized is left for
  // `switch_to` to judge.
  if (!wanted || !active || *wanted != *active) {
    auto job = [sessions = app->sessions, url = *query->server_url] { return sessions->switch_to(url); };
    bool switched = co_await kernel::blocking(std::move(job));
    if (!switched) co_return json_response(404, {{"status", "NO_ACCOUNT"}});
    // Comes after the switch has succeeded, because the watcher takes up whichever account is
    // active when it wakes.
    app->poke_account();
  }

  HttpResponse res = json_response(200, {{"status", "SUCCESS"}});
  // The shell gets a session for the window it will open; a window keeps the one it has.
  auto open = [app, headers = request.headers]() -> std::optional<std::string> {
    // None means no cookie is set, so the window's present session stays as it is.
    if (app->window_session(headers)) return std::nullopt;
    return app->sessions->open_local_session();
  };
  if (std::optional<std::string> id = co_await kernel::blocking(std::move(open))) {
    res.headers.add("set-cookie", session_cookie(*id));
  }
  co_return res;
}

kernel::Task<HttpResponse> enter_local(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  bool ok = co_await trusted(app, request.headers);
  if (!ok) co_return empty_refusal(403);
  HttpResponse res = co_await local_sign_in(app);
  co_return res;
}

kernel::Task<HttpResponse> auth_data_get(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto query = read_server_query(request.target);
  if (!query) co_return std::move(query.error());
  // The short circuit runs the blocking caller check only when the program has a launch secret.
  if (app->has_launch_secret && !co_await trusted(app, request.headers)) co_return empty_refusal(401);
  if (!co_await migration_settled(*app)) co_return migrating();

  auto read = [sessions = app->sessions] { return sessions->db()->active_account(); };
  std::optional<session::db::Account> active = co_await kernel::blocking(std::move(read));
  std::optional<std::string> asked;
  if (query->server_url) asked = session::normalize_server(*query->server_url);
  // Without "serverUrl" whichever account is active answers; a normalized address must equal the
  // active one, and another stored account does not count.
  if (!active || (asked && *asked != active->server_url)) {
    co_return json_response(404, {{"authenticated", false}});
  }
  co_return json_response(200, {{"authenticated", true},
                                {"login", text_or_null(active->login)},
                                {"serverUrl", active->server_url},
                                {"userId", text_or_null(active->user_id)}});
}

}  // namespace q7::localapi
