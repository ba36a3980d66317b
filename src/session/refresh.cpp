// Access tokens for node requests: handing out the active account's token with its server, renewing
// it shortly before it expires (one refresh at a time), storing token answers, and learning a missing
// user id from the node's profile answer afterwards.
#include "kernel/http_client.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "session/token_limits.h"
#include "session/tokens.h"

#include <mutex>
#include <shared_mutex>

namespace q7::session {

namespace json = kernel::json;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

namespace {

constexpr std::string_view kTarget = "q7_session";

std::string access_key(std::string_view server) {
  return secrets::key(server, "access");
}
std::string refresh_key(std::string_view server) {
  return secrets::key(server, "refresh");
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// A token with `expiry` is renewed once no more than this margin is left; an unknown expiry never.
bool refresh_due(const std::optional<std::int64_t>& expiry, std::int64_t t) {
  return expiry && saturating_sub(*expiry, t) <= kRefreshWithinSecs;
}

json::Json body_or_null(std::string_view body) {
  auto parsed = json::parse(body);
  return parsed ? std::move(*parsed) : json::Json(nullptr);
}

}  // namespace

std::optional<SessionManager::FirstRead> SessionManager::first_read_known() {
  // The token lock is only tried, never waited for on a runtime thread.
  std::shared_lock lock(token_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto known = db_->active_account_known();
  if (!known) return std::nullopt;
  FirstRead f;
  f.account = std::move(*known);
  if (f.account) {
    f.due = refresh_due(f.account->access_expires_at, clock_());
    if (!f.due) {
      std::shared_lock access(access_mutex_);
      if (access_cache_ && access_cache_->server == f.account->server_url) f.token = access_cache_->token;
    }
  }
  if (!f.account || f.due || f.token) return f;
  return std::nullopt;
}

std::optional<std::shared_ptr<const BearerLine>> SessionManager::bearer_line_known_for(std::string_view server) {
  // The same reads as `first_read_known`, without copying the account.
  std::shared_lock lock(token_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  std::optional<db::Db::ActiveGlance> glance = db_->active_glance_known(server);
  if (!glance) return std::nullopt;
  if (!glance->signed_in) return std::shared_ptr<const BearerLine>();
  // A refresh due is work for `bearer_token`, whichever server it is for.
  if (refresh_due(glance->access_expires_at, clock_())) return std::nullopt;
  // Another server's token never goes to this one.
  if (!glance->same_server) return std::shared_ptr<const BearerLine>();
  std::shared_lock access(access_mutex_);
  if (access_cache_ && access_cache_->server == server) return access_cache_->line;
  return std::nullopt;
}

kernel::Task<std::optional<BearerToken>> SessionManager::bearer_token() {
  auto self = shared_from_this();
  using First = FirstRead;
  // One read of the active account decides both the server and whose token goes with it; without a
  // refresh due, the token is read in the same hop.
  // Both reads are made under the token lock, which a sign-in holds from writing the next user's
  // token until the in-memory active account is the next user: a caller that checks that copy after
  // this read (an account's pinned session) never pairs the previous user with the next one's token.
  auto read_first = [this] {
    First f;
    std::shared_lock lock(token_lock_);
    f.account = db_->active_account();
    if (!f.account) return f;
    f.due = refresh_due(f.account->access_expires_at, clock_());
    if (!f.due) f.token = cached_access(f.account->server_url);
    return f;
  };
  // Most calls find both the active account and its token in memory: then nothing waits for the
  // blocking pool.
  std::optional<First> quick = first_read_known();
  First first;
  if (quick) {
    first = std::move(*quick);
  } else {
    // Reads started before this call may be older than what it must see; one started after it is not.
    const std::uint64_t asked = first_reads_started_.load();
    auto guard = co_await first_read_lock_.lock();
    if (first_read_ && first_read_number_ > asked) {
      first = *first_read_;
    } else {
      const std::uint64_t number = ++first_reads_started_;
      first = co_await kernel::blocking(std::move(read_first));
      first_read_ = first;
      first_read_number_ = number;
    }
    // The token is not kept in one more place than it must be.
    if (first_read_lock_.waiters() == 0) first_read_.reset();
  }
  if (!first.account) co_return std::nullopt;
  std::string server = first.account->server_url;
  std::optional<std::string> token = std::move(first.token);
  if (first.due) {
    if (auto failed = co_await refresh_active()) {
      log::debug(kTarget, "токен не обновился, идём с прежним", {{"error", failed->message()}});
    }
    auto read_token = [this, server] {
      std::shared_lock lock(token_lock_);
      return cached_access(server);
    };
    token = co_await kernel::blocking(std::move(read_token));
  }
  if (!token) co_return std::nullopt;
  co_return BearerToken{std::move(server), std::move(*token)};
}

kernel::Task<std::optional<SessionError>> SessionManager::refresh_active() {
  auto self = shared_from_this();
  auto read_active = [this] { return db_->active_account(); };
  auto b = co_await kernel::blocking(read_active);
  if (!b) co_return SessionError::other(std::string(kNoSignIn));
  // The serverless account has no tokens.
  if (b->server_url == kLocalServer) co_return std::nullopt;

  auto guard = co_await refresh_lock_.lock();
  // Whoever held the lock before us may just have renewed the token: a new expiry well ahead means
  // there is nothing left to do.
  auto renewed_meanwhile = [this, before = b->access_expires_at] {
    auto c = db_->active_account();
    return c && c->access_expires_at && c->access_expires_at != before &&
           saturating_sub(*c->access_expires_at, clock_()) > kFreshForSecs;
  };
  bool renewed = co_await kernel::blocking(std::move(renewed_meanwhile));
  if (renewed) co_return std::nullopt;
  std::string server = b->server_url;
  co_return co_await refresh_server(std::move(server));
}

kernel::Task<std::optional<SessionError>> SessionManager::refresh_server(std::string server) {
  struct Stored {
    std::optional<std::string> refresh;
    std::optional<std::string> access;
  };
  auto read_stored = [this, server] {
    return Stored{secrets_->get(refresh_key(server)), secrets_->get(access_key(server))};
  };
  Stored stored = co_await kernel::blocking(std::move(read_stored));
  // Without a refresh token the node could only refuse.
  if (!stored.refresh) co_return SessionError::http_status(401);

  auto client = http_.client();
  if (!client) co_return SessionError::unreachable();
  kernel::ClientRequest request;
  request.method = "POST";
  request.url = server + "/v1/auth/refresh";
  request.headers.add("x-ostrel-background", "1");
  request.headers.add("Cookie", "refreshToken=" + *stored.refresh);
  request.headers.add("Content-Type", "application/json");
  json::Json body = json::Json::object();
  body["refreshToken"] = *stored.refresh;
  request.body = json::dump(body);
  request.total_timeout = kRefreshTimeout;

  auto answer = co_await client->send(std::move(request));
  // A head we cannot read came from a node that is there: not the same as no answer at all.
  if (!answer) co_return client_failure(answer.error());
  json::Json value = body_or_null(answer->body);
  if (!is_success(answer->status)) co_return SessionError::http_status(answer->status, without_tokens(value));
  auto tokens = Tokens::from_body(value);
  if (!tokens) co_return SessionError::other(std::string(kNoTokenInAnswer));

  RefreshCheck check{*stored.refresh, stored.access};
  auto store = [this, server, t = std::move(*tokens), check = std::move(check)] {
    return store_tokens_from(server, std::nullopt, t, check);
  };
  auto applied = co_await kernel::blocking(std::move(store));
  if (!applied) co_return applied.error();
  if (*applied) {
    std::string learn_for = server;
    co_await fill_user_id(std::move(learn_for));
  }
  co_return std::nullopt;
}

std::expected<bool, SessionError> SessionManager::store_tokens_from(std::string_view server,
                                                                    std::optional<std::string_view> login,
                                                                    const Tokens& tokens,
                                                                    std::optional<RefreshCheck> check) {
  const std::string s(server);
  std::lock_guard lock(token_lock_);
  // Answers fetched for the account as it was are written before its answers may be stashed.
  write_queued_locked();
  // Whichever way this ends, a refused secret write included, the in-memory copy of the active account
  // is read again: the rows may have changed (a user id cleared, a stash made) before the failure.
  struct ReloadOnExit {
    SessionManager& manager;
    ~ReloadOnExit() { manager.reload_active(); }
  } reload_on_exit{*this};

  if (check) {
    auto stored_refresh = secrets_->get(refresh_key(s));
    auto stored_access = secrets_->get(access_key(s));
    if (!stored_refresh || *stored_refresh != check->sent_refresh || stored_access != check->stored_access) {
      log::info(kTarget, "ответ обновления токена опоздал: вход на узле сменился, ответ не применён");
      return false;
    }
  }

  note_server(s);
  const std::optional<std::string> existing = user_id_of(s);

  // Cached answers follow the user: another user's answers wait under their own stash. Whenever the
  // server's user changes, or may have changed, the stash is made, and the windows the user before
  // signed in end with it (below).
  bool user_changes = true;
  if (check) {
    user_changes = tokens.user_id && existing && *tokens.user_id != *existing;
    if (user_changes) db_->stash_cache(s, *existing);
  } else if (!existing) {
    db_->stash_cache(s, cached_profile_user(s).value_or("?"));
  } else if (tokens.user_id && *tokens.user_id != *existing) {
    db_->stash_cache(s, *existing);
  } else if (!tokens.user_id) {
    db_->stash_cache(s, *existing);
    db_->clear_user_id(s);
  } else {
    user_changes = false;
  }

  if (auto ok = secrets_->set(access_key(s), tokens.access_token); !ok) {
    return std::unexpected(SessionError::other(ok.error()));
  }
  if (tokens.refresh_token) {
    if (auto ok = secrets_->set(refresh_key(s), *tokens.refresh_token); !ok) {
      return std::unexpected(SessionError::other(ok.error()));
    }
  } else if (!check) {
    // A sign-in without a refresh token must not leave an older sign-in's one behind.
    secrets_->remove(refresh_key(s));
  }

  std::optional<std::int64_t> expiry;
  if (tokens.expires_in) expiry = saturating_add(clock_(), *tokens.expires_in);
  db::Account row{.server_url = s,
                  .user_id = tokens.user_id,
                  .login = login ? std::optional<std::string>(std::string(*login)) : std::nullopt,
                  .access_expires_at = expiry,
                  .active = true};
  auto active = db_->active_account();
  if (check && (!active || active->server_url != s)) {
    // Renewing a server that is not the active one must not make it active.
    db_->update_account(row);
  } else {
    if (auto ok = db_->upsert_active(row); !ok) {
      return std::unexpected(SessionError::other(ok.error().message));
    }
    if (!check && !login && (!tokens.user_id || tokens.user_id != existing)) db_->clear_login(s);
  }
  if (user_changes) {
    // A window of the user before would otherwise be served this user's data and write into this
    // user's account. Its ids are not kept as recently closed: a sign-out from such a window must not
    // end the new user's session.
    for (const std::string& h : db_->local_sessions_of(s)) db_->drop_local_session(h);
  }

  set_access_cache(AccessCache{s, tokens.access_token});
  if (tokens.user_id) db_->unstash_cache(s, *tokens.user_id);
  return true;
}

kernel::Task<void> SessionManager::fill_user_id(std::string server) {
  auto self = shared_from_this();
  struct Start {
    bool known = false;
    std::optional<std::string> token;
  };
  auto read_start = [this, server] {
    for (const db::Account& a : db_->accounts()) {
      if (a.server_url == server && a.user_id) return Start{true, std::nullopt};
    }
    return Start{false, cached_access(server)};
  };
  Start start = co_await kernel::blocking(std::move(read_start));
  if (start.known || !start.token) co_return;

  auto client = http_.client();
  if (!client) co_return;
  kernel::ClientRequest request;
  request.method = "GET";
  request.url = server + "/v1/me";
  request.headers.add("Authorization", "Bearer " + *start.token);
  request.headers.add("x-ostrel-background", "1");
  request.total_timeout = kProfileTimeout;
  auto answer = co_await client->send(std::move(request));
  if (!answer || !is_success(answer->status)) co_return;
  auto id = me_id(body_or_null(answer->body));
  if (!id) co_return;

  auto learn = [this, server, token = std::move(*start.token), id = std::move(*id)] {
    std::lock_guard lock(token_lock_);
    // A sign-in or refresh that changed the token meanwhile may belong to another user.
    if (cached_access(server) != token) return;
    if (db_->set_user_id_if_unset(server, id)) db_->unstash_cache(server, id);
    reload_active();
  };
  co_await kernel::blocking(std::move(learn));
}

}  // namespace q7::session
