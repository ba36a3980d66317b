// desktop.db, the accounts database of one data folder: the accounts known on this computer, the
// local sessions of serverless mode, the installation's settings and the cache of node answers.
//
// `Db::open` tolerates a damaged or unwritable file: a damaged file is moved aside as
// "desktop.db.bitaya-YYYYMMDD-HHMMSSZ" (its "-wal"/"-shm" with it) and replaced by a fresh file that
// receives every row still readable (the report says what was saved); a file that cannot be written
// is opened read-only. One connection serves the process behind one mutex; every operation blocks
// (callers on the runtime run them on the blocking pool). Statement errors are not reported, except
// by `upsert_active`: reads answer nothing, false or an empty list, writes change nothing.
//
// Every forwarded call asks for the active account and the caller's local session: both are kept in
// memory once read (every write of their tables through this handle forgets them), so those reads
// neither touch the file nor wait behind a write. Cached answers are written in batches: a put is held
// in memory and committed with the others in one transaction once a second has passed, enough of them
// or of their bytes have gathered, or any other operation on the cache comes; every read of the cache
// sees them. A crash loses at most the last second of cached answers, which the next online read
// writes again.
#pragma once
#include "kernel/db.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace q7::session::db {

using kernel::db::DbError;

// What a rebuild at opening saved; present only when this opening rebuilt the file.
struct DbRecovery {
  std::filesystem::path moved{};  // where the damaged file now lies
  std::string reason{};           // why the file counted as damaged
  std::uint64_t accounts = 0;     // account rows copied into the new file
  std::uint64_t settings = 0;     // settings rows copied into the new file
  bool profile_cached = false;    // the new file holds a good cached "/v1/me" of its active account
};

// One row of table `account`.
struct Account {
  std::string server_url{};
  std::optional<std::string> user_id{};
  std::optional<std::string> login{};
  std::optional<std::int64_t> access_expires_at{};  // Unix seconds
  bool active = false;

  friend bool operator==(const Account&, const Account&) = default;
};

// One cached node answer.
struct Cached {
  std::uint16_t status = 0;
  std::optional<std::string> content_type{};
  std::string body{};  // bytes

  friend bool operator==(const Cached&, const Cached&) = default;
};

// The key of a cache stash: the server address, "#" and the caller's suffix.
std::string stash_key(std::string_view server, std::string_view suffix);

class Db {
 public:
  // Opens (creating when missing) the database at `path`; see the top of this file.
  static std::expected<std::shared_ptr<Db>, DbError> open(const std::filesystem::path& path);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // True when the file could not be opened for writing and was opened read-only.
  bool read_only() const { return read_only_; }
  const std::optional<DbRecovery>& recovery() const { return recovery_; }

  // "SELECT 1" answers: the database is usable.
  bool ping();

  // --- Settings
  std::optional<std::string> setting(std::string_view key);
  void set_setting(std::string_view key, std::string_view value);
  void delete_setting(std::string_view key);
  // Whether any key begins with `prefix`; true when the question cannot be answered, so a caller
  // that flushes pending work tries rather than skips.
  bool has_setting_prefix(std::string_view prefix);

  // --- Accounts
  // Every readable row, in `server_url` order.
  std::vector<Account> accounts();
  std::optional<Account> active_account();
  // The active account when it is known without touching the file: the outer none means "ask
  // `active_account`". Never blocks on the file.
  std::optional<std::optional<Account>> active_account_known();
  // What the memo knows of the active account, looked at in place (no copy of the account): whether
  // there is one, whether its server is `server`, its access expiry. None when the memo does not know.
  struct ActiveGlance {
    bool signed_in = false;
    bool same_server = false;
    std::optional<std::int64_t> access_expires_at{};
  };
  std::optional<ActiveGlance> active_glance_known(std::string_view server);
  // Makes `account` the one active account (its `active` field is not used): an absent user id or
  // login keeps the stored one, the expiry is always replaced. On failure the previous active account
  // stays active and the error is returned.
  std::expected<void, DbError> upsert_active(const Account& account);
  // Updates a known row the same way without touching the active flags; an unknown server is no-op.
  void update_account(const Account& account);
  // Makes a known server the only active account; false for an unknown server (nothing changes).
  bool activate(std::string_view server_url);
  // Sets the user id only where none is known; true exactly when a row changed.
  bool set_user_id_if_unset(std::string_view server_url, std::string_view user_id);
  void clear_login(std::string_view server_url);
  void clear_user_id(std::string_view server_url);
  // Deletes the row, its local sessions and its live cached answers; stashes and settings stay.
  void delete_account(std::string_view server_url);

  // --- Local sessions (keyed by the SHA-256 hex of the session id)
  void add_local_session(std::string_view id_hash, std::string_view server_url);
  std::vector<std::string> local_sessions_of(std::string_view server_url);
  void drop_local_session(std::string_view id_hash);
  std::optional<std::string> local_session_server(std::string_view id_hash);
  // The server of a local session seen before, without touching the file; none says nothing (ask
  // `local_session_server`). Never blocks on the file.
  std::optional<std::string> local_session_server_known(std::string_view id_hash);
  // Whether such a session belongs to `server`, copying nothing; none says nothing, as above.
  std::optional<bool> local_session_known_for(std::string_view id_hash, std::string_view server);

  // --- Response cache. `account` is a server address (live answers) or a `stash_key`.
  std::optional<Cached> cache_get(std::string_view account, std::string_view path);
  // Stores (replacing) an answer, committed with the next batch (see the top of this file); every 64th
  // put also trims the cache to its standing budget.
  void cache_put(std::string_view account, std::string_view path, const Cached& answer);
  // Seconds since the answer was stored, never negative.
  std::optional<std::int64_t> cache_age_secs(std::string_view account, std::string_view path);
  // Moves every live answer of `server_url` under the stash key (replacing an older stash there);
  // with no live answers an older stash stays.
  void stash_cache(std::string_view server_url, std::string_view suffix);
  // Brings a stash back under the server, where the server has no live answer for the path, and
  // drops the stash.
  void unstash_cache(std::string_view server_url, std::string_view suffix);
  // Drops stashes older than `max_age_secs`, then the least wanted rows (stashes first, then oldest)
  // until the bodies fit `budget_bytes`. Returns the number of rows deleted.
  std::uint64_t trim_cache(std::uint64_t budget_bytes, std::uint64_t max_age_secs);

  // Commits the cached answers held for the next batch now (the program's idle moments and its end).
  void flush_puts();

  // Number of `cache_put` calls this handle has seen (the trim cadence counts them).
  std::uint32_t cache_puts() const { return cache_puts_.load(); }

 private:
  Db(kernel::db::Connection conn, bool read_only, std::optional<DbRecovery> recovery);

  // A cached answer not yet committed.
  struct PendingPut {
    std::string account;
    std::string path;
    Cached answer;
    std::int64_t at = 0;  // Unix seconds of the put
  };
  // Commits the held puts in one transaction. Under `mutex_`.
  void flush_puts_locked();
  // What the memo knows is out of date. Under `mutex_`.
  void forget_active_locked();
  void forget_sessions_locked();

  std::mutex mutex_;
  kernel::db::Connection conn_;
  const bool read_only_;
  const std::optional<DbRecovery> recovery_;
  std::atomic<std::uint32_t> cache_puts_{0};
  // Under `mutex_`.
  std::vector<PendingPut> pending_puts_;
  std::size_t pending_bytes_ = 0;
  std::chrono::steady_clock::time_point pending_since_{};

  // The memo of reads; written under `mutex_` and `memo_mutex_`, read under `memo_mutex_` alone.
  std::mutex memo_mutex_;
  std::optional<std::optional<Account>> active_memo_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // id hash -> server; looked up by a view, without a copy of the hash.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> session_memo_;

  friend struct Opener;
};

}  // namespace q7::session::db
