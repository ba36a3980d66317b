// The operations on an open desktop.db: settings, accounts, local sessions and the response cache.
// Each takes the handle's mutex for its whole run; failures of statements are swallowed as the
// header says, since every caller can carry on without the row.
#include "session/db.h"

#include "kernel/log.h"
#include "session/limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

namespace q7::session::db {
namespace {

namespace kdb = kernel::db;
using kdb::Row;
using kdb::Transaction;

constexpr std::string_view kDbOpsLog = "q7_session::db";

// Held cached answers are committed once this many, this many bytes of them, or this old.
constexpr std::size_t kPendingPutsMax = 64;
// Counts body bytes alone, not paths or content types. The sum is checked after an answer has been
// added, so a batch can pass 4194304 bytes by up to the last body before it is written.
constexpr std::size_t kPendingBytesMax = 4 * 1024 * 1024;
// No timer stands behind this: the age is looked at when another put arrives. Until then a held
// answer waits for a read, a trim or flush_puts.
constexpr auto kPendingFor = std::chrono::seconds(1);

// The column order is a contract with row_account, which reads by index 0 to 4. The macro lets
// both queries share one literal, joined to their endings at compile time.
#define Q7_ACCOUNT_COLUMNS "SELECT server_url, user_id, login, access_expires_at, active FROM account"
constexpr std::string_view kAllAccounts = Q7_ACCOUNT_COLUMNS " ORDER BY server_url";
// Has no ORDER BY or LIMIT, so it counts on at most one active row. upsert_active and activate
// keep that by changing the flag across the whole table.
constexpr std::string_view kActiveAccount = Q7_ACCOUNT_COLUMNS " WHERE active = 1";
#undef Q7_ACCOUNT_COLUMNS

// The nullable columns come back as an optional inside a Result: the outer level says whether the
// read worked, the inner one whether the column was NULL. A NULL login is therefore a valid
// account, while a column that can't be read fails the whole row.
kdb::Result<Account> row_account(const Row& row) {
  auto server_url = row.get<std::string>(0);
  if (!server_url) return std::unexpected(std::move(server_url.error()));
  auto user_id = row.get<std::optional<std::string>>(1);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  auto login = row.get<std::optional<std::string>>(2);
  if (!login) return std::unexpected(std::move(login.error()));
  auto expires = row.get<std::optional<std::int64_t>>(3);
  if (!expires) return std::unexpected(std::move(expires.error()));
  auto active = row.get<bool>(4);
  if (!active) return std::unexpected(std::move(active.error()));
  return Account{.server_url = std::move(*server_url),
                 .user_id = std::move(*user_id),
                 .login = std::move(*login),
                 .access_expires_at = *expires,
                 .active = *active};
}

// Expects status, content_type and body in that order, as cache_get selects them.
kdb::Result<Cached> row_cached(const Row& row) {
  auto status = row.get<std::uint16_t>(0);
  if (!status) return std::unexpected(std::move(status.error()));
  auto content_type = row.get<std::optional<std::string>>(1);
  if (!content_type) return std::unexpected(std::move(content_type.error()));
  auto body = row.bytes(2);
  if (!body) return std::unexpected(std::move(body.error()));
  return Cached{.status = *status, .content_type = std::move(*content_type), .body = std::move(*body)};
}

// Folds "no such row" and "the query failed" into the same nullopt. A caller that must tell them
// apart has to look at the error first, as active_account does.
template <class T>
std::optional<T> found(kdb::Result<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// Server "s" with suffix "u1" gives "s#u1". The "#" is more than a separator: trim_cache takes any
// cache row with "#" in its account for a stashed one, so the key format and that SQL must change
// together.
std::string stash_key(std::string_view server, std::string_view suffix) {
  return fmt::format("{}#{}", server, suffix);
}

bool Db::ping() {
  std::lock_guard lock(mutex_);
  return conn_.query_one<std::int64_t>("SELECT 1").has_value();
}

// --- Settings --------------------------------------------------------------------------------------

std::optional<std::string> Db::setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  return found(conn_.query_one<std::string>("SELECT value FROM settings WHERE key = ?1", key));
}

void Db::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  (void)conn_.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

void Db::delete_setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  (void)conn_.execute("DELETE FROM settings WHERE key = ?1", key);
}

bool Db::has_setting_prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  // Comparing substr instead of using LIKE keeps "%" and "_" in the prefix literal. For prefix
  // "ab" and key "abc" it compares "ab" with "ab". A failed query answers true, so false means the
  // table was read and held no such key.
  return conn_
      .query_one<bool>("SELECT EXISTS(SELECT 1 FROM settings WHERE substr(key, 1, length(?1)) = ?1)", prefix)
      .value_or(true);
}

// --- Accounts --------------------------------------------------------------------------------------

std::vector<Account> Db::accounts() {
  std::lock_guard lock(mutex_);
  std::vector<Account> out;
  // A row that does not convert is left out and the rest are still listed; just a failure of the
  // query itself reaches the warning below.
  auto done = conn_.for_each(kAllAccounts, [&](const Row& row) {
    if (auto a = row_account(row)) out.push_back(std::move(*a));
  });
  if (!done) {
    // Only a file changed or damaged under the running program gets here; callers want a list.
    log::warn(kDbOpsLog, "desktop.db: список учётных записей не прочитан",
              {{"error", done.error().message}});
  }
  return out;
}

std::optional<Account> Db::active_account() {
  // Answered under memo_mutex_ alone when possible, so a remembered account does not wait for a
  // database operation that holds mutex_.
  if (auto known = active_account_known()) return std::move(*known);
  std::lock_guard lock(mutex_);
  auto row = conn_.query_row(kActiveAccount, row_account);
  // A failed read is not remembered: the next call asks the file again.
  if (!row && !row.error().is_no_row()) return std::nullopt;
  // A missing row becomes nullopt here and is remembered too: "nobody is active" is an answer, and
  // repeating the query for it would be wasted.
  std::optional<Account> out = found(std::move(row));
  // mutex_ is still held, so no writer can change the table between the read and this store. The
  // order is mutex_ first, then memo_mutex_; taking them the other way round anywhere could
  // deadlock.
  std::lock_guard memo(memo_mutex_);
  active_memo_ = out;
  return out;
}

// The outer optional says whether the answer is remembered at all, the inner one whether an
// account is active. An outer nullopt means "ask active_account", not "signed out".
std::optional<std::optional<Account>> Db::active_account_known() {
  std::lock_guard memo(memo_mutex_);
  return active_memo_;
}

// Reads the memo in place, without copying the account's strings and without touching the
// database. nullopt means nothing is remembered; a glance with its fields left at their defaults
// means it is known that no account is active.
std::optional<Db::ActiveGlance> Db::active_glance_known(std::string_view server) {
  std::lock_guard memo(memo_mutex_);
  if (!active_memo_) return std::nullopt;
  ActiveGlance glance;
  if (const std::optional<Account>& account = *active_memo_) {
    glance.signed_in = true;
    glance.same_server = account->server_url == server;
    glance.access_expires_at = account->access_expires_at;
  }
  return glance;
}

// The caller holds mutex_ and calls this before its write. active_account refills the memo under
// mutex_ as well, so the old value cannot slip back in before the write has finished.
void Db::forget_active_locked() {
  std::lock_guard memo(memo_mutex_);
  active_memo_.reset();
}

// Clears the whole map rather than one entry, which costs later lookups one query per session. The
// caller holds mutex_, for the same reason as with forget_active_locked.
void Db::forget_sessions_locked() {
  std::lock_guard memo(memo_mutex_);
  session_memo_.clear();
}

// Unlike most writers here it reports failure. The flag is cleared everywhere and then set on one
// row inside a transaction, so other readers of the file do not see the moment with no active
// account.
std::expected<void, DbError> Db::upsert_active(const Account& account) {
  std::lock_guard lock(mutex_);
  forget_active_locked();
  auto tx = Transaction::begin(conn_, Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = conn_.execute("UPDATE account SET active = 0"); !r)
    return std::unexpected(std::move(r.error()));
  // COALESCE keeps a stored user_id or login when the new account carries none. access_expires_at
  // has no such guard: an empty value overwrites the stored one.
  auto r = conn_.execute(
      "INSERT INTO account (server_url, user_id, login, access_expires_at, active, last_ok_at) "
      "VALUES (?1, ?2, ?3, ?4, 1, strftime('%s','now')) "
      "ON CONFLICT(server_url) DO UPDATE SET "
      "user_id = COALESCE(excluded.user_id, account.user_id), "
      "login = COALESCE(excluded.login, account.login), "
      "access_expires_at = excluded.access_expires_at, "
      "active = 1, last_ok_at = excluded.last_ok_at",
      account.server_url, account.user_id, account.login, account.access_expires_at);
  if (!r) return std::unexpected(std::move(r.error()));
  return tx->commit();
}

// Changes an existing row and leaves its active flag alone; for an unknown server the UPDATE
// matches nothing and no row is made.
void Db::update_account(const Account& account) {
  std::lock_guard lock(mutex_);
  forget_active_locked();
  (void)conn_.execute(
      "UPDATE account SET user_id = COALESCE(?2, user_id), login = COALESCE(?3, login), "
      "access_expires_at = ?4, last_ok_at = strftime('%s','now') WHERE server_url = ?1",
      account.server_url, account.user_id, account.login, account.access_expires_at);
}

bool Db::activate(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  forget_active_locked();
  auto tx = Transaction::begin(conn_, Transaction::Kind::Deferred);
  if (!tx) return false;
  // Checked first because the UPDATE below touches every row: with an unknown server it would set
  // active to 0 everywhere and leave no account active.
  bool known =
      conn_.query_one<std::int64_t>("SELECT 1 FROM account WHERE server_url = ?1", server_url).has_value();
  // In read-only mode this update fails and is let go: the server is known, and the empty
  // transaction still commits.
  if (known) (void)conn_.execute("UPDATE account SET active = (server_url = ?1)", server_url);
  if (!tx->commit()) return false;
  return known;
}

// True means this very call filled the column. The IS NULL test sits in the UPDATE itself, so an
// id already stored is never replaced; an unknown server, a set id and a failed statement all give
// false.
bool Db::set_user_id_if_unset(std::string_view server_url, std::string_view user_id) {
  std::lock_guard lock(mutex_);
  forget_active_locked();
  auto n = conn_.execute("UPDATE account SET user_id = ?2 WHERE server_url = ?1 AND user_id IS NULL",
                         server_url, user_id);
  return n && *n == 1;
}

// Needed as its own operation because upsert_active and update_account read an empty login as
// "keep the old one" and so cannot clear it.
void Db::clear_login(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  forget_active_locked();
  (void)conn_.execute("UPDATE account SET login = NULL WHERE server_url = ?1", server_url);
}

void Db::clear_user_id(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  forget_active_locked();
  (void)conn_.execute("UPDATE account SET user_id = NULL WHERE server_url = ?1", server_url);
}

void Db::delete_account(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  // Held answers for this server must reach the table before the DELETE below. Left in memory,
  // they would be written by a later flush and bring back cache rows of a deleted account.
  flush_puts_locked();
  forget_active_locked();
  forget_sessions_locked();
  (void)conn_.execute("DELETE FROM account WHERE server_url = ?1", server_url);
  (void)conn_.execute("DELETE FROM local_session WHERE server_url = ?1", server_url);
  (void)conn_.execute("DELETE FROM response_cache WHERE account = ?1", server_url);
}

// --- Local sessions --------------------------------------------------------------------------------

void Db::add_local_session(std::string_view id_hash, std::string_view server_url) {
  std::lock_guard lock(mutex_);
  // INSERT OR REPLACE can move a known id_hash to another server, so a remembered pairing may be
  // out of date after this.
  forget_sessions_locked();
  (void)conn_.execute(
      "INSERT OR REPLACE INTO local_session (id_hash, server_url, created_at) "
      "VALUES (?1, ?2, strftime('%s','now'))",
      id_hash, server_url);
}

// Reads the table and not session_memo_, which holds just the sessions that have been looked up so
// far.
std::vector<std::string> Db::local_sessions_of(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  (void)conn_.for_each(
      "SELECT id_hash FROM local_session WHERE server_url = ?1",
      [&](const Row& row) {
        if (auto h = row.get<std::string>(0)) out.push_back(std::move(*h));
      },
      server_url);
  return out;
}

void Db::drop_local_session(std::string_view id_hash) {
  std::lock_guard lock(mutex_);
  forget_sessions_locked();
  (void)conn_.execute("DELETE FROM local_session WHERE id_hash = ?1", id_hash);
}

std::optional<std::string> Db::local_session_server(std::string_view id_hash) {
  if (auto known = local_session_server_known(id_hash)) return known;
  std::lock_guard lock(mutex_);
  auto server =
      found(conn_.query_one<std::string>("SELECT server_url FROM local_session WHERE id_hash = ?1", id_hash));
  // Only sessions that exist are remembered: one made later must not meet a remembered "no".
  if (server) {
    // Stored while mutex_ is held, so a drop_local_session cannot run between the query and this
    // line and leave a deleted session remembered.
    std::lock_guard memo(memo_mutex_);
    session_memo_.insert_or_assign(std::string(id_hash), *server);
  }
  return server;
}

std::optional<std::string> Db::local_session_server_known(std::string_view id_hash) {
  std::lock_guard memo(memo_mutex_);
  auto it = session_memo_.find(id_hash);
  if (it == session_memo_.end()) return std::nullopt;
  return it->second;
}

// nullopt means "not remembered", which is different from false, "remembered for another server".
// Callers who need a firm answer go through local_session_server.
std::optional<bool> Db::local_session_known_for(std::string_view id_hash, std::string_view server) {
  std::lock_guard memo(memo_mutex_);
  auto it = session_memo_.find(id_hash);
  if (it == session_memo_.end()) return std::nullopt;
  return it->second == server;
}

// --- Response cache --------------------------------------------------------------------------------

std::optional<Cached> Db::cache_get(std::string_view account, std::string_view path) {
  std::lock_guard lock(mutex_);
  // Held puts are written first so that the query sees them; otherwise an answer just stored would
  // look missing or show its older version.
  flush_puts_locked();
  return found(conn_.query_row(
      "SELECT status, content_type, body FROM response_cache WHERE account = ?1 AND path = ?2", row_cached,
      account, path));
}

void Db::cache_put(std::string_view account, std::string_view path, const Cached& answer) {
  {
    // The inner block ends this lock before the trim below, since trim_cache locks mutex_ itself.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Set by the first put of a batch and not moved by later ones, so steady traffic cannot keep
    // postponing the flush. It uses the steady clock, which changes to the system time do not
    // affect.
    if (pending_puts_.empty()) pending_since_ = now;
    // A later put of the same answer replaces the held one, as the row would be replaced.
    std::erase_if(pending_puts_, [&](const PendingPut& p) {
      if (p.account != account || p.path != path) return false;
      // Keeps the byte count in step with the list: replacing a held body of 100 bytes by one of
      // 40 takes off 100 here and adds 40 below.
      pending_bytes_ -= p.answer.body.size();
      return true;
    });
    // The wall-clock time is taken now, not at the flush, so the time spent waiting in memory
    // counts towards the row's age.
    pending_puts_.push_back(PendingPut{std::string(account), std::string(path), answer,
                                       static_cast<std::int64_t>(std::time(nullptr))});
    pending_bytes_ += answer.body.size();
    if (pending_puts_.size() >= kPendingPutsMax || pending_bytes_ >= kPendingBytesMax ||
        now - pending_since_ >= kPendingFor) {
      flush_puts_locked();
    }
  }
  // One atomic step per put, so concurrent puts never share a count and exactly one in every
  // kCacheTrimEveryPuts trims; the trim is a separate locked operation.
  const std::uint32_t before = cache_puts_.fetch_add(1);
  // fetch_add returns the count before this put, so the remainder matches on the last put of each
  // round: with a round of 4, the puts that see 3, 7 and 11 trim.
  if (before % kCacheTrimEveryPuts == kCacheTrimEveryPuts - 1) {
    (void)trim_cache(kCacheBudgetBytes, kCacheMaxAgeSecs);
  }
}

std::optional<std::int64_t> Db::cache_age_secs(std::string_view account, std::string_view path) {
  std::lock_guard lock(mutex_);
  flush_puts_locked();
  // max(0, ...) covers a system clock that was set back: a row stamped 100 and read at 90 reports
  // age 0, not -10.
  return found(conn_.query_one<std::int64_t>(
      "SELECT max(0, strftime('%s','now') - at) FROM response_cache WHERE account = ?1 AND path = ?2",
      account, path));
}

void Db::stash_cache(std::string_view server_url, std::string_view suffix) {
  const std::string key = stash_key(server_url, suffix);
  std::lock_guard lock(mutex_);
  // Held puts still carry the plain server address. Written first, they count as live rows and
  // move with the others; flushed later, they would turn up under the live key after the move.
  flush_puts_locked();
  auto tx = Transaction::begin(conn_, Transaction::Kind::Deferred);
  if (!tx) return;
  const bool has_live =
      conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM response_cache WHERE account = ?1)", server_url)
          .value_or(false);
  // With no live rows an earlier stash stays as it is, so stashing twice in a row does not erase
  // it. With live rows the old stash goes first, so the two sets do not mix. A failed check counts
  // as no live rows.
  if (has_live) {
    (void)conn_.execute("DELETE FROM response_cache WHERE account = ?1", key);
    (void)conn_.execute("UPDATE response_cache SET account = ?2 WHERE account = ?1", server_url, key);
  }
  (void)tx->commit();
}

// A live row wins over a stashed one for the same path: OR IGNORE skips the stashed copy, and the
// DELETE then drops whatever is left in the stash. The original time is copied too, so restored
// answers do not look fresh.
void Db::unstash_cache(std::string_view server_url, std::string_view suffix) {
  const std::string key = stash_key(server_url, suffix);
  std::lock_guard lock(mutex_);
  flush_puts_locked();
  auto tx = Transaction::begin(conn_, Transaction::Kind::Deferred);
  if (!tx) return;
  (void)conn_.execute(
      "INSERT OR IGNORE INTO response_cache (account, path, status, content_type, body, at) "
      "SELECT ?1, path, status, content_type, body, at FROM response_cache WHERE account = ?2",
      server_url, key);
  (void)conn_.execute("DELETE FROM response_cache WHERE account = ?1", key);
  (void)tx->commit();
}

// Returns the rows deleted by both passes together: old stashed rows first, then whatever exceeds
// the byte budget. A pass that fails adds nothing and does not stop the other.
std::uint64_t Db::trim_cache(std::uint64_t budget_bytes, std::uint64_t max_age_secs) {
  // SQLite integers are signed; budgets and ages beyond that range mean "no limit".
  const auto clamp = [](std::uint64_t v) {
    // A plain cast would turn the largest uint64 into -1, and the budget test "running > -1" would
    // then delete every row. Clamped, it becomes the largest int64.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  std::lock_guard lock(mutex_);
  flush_puts_locked();
  std::uint64_t deleted = 0;
  // The age limit applies to stashed rows alone; live ones are removed by the budget pass, however
  // old they are.
  if (auto n = conn_.execute(
          "DELETE FROM response_cache WHERE instr(account, '#') > 0 AND at < strftime('%s','now') - ?1",
          clamp(max_age_secs))) {
    deleted += static_cast<std::uint64_t>(*n);
  }
  // Sums body sizes with live rows first and the newest first within each group, then deletes from
  // where the sum passes the budget. With budget 100, live rows of 60 and 30 and a stashed one of
  // 20 give 60, 90 and 110, so the stashed row goes. rowid breaks ties in time; without it equal
  // rows would share one sum and be kept or dropped together.
  if (auto n = conn_.execute("DELETE FROM response_cache WHERE rowid IN ("
                             "SELECT rowid FROM ("
                             "SELECT rowid, SUM(length(body)) OVER ("
                             "ORDER BY instr(account, '#') > 0, at DESC, rowid DESC"
                             ") AS running FROM response_cache"
                             ") WHERE running > ?1"
                             ")",
                             clamp(budget_bytes))) {
    deleted += static_cast<std::uint64_t>(*n);
  }
  return deleted;
}

// The caller holds mutex_. The list and byte count are emptied before writing, so a row whose
// INSERT fails is dropped, not tried again.
void Db::flush_puts_locked() {
  if (pending_puts_.empty()) return;
  std::vector<PendingPut> puts;
  puts.swap(pending_puts_);
  pending_bytes_ = 0;
  // One commit for the batch; without a transaction each row is committed (and waited for) alone.
  auto tx = Transaction::begin(conn_, Transaction::Kind::Deferred);
  // Runs even when the transaction could not be started; the rows are then written one by one,
  // slower but not lost for that reason.
  for (const PendingPut& p : puts) {
    (void)conn_.execute(
        "INSERT OR REPLACE INTO response_cache (account, path, status, content_type, body, at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        p.account, p.path, p.answer.status, p.answer.content_type, kdb::Blob(std::string_view(p.answer.body)),
        p.at);
  }
  if (tx) (void)tx->commit();
}

// The entry for callers that do not hold mutex_; methods here that already hold it call
// flush_puts_locked directly.
void Db::flush_puts() {
  std::lock_guard lock(mutex_);
  flush_puts_locked();
}

}  // namespace q7::session::db
