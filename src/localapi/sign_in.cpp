/*
 * Signs a window in by password, second factor, emergency single sign-on, offline record or
 * serverless account. The handlers that talk to a node check the request's right to sign in,
 * choose a server, then go through `node_call`, which sends the request, stores any tokens and
 * hands back a body with the tokens blanked. A sign-in that waits for a second factor is parked in
 * `pending_2fa` under the node's user id, and `login_twofactor` takes it from there.
 * Session-manager calls that may block run through `kernel::blocking`. The window's cookie is
 * opened last, once the sign-in has succeeded.
 */
#include "localapi/sign_in.h"

#include "kernel/http_client.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "localapi/constants.h"
#include "localapi/offline_policy.h"
#include "localapi/readers.h"
#include "localapi/replies.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "session/tokens.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

namespace q7::localapi {

namespace json = kernel::json;
using kernel::HttpResponse;
using session::SessionError;

namespace {

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// A string member that is not blank once trimmed, as it was sent (untrimmed).
std::optional<std::string> usable_server(const json::Json& body) {
  auto url = json::get_str(body, "serverUrl");
  if (!url || kernel::text::trim_white(*url).empty()) return std::nullopt;
  return std::string(*url);
}

// Trims before comparing, so blanks around the serverless address do not turn it into a node
// address.
bool names_local_server(std::string_view server) {
  return kernel::text::trim_white(server) == session::kLocalServer;
}

// The login a route keeps: "email" when present (a value that is not a string counts as empty).
std::optional<std::string> email_member(const json::Json& body) {
  const json::Json* e = json::find(body, "email");
  if (e == nullptr) return std::nullopt;
  auto s = json::as_str(*e);
  return s ? std::string(*s) : std::string();
}

// An absent flag compares unequal to `true`, so only an explicit true counts as a request for a
// second factor.
bool asks_second_factor(const json::Json& body) {
  return json::get_bool(body, "requires2FA") == std::optional<bool>(true);
}

// Without a session id the answer goes out unchanged, so callers can pass the result of
// `open_session` straight in, and a sign-in that is still pending sets no cookie.
HttpResponse with_cookie(HttpResponse res, const std::optional<std::string>& session_id) {
  if (session_id) res.headers.add("set-cookie", session_cookie(*session_id));
  return res;
}

// `sign_in` picks the predicate: `may_sign_in` for calls that go to a node, `trusted` for the
// serverless sign-in. The job holds its own copies of the app pointer and the headers, so it does
// not depend on the caller's references while it runs.
kernel::Task<bool> check(std::shared_ptr<const AppView> app, const kernel::Headers& headers, bool sign_in) {
  auto job = [app, headers, sign_in] { return sign_in ? app->may_sign_in(headers) : app->trusted(headers); };
  co_return co_await kernel::blocking(std::move(job));
}

kernel::Task<std::optional<std::string>> open_session(std::shared_ptr<session::SessionManager> sessions) {
  auto job = [sessions] { return sessions->open_local_session(); };
  co_return co_await kernel::blocking(std::move(job));
}

// Adds the notice only when a secrets store exists and reports itself as session-only. The object
// test comes first because the body may be null, and a null must not be turned into an object by
// the assignment.
void set_keychain_notice(const AppView& app, json::Json& body) {
  if (body.is_object() && app.sessions->secrets() && app.sessions->secrets()->session_only()) {
    body["keychainNotice"] = std::string(kKeychainNotice);
  }
}

// After a sign-in that stored tokens: keep the offline verifier of the password, then the policy.
kernel::Task<void> post_login(std::shared_ptr<session::SessionManager> sessions, kernel::Http http,
                              std::string server, std::string login, std::string password) {
  // The strings are moved into the job, while `sessions` is copied because the policy refresh
  // below still needs it.
  auto remember = [sessions, server = std::move(server), login = std::move(login),
                   password = std::move(password)] {
    sessions->remember_offline_login(server, login, password);
  };
  // An exception is caught and logged here so that the policy refresh after the block runs whether
  // or not the verifier was saved.
  try {
    co_await kernel::blocking(std::move(remember));
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "запись пароля для входа без сети не сохранена", {{"error", e.what()}});
  }
  co_await refresh_offline_policy(std::move(sessions), std::move(http));
}

// Spawns `post_login` as a separate task, so the sign-in answer does not wait for it. The task
// receives its own copies of the session pointer, the HTTP handle and the strings, because the
// request that started it may be finished before it is.
kernel::Task<void> start_post_login(const AppView& app, std::string server, std::string login,
                                    std::string password) {
  auto ex = co_await boost::asio::this_coro::executor;
  kernel::spawn(ex, post_login(app.sessions, app.http, std::move(server), std::move(login), std::move(password)),
                "q7-post-login");
}

// Sends one sign-in call to a normalised server and stores the tokens of a 2xx answer.
kernel::Task<std::expected<NodeAnswer, SessionError>> node_call(const AppView& app, std::string server,
                                                               std::optional<std::string> login,
                                                               const json::Json& body, std::string_view path) {
  // Having no client counts as unreachable, the same as a failed connection, which sends a
  // password sign-in on to the offline branch.
  auto client = app.http.client();
  if (!client) co_return std::unexpected(SessionError::unreachable());
  kernel::ClientRequest request;
  request.method = "POST";
  request.url = server + std::string(path);
  request.headers.add("content-type", "application/json");
  request.body = json::dump(body);
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    if (answer.error().kind == kernel::ClientErrorKind::BadAnswer) {
      log::warn(kLogTarget, "ответ узла на вход не читается", {{"path", std::string(path)}});
    }
    co_return std::unexpected(session::client_failure(answer.error()));
  }

  // A body that does not parse becomes null instead of an error. With a failure status it is
  // passed on: a 502 with an HTML page yields status 502, a null body and `stored` false. With a
  // 2xx status the token check below rejects it.
  json::Json value = json::parse(answer->body).value_or(json::Json());
  NodeAnswer out;
  out.status = answer->status;
  if (is_success(answer->status)) {
    auto tokens = session::Tokens::from_body(value);
    // A 2xx holds either the tokens or the node's request for a second factor; anything else (an
    // empty or cut body, a page of a gateway) signs nobody in and must not read as a sign-in.
    if (!tokens && !asks_second_factor(value)) {
      log::warn(kLogTarget, "ответ узла на вход без токена", {{"path", std::string(path)},
                                                             {"status", std::to_string(answer->status)}});
      co_return std::unexpected(SessionError::bad_answer(std::string(session::kNoTokenInAnswer)));
    }
    if (tokens) {
      // The job owns copies of the server and the login. The `string_view` is made inside the job
      // so that it points into the job's own string and not into this coroutine's.
      auto store = [sessions = app.sessions, server, login, t = std::move(*tokens)] {
        std::optional<std::string_view> l;
        if (login) l = *login;
        return sessions->store_tokens_from(server, l, t, std::nullopt);
      };
      auto stored = co_await kernel::blocking(std::move(store));
      // A storage failure ends the call with its error even though the node accepted the sign-in,
      // so no window session is opened for tokens that were not kept.
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      out.stored = *stored;
      // Runs after the tokens are stored, and is awaited, so this step is finished before a
      // handler opens the window session.
      co_await app.sessions->fill_user_id(server);
    }
  }
  // Blanking comes last because the tokens have to be read from `value` first. Callers see only
  // this copy, so they can put it in an answer as it stands.
  out.body = session::without_tokens(value);
  co_return out;
}

// Exceptions are logged and swallowed: failing to delete the record must not replace the node's
// own answer, which the caller still has to return.
kernel::Task<void> forget_offline(std::shared_ptr<session::SessionManager> sessions, std::string server,
                                  std::string login) {
  auto job = [sessions, server = std::move(server), login = std::move(login)] {
    sessions->forget_offline_login(server, login);
  };
  try {
    co_await kernel::blocking(std::move(job));
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "запись пароля для входа без сети не удалена", {{"error", e.what()}});
  }
}

// The clock case is tested first and wins over the others: with `clock_back` and `sso_only` both
// set, the text speaks only of the clock. Otherwise `hours` is put into the text, so 24 reads as
// "24 ч".
std::string term_message(const session::OfflineLogin& o) {
  if (o.clock_back) return "Часы компьютера переведены назад — подключитесь к сети, чтобы войти.";
  if (o.sso_only) {
    return fmt::format(
        "Ваша компания входит через SSO: без сети вход действует {} ч после последней связи с сервером. "
        "Подключитесь к сети, чтобы войти.",
        o.hours);
  }
  return fmt::format(
      "Вход без сети действует {} ч после последней связи с сервером. Подключитесь к сети, чтобы войти.", o.hours);
}

}  // namespace

// Normalises the address before anything is sent, so a malformed one fails without a network call.
// `body` is taken by value, which lets "serverUrl" be removed without touching the caller's copy.
kernel::Task<std::expected<NodeAnswer, SessionError>> server_login(const AppView& app, std::string server,
                                                                   json::Json body, std::string_view path) {
  auto normalized = session::normalize_server(server);
  if (!normalized) co_return std::unexpected(SessionError::other(std::string(session::kBadServerAddress)));
  if (body.is_object()) body.erase("serverUrl");
  std::optional<std::string> login;
  // The mere presence of "email" rules out "login": {"email": 5, "login": "a"} stores the tokens
  // with no login at all, although both members are still sent to the node.
  if (const json::Json* e = json::find(body, "email")) {
    if (auto s = json::as_str(*e)) login = std::string(*s);
  } else if (auto l = json::get_str(body, "login")) {
    login = std::string(*l);
  }
  co_return co_await node_call(app, std::move(*normalized), std::move(login), body, path);
}

kernel::Task<HttpResponse> login(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto read = read_json_body(request);
  if (!read) co_return std::move(read.error());
  json::Json body = std::move(*read);
  const kernel::Headers& headers = request.headers;

  // The serverless address is handled before the node path because it has a different gate and a
  // different refusal: a bare 403 here, the 401 of `sign_in_denied` below.
  if (auto url = json::get_str(body, "serverUrl"); url && names_local_server(*url)) {
    if (!co_await check(app, headers, false)) co_return empty_refusal(403);
    co_return co_await local_sign_in(app);
  }
  if (!co_await check(app, headers, true)) co_return sign_in_denied();

  std::optional<std::string> server = usable_server(body);
  if (!server) server = app->sessions->server();
  // The serverless account has no node to sign in at.
  if (!server || names_local_server(*server)) {
    co_return json_response(400, {{"message", std::string(kNoServerText)}});
  }
  // The login and password are copied out now because `body` is moved into `server_login` further
  // down, while the offline branch, the pending entry and the post-login task need them
  // afterwards.
  std::string login_text;
  if (auto e = email_member(body)) {
    login_text = std::move(*e);
  } else if (auto l = json::get_str(body, "login")) {
    login_text = std::string(*l);
  }
  std::string password(json::get_str(body, "password").value_or(""));

  auto answer = co_await server_login(*app, *server, std::move(body), kLoginPath);
  if (!answer) {
    // Only an unreachable node leads to the offline sign-in. A node that answered, even unusably,
    // is reported through `session_error`, so an offline record cannot override its refusal.
    if (answer.error().kind == session::SessionErrorKind::Unreachable) {
      co_await app->net.report_failure();
      co_return co_await offline_login(app, *server, std::move(login_text), std::move(password));
    }
    co_return session_error(answer.error());
  }

  if (is_success(answer->status)) {
    app->net.report_success();
    // A request for a second factor parks the server, login and password under the node's user id,
    // so the second step can finish the work with them. The post-login task starts only in the
    // other branch, when tokens were really stored.
    if (asks_second_factor(answer->body)) {
      if (auto user = json::get_str(answer->body, "userId")) {
        app->pending_2fa->put(std::string(*user),
                              Pending2fa{*server, login_text, password, app->pending_2fa->now()});
      }
    } else if (answer->stored) {
      co_await start_post_login(*app, *server, login_text, password);
    }
    app->poke_account();
    set_keychain_notice(*app, answer->body);
  }
  // The node now insists on single sign-on for this login, so the record that would let the same
  // password in without a network is dropped before the answer goes out.
  if (sso_required(answer->status, answer->body)) co_await forget_offline(app->sessions, *server, login_text);

  // Success alone is not enough for a cookie: a 2xx that asks for a second factor has `stored`
  // false, and its answer leaves without one.
  std::optional<std::string> session_id;
  if (is_success(answer->status) && answer->stored) session_id = co_await open_session(app->sessions);
  co_return with_cookie(json_response(answer->status, answer->body), session_id);
}

// Checks the login and password against the session manager's offline record and turns each
// outcome into an answer. The node is not contacted. `SignedIn` is the only outcome that opens a
// window session.
kernel::Task<HttpResponse> offline_login(std::shared_ptr<const AppView> app, std::string server,
                                         std::string login, std::string password) {
  using Kind = session::OfflineLogin::Kind;
  auto job = [sessions = app->sessions, server = std::move(server), login = std::move(login),
              password = std::move(password)] { return sessions->offline_login(server, login, password); };
  session::OfflineLogin outcome;
  try {
    // If the check throws, the outcome is unknown, so the answer is the plain offline reply, the
    // same as for `NotAvailable`, and nobody is signed in.
    outcome = co_await kernel::blocking(std::move(job));
  } catch (const std::exception&) {
    co_return offline();
  }

  switch (outcome.kind) {
    case Kind::SignedIn: {
      log::info(kLogTarget, "вход без сети по прошлой сессии");
      app->poke_account();
      auto session_id = co_await open_session(app->sessions);
      co_return with_cookie(
          json_response(200, {{"offline", true}, {"requires2FA", false}, {"userId", outcome.user_id}}), session_id);
    }
    case Kind::WrongPassword:
      co_return json_response(401, {{"code", "ERR04"},
                                    {"message", "Invalid email or password"},
                                    {"offline", true},
                                    {"success", false}});
    case Kind::NotAvailable:
      co_return offline();
    case Kind::OutOfTerm:
      log::info(kLogTarget, "вход без сети: срок с последней связи вышел или часы переведены назад",
                {{"hours", std::to_string(outcome.hours)},
                 {"sso_only", outcome.sso_only ? "true" : "false"},
                 {"clock_back", outcome.clock_back ? "true" : "false"}});
      co_return json_response(503, {{"clockBack", outcome.clock_back},
                                    {"code", "OFFLINE_LOGIN_EXPIRED"},
                                    {"hours", outcome.hours},
                                    {"message", term_message(outcome)},
                                    {"offline", true},
                                    {"ssoOnly", outcome.sso_only}});
    case Kind::UserUnknown:
      log::info(kLogTarget, "вход без сети: чья запись пароля, без узла не установить");
      co_return json_response(503, {{"code", "OFFLINE_LOGIN_NEEDS_NETWORK"},
                                    {"message",
                                     "Без сети не удаётся подтвердить эту учётку на этом компьютере. Подключитесь к "
                                     "сети, чтобы войти."},
                                    {"offline", true}});
  }
  co_return offline();
}

kernel::Task<HttpResponse> login_twofactor(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto read = read_json_body(request);
  if (!read) co_return std::move(read.error());
  json::Json body = std::move(*read);
  if (!co_await check(app, request.headers, true)) co_return sign_in_denied();

  std::string user_id(json::get_str(body, "userId").value_or(""));
  // `take` removes the entry, so each path that leaves the sign-in open has to call `put_back`, or
  // the next attempt will find no server, login or password.
  std::optional<Pending2fa> entry = app->pending_2fa->take(user_id);
  // Without a pending entry the call still goes ahead against the active server, but then there is
  // no password to hand to the post-login task.
  std::optional<std::string> server = entry ? std::optional<std::string>(entry->server) : app->sessions->server();
  std::optional<std::string> normalized;
  if (server) normalized = session::normalize_server(*server);
  // Both the raw and the normalised text are compared with the serverless address. A malformed
  // address normalises to nothing, matches neither and falls through to the bad-address answer
  // below.
  if (!server || *server == session::kLocalServer || normalized == std::string(session::kLocalServer)) {
    co_return json_response(400, {{"message", std::string(kSignInExpiredText)}});
  }
  if (!normalized) co_return session_error(SessionError::other(std::string(session::kBadServerAddress)));
  std::optional<std::string> login;
  // An empty login is passed on as absent, so the tokens are not stored under an empty name.
  if (entry && !entry->login.empty()) login = entry->login;

  // Restores the entry exactly as it was taken, including its original time, so a retry does not
  // make it look newer. It copies the entry, which keeps it usable for the steps below.
  auto put_back = [&] {
    if (entry) app->pending_2fa->put(user_id, *entry);
  };
  // Calls `node_call` directly because the address is already normalised and the login comes from
  // the pending entry, not from the body.
  auto answer = co_await node_call(*app, *normalized, login, body, kTwoFactorPath);
  if (!answer) {
    if (answer.error().kind == session::SessionErrorKind::Unreachable) {
      put_back();
      co_await app->net.report_failure();
      co_return offline();
    }
    // The node answered without signing anyone in: the code may be tried again.
    if (answer.error().kind == session::SessionErrorKind::BadAnswer) put_back();
    co_return session_error(answer.error());
  }
  if (!is_success(answer->status)) {
    // A refused code, such as a mistyped one, keeps the sign-in pending, so the user need not
    // enter the password again.
    put_back();
    co_return json_response(answer->status, answer->body);
  }

  app->net.report_success();
  app->poke_account();
  std::optional<std::string> session_id;
  if (answer->stored) {
    if (entry) co_await start_post_login(*app, entry->server, entry->login, entry->password);
    session_id = co_await open_session(app->sessions);
  } else {
    // The node asks for the second factor again: the sign-in it belongs to is still pending.
    put_back();
  }
  // The interface receives the window session id as "accessToken", in place of the node's blanked
  // value. This happens only when a session was opened; otherwise the node's body goes out without
  // these members.
  if (answer->body.is_object() && session_id) {
    answer->body["accessToken"] = *session_id;
    answer->body["requires2FA"] = false;
    set_keychain_notice(*app, answer->body);
  }
  co_return with_cookie(json_response(answer->status, answer->body), session_id);
}

kernel::Task<HttpResponse> sso_emergency(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto read = read_json_body(request);
  if (!read) co_return std::move(read.error());
  json::Json body = std::move(*read);
  if (!co_await check(app, request.headers, true)) co_return sign_in_denied();

  std::optional<std::string> server = usable_server(body);
  // Unlike in `login`, the serverless address in the body is treated as if no server had been
  // named, so the active server is tried next. If that is missing or serverless as well, the
  // answer is 400.
  if (server && names_local_server(*server)) server.reset();
  if (!server) server = app->sessions->server();
  if (!server || *server == session::kLocalServer) {
    co_return json_response(400, {{"message", std::string(kNoServerText)}});
  }
  std::string login_text = email_member(body).value_or("");

  auto answer = co_await server_login(*app, *server, std::move(body), kEmergencySsoPath);
  if (!answer) {
    // There is no offline attempt here, since this route reads no password that could be checked
    // against a record.
    if (answer.error().kind == session::SessionErrorKind::Unreachable) {
      co_await app->net.report_failure();
      co_return offline();
    }
    co_return session_error(answer.error());
  }
  if (!is_success(answer->status)) co_return json_response(answer->status, answer->body);

  app->net.report_success();
  if (asks_second_factor(answer->body)) {
    if (auto user = json::get_str(answer->body, "userId")) {
      // The password slot is left empty because this route has none; the server and login are what
      // the second step takes over.
      app->pending_2fa->put(std::string(*user),
                            Pending2fa{*server, login_text, std::string(), app->pending_2fa->now()});
    }
    co_return json_response(answer->status, answer->body);
  }
  app->poke_account();
  std::optional<std::string> session_id;
  if (answer->stored) session_id = co_await open_session(app->sessions);
  co_return with_cookie(json_response(answer->status, answer->body), session_id);
}

// Signs in without any network call. It makes no access check itself: `login` does that before
// calling it, and any other caller has to do the same.
kernel::Task<HttpResponse> local_sign_in(std::shared_ptr<const AppView> app) {
  auto job = [sessions = app->sessions] { return sessions->sign_in_local(); };
  auto user = co_await kernel::blocking(std::move(job));
  if (!user) co_return session_error(user.error());
  // "workspaceId" stays null when no `local_workspace` callback is set or its record lacks the
  // member; the sign-in succeeds either way.
  json::Json workspace_id = nullptr;
  if (app->local_workspace) {
    json::Json record = co_await app->local_workspace();
    if (const json::Json* id = json::find(record, "workspaceId")) workspace_id = *id;
  }
  app->poke_account();
  auto session_id = co_await open_session(app->sessions);
  co_return with_cookie(json_response(200, {{"connected", "local"},
                                            {"success", true},
                                            {"userId", *user},
                                            {"workspaceId", workspace_id}}),
                        session_id);
}

}  // namespace q7::localapi
