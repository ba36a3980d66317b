/*
 * Carries out sign-in, sign-out and account switching by changing the database rows and the secret
 * store first and the in-memory copies after them. Most account changes follow one path: take the
 * token lock, write the queued answers while their owner is still signed in, change the rows and
 * tokens, drop the cached token, then call reload_active so that readers see the result. Public
 * entry points that take a server address from outside normalise it first, because settings,
 * tokens and rows are all keyed by that exact text. Offline sign-in rests on a record per server
 * kept in the settings, and local sessions are known to the database only by their hash.
 */
#include "session/session_manager.h"

#include "kernel/json.h"
#include "kernel/text.h"
#include "kernel/uuid.h"
#include "session/session_helpers.h"
#include "session/token_limits.h"

#include <algorithm>
#include <vector>

namespace q7::session {

namespace json = kernel::json;

namespace {

constexpr std::string_view kLocalUserIdSetting = "local_user_id";
constexpr std::string_view kOfflineLoginPrefix = "offline_login:";
constexpr std::string_view kProfilePath = "/v1/me";

// One sign-out at a time in the whole process, taken before the manager's token lock.
std::mutex& sign_out_lock() {
  // A function-local static is made on first use, once even when threads race for it, and is
  // shared by all managers of the process.
  static std::mutex m;
  return m;
}

std::string session_manager_access_key(std::string_view server) {
  return secrets::key(server, "access");
}
std::string session_manager_refresh_key(std::string_view server) {
  return secrets::key(server, "refresh");
}
// The server address is part of the setting's name, so each server has one offline record and a
// new login there replaces the one before.
std::string offline_key(std::string_view server) {
  return std::string(kOfflineLoginPrefix) + std::string(server);
}

// The hash of the session id this thread checked last. A window's calls come one after another with
// the same id, and its SHA-256 costs more than the rest of the check; the hash depends on the id alone,
// so nothing can make it stale. Only the last id is held, on the thread that checked it.
const std::string& session_hash(std::string_view id) {
  thread_local std::string last_id;
  thread_local std::string last_hash;
  // The test for an empty hash covers a thread's first call: without it an empty id would equal
  // the fresh last_id and get an empty hash back.
  if (last_hash.empty() || last_id != id) {
    last_hash = hash(id);
    last_id.assign(id);
  }
  return last_hash;
}

// 32 hex digits of a new random UUID (its simple form).
std::string simple_uuid() {
  std::string u = kernel::new_uuid_v4();
  // The 36 characters of the usual form lose their 4 hyphens, which leaves 32.
  std::erase(u, '-');
  return u;
}

}  // namespace

SessionManager::SessionManager(Passkey, std::shared_ptr<db::Db> db,
                               std::shared_ptr<secrets::SecretStore> secrets, kernel::Http http, Clock clock)
    : db_(std::move(db)), secrets_(std::move(secrets)), http_(std::move(http)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so the default is put in here and the other methods can
  // call clock_ without a check.
  if (!clock_) clock_ = [] { return now(); };
}

std::shared_ptr<SessionManager> SessionManager::create(std::shared_ptr<db::Db> db,
                                                       std::shared_ptr<secrets::SecretStore> secrets,
                                                       kernel::Http http, Clock clock) {
  auto m = std::make_shared<SessionManager>(Passkey{}, std::move(db), std::move(secrets), std::move(http),
                                            std::move(clock));
  // The first read happens before the manager is handed out, so no caller sees it without the
  // account that the database already holds.
  m->reload_active();
  return m;
}

// --- Active account ----------------------------------------------------------------------------------

std::optional<db::Account> SessionManager::active() const {
  std::lock_guard lock(active_mutex_);
  return active_;
}

std::optional<std::string> SessionManager::server() const {
  std::lock_guard lock(active_mutex_);
  if (!active_) return std::nullopt;
  return active_->server_url;
}

bool SessionManager::is_local_mode() const {
  // An optional without a value never equals the address, so having no active account counts as
  // not local.
  return server() == kLocalServer;
}

void SessionManager::reload_active() {
  std::lock_guard order(reload_mutex_);
  // The database is read before active_mutex_ is taken, so callers of active and server never wait
  // for SQLite, only for the short move below.
  auto current = db_->active_account();
  std::lock_guard lock(active_mutex_);
  active_ = std::move(current);
  // Raised while active_mutex_ is still held and also when the account read is the same as before:
  // a new number means "read again", not "different".
  active_version_.fetch_add(1, std::memory_order_acq_rel);
}

// --- Access cache ------------------------------------------------------------------------------------

void SessionManager::set_access_cache(std::optional<AccessCache> value) {
  // The header line is built before the lock is taken, so readers are shut out only for the
  // assignment, and a token is never visible with the line of another one.
  if (value) value->line = std::make_shared<const BearerLine>(bearer_line(value->token));
  std::unique_lock lock(access_mutex_);
  access_cache_ = std::move(value);
}

bool SessionManager::access_cache_holds(std::string_view server) {
  std::shared_lock lock(access_mutex_);
  return access_cache_ && access_cache_->server == server;
}

std::optional<std::string> SessionManager::cached_access(std::string_view server) {
  {
    // The shared lock ends with this block because set_access_cache below takes the same mutex
    // alone, and a thread that still held it shared would block itself.
    std::shared_lock lock(access_mutex_);
    if (access_cache_ && access_cache_->server == server) return access_cache_->token;
  }
  auto token = secrets_->get(session_manager_access_key(server));
  // A missing token is not remembered, so the next call asks the secret store again.
  if (!token) return std::nullopt;
  set_access_cache(AccessCache{std::string(server), *token});
  return token;
}

// --- Accounts ------------------------------------------------------------------------------------------

bool SessionManager::access_fresh() {
  auto a = db_->active_account();
  if (!a || !a->access_expires_at) return false;
  // The comparison is strict: with the 120 s named in the header and an expiry of 1000, the token
  // is fresh at 879 (121 left) and no longer at 880 (120 left). An expiry already past gives a
  // negative difference and so false.
  return saturating_sub(*a->access_expires_at, clock_()) > kFreshForSecs;
}

bool SessionManager::switch_to(std::string_view server) {
  auto s = normalize_server(server);
  if (!s) return false;
  std::lock_guard tokens(token_lock_);
  // Queued answers are checked against the signed-in owner when they are written, so they must go
  // out before another account becomes active, or they would be discarded.
  write_queued_locked();
  set_access_cache(std::nullopt);
  bool ok = db_->activate(*s);
  // Runs after a failed activation too, so the memory copy matches the database whatever the
  // outcome.
  reload_active();
  return ok;
}

std::expected<void, SessionError> SessionManager::adopt(std::string_view server,
                                                        std::optional<std::string_view> login,
                                                        const Tokens& tokens) {
  auto s = normalize_server(server);
  if (!s) return std::unexpected(SessionError::other(std::string(kBadServerAddress)));
  // Passing no refresh check makes this a sign-in, which also makes the server active. The boolean
  // inside the result matters only to refreshes, so only the error is passed on.
  auto stored = store_tokens_from(*s, login, tokens, std::nullopt);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

void SessionManager::logout(std::string_view server) {
  auto s = normalize_server(server);
  if (!s) return;
  std::lock_guard one_sign_out(sign_out_lock());
  std::lock_guard tokens(token_lock_);
  // The profile the offline record keeps may be among the answers still queued.
  write_queued_locked();

  // The newest cached profile is copied into the offline record, from which a later offline
  // sign-in can restore it. A cached body that does not parse clears the kept profile; with no
  // cached answer the record stays as it is.
  if (auto record = offline_record(*s)) {
    if (auto cached = db_->cache_get(*s, kProfilePath)) {
      auto parsed = json::parse(cached->body);
      record->me = parsed ? std::optional<json::Json>(std::move(*parsed)) : std::nullopt;
      put_offline_record(*s, *record);
    }
  }
  // The user id comes from the account row, so this has to run before delete_account. An account
  // without a known user id has nothing to file the answers under, and the stash is skipped.
  if (auto user = user_id_of(*s)) db_->stash_cache(*s, *user);
  secrets_->remove(session_manager_access_key(*s));
  secrets_->remove(session_manager_refresh_key(*s));
  {
    // A sign-out request from one of these windows may still arrive after the row is gone.
    std::vector<std::string> sessions = db_->local_sessions_of(*s);
    // One time is taken for the whole batch, so all sessions of this account leave the retired
    // list together.
    std::int64_t t = clock_();
    std::lock_guard lock(retired_mutex_);
    for (const std::string& h : sessions) {
      drop_old_retired_locked(t);
      retire_locked(h, t);
    }
  }
  db_->delete_account(*s);
  // Signing out of an account that is not the active one must not cost the active one its token in
  // memory, hence the check of the server.
  if (access_cache_holds(*s)) set_access_cache(std::nullopt);
  reload_active();
}

std::expected<std::string, SessionError> SessionManager::sign_in_local() {
  std::lock_guard tokens(token_lock_);
  // Read and created under the token lock, so two sign-ins at the same moment cannot each make an
  // id and leave the account with one and the setting with the other.
  auto user = db_->setting(kLocalUserIdSetting);
  if (!user) {
    user = kernel::new_uuid_v4();
    db_->set_setting(kLocalUserIdSetting, *user);
  }
  db::Account a{.server_url = std::string(kLocalServer),
                .user_id = *user,
                .login = std::nullopt,
                .access_expires_at = std::nullopt,
                .active = true};
  if (auto ok = db_->upsert_active(a); !ok) {
    // The write failed, so the memory copy is read again to show what the database really holds.
    reload_active();
    return std::unexpected(SessionError::other(ok.error().message));
  }
  set_access_cache(std::nullopt);
  reload_active();
  return *user;
}

bool SessionManager::touch_due() {
  std::lock_guard lock(last_touch_mutex_);
  // last_touch_ starts at 0, so with a normal clock the first call is due. With the 600 s of the
  // header, a stamp at 1000 makes 1599 too early and 1600 due.
  return clock_() - last_touch_ >= kTouchOnlineEverySecs;
}

bool SessionManager::touch_online() {
  std::int64_t t = clock_();
  {
    std::lock_guard lock(last_touch_mutex_);
    if (t - last_touch_ < kTouchOnlineEverySecs) return false;
    // The time is claimed under the same lock as the test, so of two threads arriving together
    // only one goes on. It is claimed before the record is looked up, so a call that finds none
    // also starts a new interval.
    last_touch_ = t;
  }
  auto s = server();
  if (!s || *s == kLocalServer) return false;
  auto record = offline_record(*s);
  if (!record) return false;
  record->online_at = t;
  put_offline_record(*s, *record);
  return true;
}

std::optional<std::string> SessionManager::cached_profile_user(std::string_view server) {
  auto cached = db_->cache_get(server, kProfilePath);
  if (!cached) return std::nullopt;
  auto parsed = json::parse(cached->body);
  if (!parsed) return std::nullopt;
  return me_id(*parsed);
}

std::optional<std::string> SessionManager::user_id_of(std::string_view server) {
  for (const db::Account& a : db_->accounts()) {
    // The row's own user id may be missing, so none means either an unknown server or an account
    // whose user is not known yet.
    if (a.server_url == server) return a.user_id;
  }
  return std::nullopt;
}

// --- Keychain and secrets ----------------------------------------------------------------------------

void SessionManager::keep_index(std::shared_ptr<secrets::SecretStore> index_store,
                                std::string profile_service, std::filesystem::path data_dir) {
  std::vector<std::string> servers;
  for (const db::Account& a : db_->accounts()) {
    // The serverless account is left out: sign_in_local stores no tokens for it.
    if (a.server_url != kLocalServer) servers.push_back(a.server_url);
  }
  secrets::index_note(*index_store, profile_service, data_dir, servers);
  std::lock_guard lock(index_mutex_);
  // The arguments are moved only here, after index_note has used them. From now on note_server has
  // a binding to work with; before that it does nothing.
  index_binding_ = IndexBinding{std::move(profile_service), std::move(index_store), std::move(data_dir)};
}

void SessionManager::note_server(std::string_view server) {
  std::lock_guard lock(index_mutex_);
  if (!index_binding_) return;
  std::string one(server);
  secrets::index_note(*index_binding_->index_store, index_binding_->profile_service, index_binding_->data_dir,
                      std::span<const std::string>(&one, 1));
}

std::size_t SessionManager::forget_all_secrets() {
  {
    std::lock_guard lock(index_mutex_);
    if (index_binding_) secrets::index_forget(*index_binding_->index_store, index_binding_->profile_service);
  }
  std::size_t erased = 0;
  for (const db::Account& a : db_->accounts()) {
    for (const std::string& k : {session_manager_access_key(a.server_url), session_manager_refresh_key(a.server_url)}) {
      // Looked up before the removal because the result counts tokens, not accounts: two accounts
      // with both tokens give 4. The account rows themselves stay.
      if (secrets_->get(k)) ++erased;
      secrets_->remove(k);
    }
  }
  set_access_cache(std::nullopt);
  return erased;
}

std::vector<std::string> SessionManager::held_secrets() {
  std::vector<std::string> out;
  for (const db::Account& a : db_->accounts()) {
    for (const std::string& k : {session_manager_access_key(a.server_url), session_manager_refresh_key(a.server_url)}) {
      if (auto value = secrets_->get(k); value && !value->empty()) out.push_back(std::move(*value));
    }
  }
  {
    std::shared_lock lock(access_mutex_);
    // The token in memory is added as well, in case the store no longer holds it; the same value
    // may therefore appear twice in the list.
    if (access_cache_ && !access_cache_->token.empty()) out.push_back(access_cache_->token);
  }
  return out;
}

std::size_t SessionManager::migrate_legacy_secrets(secrets::SecretStore& legacy) {
  std::size_t moved = 0;
  for (const db::Account& a : db_->accounts()) {
    if (!a.user_id || a.server_url == kLocalServer) continue;
    const std::string ak = session_manager_access_key(a.server_url);
    const std::string rk = session_manager_refresh_key(a.server_url);
    // A token already in this profile's own store wins and is never overwritten by the legacy one.
    if (secrets_->get(ak)) continue;
    auto access = legacy.get(ak);
    if (!access) continue;
    // The shared record served every data folder: a token of another user is not ours to take.
    if (secrets::token_user(*access) != a.user_id) continue;
    auto refresh = legacy.get(rk);
    // The index learns of the server before its first token is stored, so no moved token belongs
    // to a server the index was not told about.
    note_server(a.server_url);
    if (!secrets_->set(ak, *access)) continue;
    // The legacy entries are removed only once every write has worked, so a failed write leaves
    // the shared record as it was. A missing refresh token does not stop the move.
    if (refresh && !secrets_->set(rk, *refresh)) continue;
    legacy.remove(ak);
    legacy.remove(rk);
    ++moved;
  }
  return moved;
}

// --- Offline sign-in ---------------------------------------------------------------------------------

std::optional<OfflineRecord> SessionManager::offline_record(std::string_view server) {
  auto text = db_->setting(offline_key(server));
  if (!text) return std::nullopt;
  auto record = OfflineRecord::from_json(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void SessionManager::put_offline_record(std::string_view server, const OfflineRecord& record) {
  db_->set_setting(offline_key(server), record.to_json());
}

void SessionManager::remember_offline_login(std::string_view server, std::string_view login,
                                            std::string_view password) {
  auto s = normalize_server(server);
  if (!s) return;
  std::string_view l = kernel::text::trim_white(login);
  // A blank login or an empty password writes nothing, and a record already stored stays
  // untouched.
  if (password.empty() || l.empty()) return;
  auto user = user_id_of(*s);
  auto old = offline_record(*s);

  OfflineRecord r;
  r.login = std::string(l);
  r.user_id = user;
  r.verifier = offline_login::make_verifier(password);
  r.online_at = clock_();
  // The profile is carried over only when both user ids are known and equal, so one user's profile
  // never ends up in another's record.
  if (old && old->user_id && user && *old->user_id == *user) r.me = old->me;
  // The term and the single sign-on mark belong to the login and are kept only for the same one,
  // while server_time below belongs to the server and is kept for any login.
  if (old && offline_login::same_login(old->login, login)) {
    r.hours = old->hours;
    r.sso_only = old->sso_only;
  }
  if (old) r.server_time = old->server_time;
  put_offline_record(*s, r);
}

OfflineLogin SessionManager::offline_login(std::string_view server, std::string_view login,
                                           std::string_view password) {
  using Kind = OfflineLogin::Kind;
  auto s = normalize_server(server);
  if (!s) return OfflineLogin::of(Kind::NotAvailable);
  auto record = offline_record(*s);
  if (!record) return OfflineLogin::of(Kind::NotAvailable);
  if (!offline_login::same_login(record->login, login)) return OfflineLogin::of(Kind::NotAvailable);
  // The password is checked before the term, so only someone who knows it learns whether and how
  // the term ended. A different login is answered above as NotAvailable, not as a wrong password.
  if (!offline_login::check(password, record->verifier)) return OfflineLogin::of(Kind::WrongPassword);
  offline_login::Term term = record->within_term(clock_());
  if (term.check != offline_login::TermCheck::Valid) {
    return OfflineLogin::out_of_term(term.hours, record->sso_only.value_or(false),
                                     term.check == offline_login::TermCheck::ClockBack);
  }

  // Taken only now, so the slow password check does not hold up token readers; everything that
  // follows changes rows and tokens.
  std::lock_guard tokens(token_lock_);
  write_queued_locked();
  std::optional<db::Account> row;
  for (db::Account& a : db_->accounts()) {
    if (a.server_url == *s) row = std::move(a);
  }
  std::optional<std::string> user = record->user_id;
  // A record without a user id may borrow the one of the account row, but only when both carry the
  // same login; otherwise nothing says whose record it is.
  if (!user && row && row->login && row->user_id && offline_login::same_login(*row->login, record->login)) {
    user = row->user_id;
  }
  if (!user) return OfflineLogin::of(Kind::UserUnknown);

  // The user is known at this point, so a row without a user id does not compare equal and is
  // replaced like that of another user.
  if (row && row->user_id == user) {
    db_->activate(*s);
  } else {
    if (row) {
      // Another (or an unknown) user held this server: their answers wait for their next sign-in,
      // and their tokens must not serve the new user.
      std::string suffix = row->user_id ? *row->user_id : cached_profile_user(*s).value_or("?");
      db_->stash_cache(*s, suffix);
      secrets_->remove(session_manager_access_key(*s));
      secrets_->remove(session_manager_refresh_key(*s));
      db_->delete_account(*s);
    }
    db::Account a{.server_url = *s,
                  .user_id = *user,
                  .login = record->login,
                  .access_expires_at = std::nullopt,
                  .active = true};
    if (!db_->upsert_active(a)) {
      // The former row may already be deleted here, so the memory copy must be read again before
      // giving up.
      reload_active();
      return OfflineLogin::of(Kind::NotAvailable);
    }
  }
  db_->unstash_cache(*s, *user);
  set_access_cache(std::nullopt);
  // Looked up after the unstash, which may have brought a profile back. The record's copy only
  // fills a gap and never replaces a cached answer.
  if (!db_->cache_get(*s, kProfilePath) && record->me) {
    db_->cache_put(
        *s, kProfilePath,
        db::Cached{.status = 200, .content_type = "application/json", .body = json::dump(*record->me)});
  }
  reload_active();
  return OfflineLogin::signed_in(*user);
}

void SessionManager::forget_offline_login(std::string_view server, std::string_view login) {
  auto s = normalize_server(server);
  if (!s) return;
  auto record = offline_record(*s);
  // The record is deleted only when its login matches, so another login's offline sign-in on the
  // same server survives.
  if (record && offline_login::same_login(record->login, login)) db_->delete_setting(offline_key(*s));
}

void SessionManager::forget_offline_login_active() {
  auto a = db_->active_account();
  if (!a || a->server_url == kLocalServer) return;
  std::string login;
  if (a->login) {
    login = *a->login;
  } else {
    auto record = offline_record(a->server_url);
    if (!record) return;
    // A record that names another user is not this account's to forget.
    if (record->user_id && (!a->user_id || *a->user_id != *record->user_id)) return;
    // An account row without a login uses the record's own, so the comparison in
    // forget_offline_login then succeeds.
    login = record->login;
  }
  forget_offline_login(a->server_url, login);
}

// --- Local sessions ----------------------------------------------------------------------------------

void SessionManager::retire_locked(const std::string& id_hash, std::int64_t at) {
  // Retiring a hash again overwrites its time, so its period starts anew.
  retired_[id_hash] = at;
}

void SessionManager::drop_old_retired_locked(std::int64_t t) {
  // With the 600 s of the header, an entry exactly 600 s old stays and one of 601 s goes.
  std::erase_if(retired_, [t](const auto& entry) { return t - entry.second > kRetiredSessionSecs; });
}

std::optional<std::string> SessionManager::open_local_session() {
  auto s = server();
  if (!s) return std::nullopt;
  // Two random UUIDs make an id of 64 hex digits.
  std::string id = simple_uuid() + simple_uuid();
  // The database gets only the hash; the id itself is handed to the caller and cannot be read back
  // later.
  db_->add_local_session(hash(id), *s);
  return id;
}

bool SessionManager::check_local_session(std::string_view id) {
  auto owner = db_->local_session_server(hash(id));
  auto s = server();
  // A session of an account that is not active fails here, though its row still exists; it passes
  // again once that account is switched back to.
  return owner && s && *owner == *s;
}

std::optional<bool> SessionManager::check_local_session_known(std::string_view id) {
  // Asked for every forwarded call: the active server is read into this thread's own buffer, which
  // keeps its room, and compared where the memo holds the owner, so nothing is copied anew.
  thread_local std::string active_server;
  bool signed_in = false;
  {
    std::lock_guard lock(active_mutex_);
    if (active_) {
      signed_in = true;
      active_server.assign(active_->server_url);
    } else {
      active_server.clear();
    }
  }
  const std::optional<bool> same = db_->local_session_known_for(session_hash(id), active_server);
  if (!same) return std::nullopt;
  // Without an active account the buffer is empty, and signed_in makes the answer false whatever
  // the comparison with that empty text gave.
  return signed_in && *same;
}

void SessionManager::close_local_session(std::string_view id) {
  std::string h = hash(id);
  db_->drop_local_session(h);
  std::int64_t t = clock_();
  std::lock_guard lock(retired_mutex_);
  drop_old_retired_locked(t);
  // The hash is kept with its closing time, so a sign-out request that arrives after the close is
  // still recognised by check_logout_session.
  retire_locked(h, t);
}

bool SessionManager::check_logout_session(std::string_view id) {
  std::string h = hash(id);
  // The owner is not compared with the active server, since a sign-out may name a session of any
  // account.
  if (db_->local_session_server(h)) return true;
  std::lock_guard lock(retired_mutex_);
  // Old entries are dropped before the lookup, so an expired one is not accepted merely because no
  // session was closed since.
  drop_old_retired_locked(clock_());
  return retired_.contains(h);
}

}  // namespace q7::session
