// The session manager: the one shared owner of who is signed in. It keeps the active account of
// desktop.db, the access tokens in front of the secret store and their renewal shortly before they
// expire (one refresh at a time), the local window sessions, offline sign-in, sign-out, switching
// accounts, taking over accounts from imports and hand-offs, and the keychain index bookkeeping.
//
// Threads: the operations marked "blocking" work on SQLite and the secret store (the keychain) and
// must run on the blocking pool (`kernel::blocking`), never on a runtime worker. The asynchronous ones
// (`bearer_token`, `fill_user_id`) hop to the blocking pool themselves. `active`, `server` and
// `is_local_mode` read an in-memory copy of the active account and are safe anywhere.
//
// Locks, always taken in this order: the process-wide sign-out lock, `token_lock_` (held alone by every
// write of tokens and account rows, shared by those that only read them), `cache_write_lock_`, the copy
// of the active account, the database's own mutex. `refresh_lock_` is asynchronous and held across the
// refresh request; `token_lock_` is never held across a request.
#pragma once
#include "kernel/contracts.h"
#include "kernel/coro_sync.h"
#include "kernel/task.h"
#include "session/db.h"
#include "session/offline_login.h"
#include "session/secrets.h"
#include "session/tokens.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::session {

// The stored offline sign-in record (the manager's own `offline_login` operation hides the namespace
// of the same name inside the class).
using OfflineRecord = offline_login::OfflineLogin;

// The outcome of an offline sign-in.
struct OfflineLogin {
  enum class Kind {
    SignedIn,       // `user_id` is now the active account's user
    WrongPassword,  // the password does not match the record's verifier
    NotAvailable,   // no usable record for this server and login, or the account could not be written
    OutOfTerm,      // the record's term is over (`hours`, `sso_only`, `clock_back` say how)
    UserUnknown,    // neither the record nor the account says whose record it is
  };
  Kind kind = Kind::NotAvailable;
  std::string user_id;      // SignedIn
  std::uint32_t hours = 0;  // OutOfTerm: the term that was applied
  bool sso_only = false;    // OutOfTerm: the account signs in only through single sign-on
  bool clock_back = false;  // OutOfTerm: the computer's clock was set back (else the term ran out)

  static OfflineLogin signed_in(std::string user) {
    return {Kind::SignedIn, std::move(user), 0, false, false};
  }
  static OfflineLogin of(Kind k) { return {k, {}, 0, false, false}; }
  static OfflineLogin out_of_term(std::uint32_t h, bool sso, bool back) {
    return {Kind::OutOfTerm, {}, h, sso, back};
  }
  friend bool operator==(const OfflineLogin&, const OfflineLogin&) = default;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // Unix time in whole seconds; tests move it at will.
  using Clock = std::function<std::int64_t()>;

  // Blocking: reads the active account once. An empty `clock` means the wall clock (`now`).
  static std::shared_ptr<SessionManager> create(std::shared_ptr<db::Db> db,
                                                std::shared_ptr<secrets::SecretStore> secrets,
                                                kernel::Http http, Clock clock = {});

  const std::shared_ptr<db::Db>& db() const { return db_; }
  const std::shared_ptr<secrets::SecretStore>& secrets() const { return secrets_; }
  std::int64_t clock_now() const { return clock_(); }

  // --- Active account (in-memory copy, never blocks) ---------------------------------------------

  // The active account as last read; every write of the manager reads it again.
  std::optional<db::Account> active() const;
  // Changes whenever the in-memory copy is read again (never 0): a caller that saw the same number
  // before looks at the same active account.
  std::uint64_t active_version() const { return active_version_.load(std::memory_order_acquire); }
  // The active account's server address.
  std::optional<std::string> server() const;
  // The active account is the serverless one.
  bool is_local_mode() const;
  // Blocking: reads the active account again (after a change of desktop.db made outside the manager).
  void reload_active();

  // --- Accounts and tokens (blocking) --------------------------------------------------------------

  // The active account's token expiry is known and more than 120 s ahead.
  bool access_fresh();
  // The access token of `server` (normalised): from the in-memory copy when it holds that server,
  // else from the secret store (and then kept in memory).
  std::optional<std::string> cached_access(std::string_view server);
  // Makes a known account active; false for an unknown one (the in-memory token is dropped anyway).
  bool switch_to(std::string_view server);
  // Takes over an account whose tokens came from elsewhere (migration, web sign-in exchange).
  std::expected<void, SessionError> adopt(std::string_view server, std::optional<std::string_view> login,
                                          const Tokens& tokens);
  // Signs out of `server`: its tokens and account row go; its cached answers are stashed for the
  // user's next sign-in; its local sessions are remembered as retired; the offline record stays.
  void logout(std::string_view server);
  // Signs into the serverless account; its user id is made once per installation.
  std::expected<std::string, SessionError> sign_in_local();
  // Stamps the offline record of the active server as online, at most once per 600 s; true when it
  // stamped.
  bool touch_online();
  // Whether `touch_online` would stamp now; reads only memory.
  bool touch_due();
  // Stores a token answer for `server`. With `check` (a refresh), the answer is applied only while the
  // stored tokens are still those the refresh was sent with; `false` means it came too late and
  // nothing was written. Without `check` (a sign-in) the server becomes the active account.
  std::expected<bool, SessionError> store_tokens_from(std::string_view server,
                                                      std::optional<std::string_view> login,
                                                      const Tokens& tokens,
                                                      std::optional<RefreshCheck> check);

  // --- Tokens for node requests (asynchronous) ---------------------------------------------------

  // The active account's server with its access token, renewed first when 119 s or less remain.
  // Never fails: a refresh that does not work leaves the stored token in use (the node's 401 then
  // tells the caller). None without an active account or without a stored token.
  kernel::Task<std::optional<BearerToken>> bearer_token();
  // The token `bearer_token` would hand out for `server`, when memory alone tells (the active account
  // and its token in memory, no refresh due, the token lock free), with its header value made once
  // when memory took the token: a null line when the active account is missing or belongs to another
  // server; none leaves the question to `bearer_token`. Never blocks, copies nothing; a new token
  // comes with a new line.
  std::optional<std::shared_ptr<const BearerLine>> bearer_line_known_for(std::string_view server);
  // Learns a missing user id of `server` from the node's profile answer; fails silently.
  kernel::Task<void> fill_user_id(std::string server);
  // Renews the active account's tokens at the node, under the refresh lock that `bearer_token` takes
  // too: nothing when that worked, was not needed (the serverless account; another caller renewed
  // them while this one waited for the lock) or came too late to apply; the reason otherwise. A
  // refusal carries the node's status and answer with its token values blanked; a missing refresh
  // token counts as a refusal 401 with a null answer.
  kernel::Task<std::optional<SessionError>> refresh_active();

  // --- Response cache of forwarded reads (blocking) -------------------------------------------------

  // Who a forwarded request was sent for: the active account's server and user when it started and
  // the access token it carried (none when it carried none).
  struct CacheOwner {
    std::string server;
    std::optional<std::string> user_id;
    std::optional<std::string> token;
  };
  // Stores a node answer under (owner's server, path) only while that owner is still the one signed
  // in: a sign-in of another user in between has stashed the old user's answers, and this one must
  // not land among the new user's. Without waiting (for the runtime threads): the answer joins a
  // bounded queue that one writer job of the blocking pool drains, so a burst of answers neither
  // waits for the file nor starts a helper thread per answer. Answers of a full queue are not kept
  // (the cache is an optimisation). The owner is checked when the answer is written, under the
  // token-write lock, which every sign-in holds while it stashes.
  void queue_answer_for(CacheOwner owner, std::string path, db::Cached answer);
  // Writes the queued answers now (blocking): whoever reads the cache right after sees them.
  void settle_answers();

  // --- Keychain and secrets (blocking; start-up) ---------------------------------------------------

  // Notes every known server of this data folder in the keychain index and keeps the binding for the
  // servers of later sign-ins.
  void keep_index(std::shared_ptr<secrets::SecretStore> index_store, std::string profile_service,
                  std::filesystem::path data_dir);
  void note_server(std::string_view server);
  // Erases every token of this profile; returns how many existed.
  std::size_t forget_all_secrets();
  // Every token value of this profile's accounts (access and refresh), for keeping them out of what
  // leaves the machine.
  std::vector<std::string> held_secrets();
  // Moves the tokens that earlier builds kept in one shared keychain record into this profile's own
  // store, for accounts whose user the token names; returns the number of accounts moved.
  std::size_t migrate_legacy_secrets(secrets::SecretStore& legacy);

  // --- Offline sign-in (blocking) ------------------------------------------------------------------

  // The stored record of `server` (normalised); one that does not parse counts as none.
  std::optional<OfflineRecord> offline_record(std::string_view server);
  void put_offline_record(std::string_view server, const OfflineRecord& record);
  // After an online password sign-in: keeps a verifier of the password (PBKDF2: slow).
  void remember_offline_login(std::string_view server, std::string_view login, std::string_view password);
  // Signs in without the node (PBKDF2: slow).
  OfflineLogin offline_login(std::string_view server, std::string_view login, std::string_view password);
  void forget_offline_login(std::string_view server, std::string_view login);
  void forget_offline_login_active();

  // --- Local sessions (blocking) -------------------------------------------------------------------

  // A new session id of the active account; none without one.
  std::optional<std::string> open_local_session();
  // The session belongs to the active account.
  bool check_local_session(std::string_view id);
  // The same answer when memory alone can give it (a session already seen); none when only the
  // database can tell. Never blocks on the database file.
  std::optional<bool> check_local_session_known(std::string_view id);
  void close_local_session(std::string_view id);
  // A sign-out request may name a live session of any account, or one closed in the last 600 s.
  bool check_logout_session(std::string_view id);

  struct Passkey {
   private:
    Passkey() = default;
    friend class SessionManager;
  };
  SessionManager(Passkey, std::shared_ptr<db::Db> db, std::shared_ptr<secrets::SecretStore> secrets,
                 kernel::Http http, Clock clock);

 private:
  struct IndexBinding {
    std::string profile_service;
    std::shared_ptr<secrets::SecretStore> index_store;
    std::filesystem::path data_dir;
  };
  struct AccessCache {
    std::string server;
    std::string token;
    std::shared_ptr<const BearerLine> line{};  // of `token`, made by `set_access_cache`
  };

  // What the refresh sends and reads, with `refresh_lock_` held.
  kernel::Task<std::optional<SessionError>> refresh_server(std::string server);

  void set_access_cache(std::optional<AccessCache> value);
  bool access_cache_holds(std::string_view server);
  // Closed or signed-out local sessions, under `retired_mutex_`.
  void retire_locked(const std::string& id_hash, std::int64_t at);
  void drop_old_retired_locked(std::int64_t now);
  std::optional<std::string> user_id_of(std::string_view server);
  // Answers waiting for the writer job, under `lane_mutex_`.
  struct QueuedAnswer {
    CacheOwner owner;
    std::string path;
    db::Cached answer;
  };
  bool cache_answer_locked(const CacheOwner& owner, std::string_view path, const db::Cached& answer);
  // Writes every queued answer, in the order they came, with `token_lock_` held alone, or shared
  // together with `cache_write_lock_`.
  void write_queued_locked();
  // The writer job: drains the queue until it stays empty.
  void drain_answers();
  // The user id of the cached "/v1/me" answer of `server`.
  std::optional<std::string> cached_profile_user(std::string_view server);

  std::shared_ptr<db::Db> db_;
  std::shared_ptr<secrets::SecretStore> secrets_;
  kernel::Http http_;
  Clock clock_;

  mutable std::shared_mutex access_mutex_;
  std::optional<AccessCache> access_cache_;

  kernel::AsyncMutex refresh_lock_;
  // Shared by the readers of the token and the active account, which only need them to stay as they
  // are meanwhile: the bearer read on every forwarded call, and the cache's writer checking whose answer
  // it stores. Readers never shut each other out, so a lane's try of it fails only while a sign-in,
  // refresh or switch changes them.
  std::shared_mutex token_lock_;
  // Keeps the cache's writers (which share `token_lock_`) in turn, so an older queued answer never
  // lands after a newer one.
  std::mutex cache_write_lock_;

  // The bearer read that has to wait for `token_lock_` (held by a sign-in or refresh) is made
  // by one caller at a time on the blocking pool; the callers that asked meanwhile take its answer
  // instead of each parking a pool thread on the same lock.
  struct FirstRead {
    std::optional<db::Account> account;
    bool due = false;
    std::optional<std::string> token;
  };
  // The first read from memory alone: none when that does not tell (see `bearer_token`).
  std::optional<FirstRead> first_read_known();
  kernel::AsyncMutex first_read_lock_;
  std::atomic<std::uint64_t> first_reads_started_{0};
  std::uint64_t first_read_number_ = 0;   // under first_read_lock_: which read `first_read_` is
  std::optional<FirstRead> first_read_;   // under first_read_lock_; dropped once nobody waits

  std::mutex lane_mutex_;
  std::vector<QueuedAnswer> lane_;
  bool lane_writer_ = false;  // a writer job is queued or running

  std::mutex last_touch_mutex_;
  std::int64_t last_touch_ = 0;

  std::mutex index_mutex_;
  std::optional<IndexBinding> index_binding_;

  std::mutex retired_mutex_;
  std::map<std::string, std::int64_t, std::less<>> retired_;

  // The in-memory copy of the active account. `reload_mutex_` orders reloads, so an older read can
  // never overwrite a newer one; `active_mutex_` is held only to copy the value.
  std::mutex reload_mutex_;
  mutable std::mutex active_mutex_;
  std::optional<db::Account> active_;
  std::atomic<std::uint64_t> active_version_{1};  // raised with every write of `active_`
};

}  // namespace q7::session
