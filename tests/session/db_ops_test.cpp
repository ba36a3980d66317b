// Operations on an open desktop.db: accounts, settings, local sessions and the response cache.
#include "kernel/db.h"
#include "session/db.h"
#include "session/limits.h"
#include "session_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace q7::session::db {
namespace {

using kernel::db::Connection;
using test::TempDir;
namespace fs = std::filesystem;

class DbOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is new for each test, so this creates the file and its schema.
    auto opened = Db::open(path_);
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
  }

  // A second connection of the test's own, for what the operations never do (setting times). It sees
  // the file once the cached answers held for the next batch are written.
  Connection side() {
    db_->flush_puts();
    auto c = Connection::open(path_.string());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // Moves the stored time of one row into the past; a negative value moves it ahead, so -1000
  // means 1000 seconds from now. The row must exist already, since an UPDATE that matches nothing
  // also succeeds.
  void set_at(std::string_view account, std::string_view path, std::int64_t seconds_ago) {
    ASSERT_TRUE(side().execute(
        "UPDATE response_cache SET at = strftime('%s','now') - ?3 WHERE account = ?1 AND path = ?2", account,
        path, seconds_ago));
  }
  // The outer optional is empty when there is no such row, the inner one when the column is NULL.
  // Callers see both as nullopt.
  std::optional<std::int64_t> last_ok_at(std::string_view server) {
    auto v = side().query_one<std::optional<std::int64_t>>(
        "SELECT last_ok_at FROM account WHERE server_url = ?1", server);
    return v ? *v : std::nullopt;
  }
  // Paths come back sorted, so tests can compare them with a literal list. A failed query looks
  // like an empty account.
  std::vector<std::string> keys_of(std::string_view account) {
    return side()
        .query_all(
            "SELECT path FROM response_cache WHERE account = ?1 ORDER BY path",
            [](const kernel::db::Row& r) { return r.get<std::string>(0); }, account)
        .value_or(std::vector<std::string>{});
  }
  std::int64_t cache_rows() {
    // value() throws if the query failed, so an error can't pass for a count of zero.
    return side().query_one<std::int64_t>("SELECT count(*) FROM response_cache").value();
  }

  static Cached answer(std::string body, std::uint16_t status = 200) {
    return Cached{.status = status, .content_type = "application/json", .body = std::move(body)};
  }

  // Declaration order matters: path_ is built from dir_, and db_ is destroyed first, so its final
  // write still finds the folder.
  TempDir dir_;
  fs::path path_ = dir_ / "desktop.db";
  std::shared_ptr<Db> db_;
};

// --- Accounts --------------------------------------------------------------------------------------

TEST_F(DbOps, UpsertActiveMakesExactlyOneActive) {
  ASSERT_TRUE(db_->upsert_active(
      {.server_url = "https://a.example", .user_id = "ua", .login = "ann", .access_expires_at = 100}));
  // The second upsert must also take the flag away from a.example, as the list below shows.
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://b.example", .user_id = "ub"}));
  EXPECT_EQ(db_->accounts(),
            (std::vector<Account>{{"https://a.example", "ua", "ann", 100, false},
                                  {"https://b.example", "ub", std::nullopt, std::nullopt, true}}));
  EXPECT_EQ(db_->active_account()->server_url, "https://b.example");
  // Nothing in the test passes a time, so the upsert itself has stamped the row.
  EXPECT_TRUE(last_ok_at("https://b.example").has_value());

  // Known server again, without user id and login: both stay, the expiry is replaced (by none).
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://a.example"}));
  EXPECT_EQ(db_->active_account(), (Account{"https://a.example", "ua", "ann", std::nullopt, true}));
  // The repeated server updated its row; it did not add a third one.
  EXPECT_EQ(db_->accounts().size(), 2u);
}

TEST_F(DbOps, UpdateAccountLeavesTheActiveFlag) {
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://a.example", .user_id = "ua", .login = "ann"}));
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://b.example"}));
  // The update asks for active = true on an account that isn't active, and that field must be
  // ignored. The missing user id leaves "ua" in place, while the login becomes "anna" and the
  // expiry 42.
  db_->update_account({.server_url = "https://a.example",
                       .user_id = std::nullopt,
                       .login = "anna",
                       .access_expires_at = 42,
                       .active = true});
  // An unknown server is skipped without creating a row, so the list below still has two accounts.
  db_->update_account({.server_url = "https://unknown.example", .user_id = "x"});
  EXPECT_EQ(db_->accounts(),
            (std::vector<Account>{{"https://a.example", "ua", "anna", 42, false},
                                  {"https://b.example", std::nullopt, std::nullopt, std::nullopt, true}}));
}

TEST_F(DbOps, ActivateOnlyKnownServers) {
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://a.example"}));
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://b.example"}));
  EXPECT_TRUE(db_->activate("https://a.example"));
  EXPECT_EQ(db_->active_account()->server_url, "https://a.example");
  // A refused activation must not clear the old flag first, or no account would be active
  // afterwards.
  EXPECT_FALSE(db_->activate("https://c.example"));
  EXPECT_EQ(db_->active_account()->server_url, "https://a.example");
  const auto all = db_->accounts();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Account& a) { return a.active; }), 1);
}

// The result tells whether an id was written: a.example already has one, b.example takes the first
// offered and refuses the second, and c.example has no row.
TEST_F(DbOps, UserIdIsSetOnlyWhereUnknown) {
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://a.example", .user_id = "ua"}));
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://b.example"}));
  EXPECT_FALSE(db_->set_user_id_if_unset("https://a.example", "other"));
  EXPECT_TRUE(db_->set_user_id_if_unset("https://b.example", "ub"));
  EXPECT_FALSE(db_->set_user_id_if_unset("https://b.example", "again"));
  EXPECT_FALSE(db_->set_user_id_if_unset("https://c.example", "x"));
  // accounts() sorts by server URL, so index 0 is a.example and index 1 is b.example.
  EXPECT_EQ(db_->accounts()[0].user_id, "ua");
  EXPECT_EQ(db_->accounts()[1].user_id, "ub");

  db_->clear_user_id("https://a.example");
  // This account never had a login, so clearing it has nothing to change.
  db_->clear_login("https://a.example");
  EXPECT_EQ(db_->accounts()[0].user_id, std::nullopt);
}

// Deletion takes the account row, its local sessions and the answers stored under the bare server
// URL. The stash sits under a key that goes on with "#ua", and the setting merely contains the
// URL, so both survive for a later login.
TEST_F(DbOps, DeleteAccountKeepsStashesAndSettings) {
  const std::string s = "https://a.example";
  ASSERT_TRUE(db_->upsert_active({.server_url = s, .user_id = "ua"}));
  db_->add_local_session("h1", s);
  db_->cache_put(s, "/v1/me", answer("me"));
  db_->cache_put(stash_key(s, "ua"), "/v1/me", answer("old me"));
  db_->set_setting("offline_login:" + s, "{}");

  db_->delete_account(s);
  EXPECT_TRUE(db_->accounts().empty());
  EXPECT_FALSE(db_->local_session_server("h1"));
  EXPECT_FALSE(db_->cache_get(s, "/v1/me"));
  EXPECT_EQ(db_->cache_get(stash_key(s, "ua"), "/v1/me")->body, "old me");
  EXPECT_EQ(db_->setting("offline_login:" + s), "{}");
}

// --- Settings and local sessions -------------------------------------------------------------------

TEST_F(DbOps, Settings) {
  EXPECT_FALSE(db_->setting("a"));
  EXPECT_FALSE(db_->has_setting_prefix("ui_prefs_pending:"));
  db_->set_setting("a", "1");
  db_->set_setting("a", "2");
  db_->set_setting("ui_prefs_pending:https://x#u", "{}");
  EXPECT_EQ(db_->setting("a"), "2");
  EXPECT_TRUE(db_->has_setting_prefix("ui_prefs_pending:"));
  EXPECT_FALSE(db_->has_setting_prefix("ui_prefs_pending:https://y"));
  // The prefix is compared as text, not as a LIKE pattern.
  db_->set_setting("a_b", "x");
  // As a LIKE pattern "a%" would match both "a" and "a_b". As text it matches neither, because no
  // stored key has a percent sign after the "a".
  EXPECT_FALSE(db_->has_setting_prefix("a%"));
  db_->delete_setting("a");
  // Deleting a key that isn't there must pass quietly.
  db_->delete_setting("never there");
  EXPECT_FALSE(db_->setting("a"));
}

TEST_F(DbOps, LocalSessions) {
  db_->add_local_session("h1", "https://a.example");
  db_->add_local_session("h2", "https://a.example");
  db_->add_local_session("h3", "https://b.example");
  db_->add_local_session("h3", "https://a.example");  // a repeated hash replaces its row
  auto of_a = db_->local_sessions_of("https://a.example");
  // Sorted here so that the test doesn't depend on the order in which the hashes come back.
  std::sort(of_a.begin(), of_a.end());
  EXPECT_EQ(of_a, (std::vector<std::string>{"h1", "h2", "h3"}));
  // h3 was the one session of b.example, and its replacement row belongs to a.example.
  EXPECT_TRUE(db_->local_sessions_of("https://b.example").empty());
  EXPECT_EQ(db_->local_session_server("h3"), "https://a.example");
  db_->drop_local_session("h1");
  EXPECT_FALSE(db_->local_session_server("h1"));
}

// The _known calls answer from memory alone, while the plain ones read the file when needed and
// remember what they found. After each write the test checks that no outdated answer is given, so
// a new writing operation needs the same care.
TEST_F(DbOps, WhatIsKnownFromMemoryFollowsEveryWrite) {
  // Nothing is known before the file has been read once.
  EXPECT_FALSE(db_->local_session_server_known("h1"));
  EXPECT_FALSE(db_->active_account_known());

  db_->add_local_session("h1", "https://a.example");
  // This read puts the session into memory, which is why the _known call after it succeeds.
  EXPECT_EQ(db_->local_session_server("h1"), "https://a.example");
  EXPECT_EQ(db_->local_session_server_known("h1"), "https://a.example");
  db_->add_local_session("h1", "https://b.example");  // replaced: what memory knew is gone
  EXPECT_FALSE(db_->local_session_server_known("h1"));
  EXPECT_EQ(db_->local_session_server("h1"), "https://b.example");
  db_->drop_local_session("h1");
  EXPECT_FALSE(db_->local_session_server_known("h1"));
  EXPECT_FALSE(db_->local_session_server("h1"));
  // A missing session is never remembered as missing.
  db_->add_local_session("h1", "https://a.example");
  EXPECT_EQ(db_->local_session_server("h1"), "https://a.example");
  // The read above has just remembered h1, so deleting the account must drop that memory along
  // with the row.
  db_->delete_account("https://a.example");
  EXPECT_FALSE(db_->local_session_server("h1"));

  EXPECT_FALSE(db_->active_account());
  // Two levels of optional: the outer one tells whether memory has an answer, the inner one
  // whether an account is active. Unlike a missing session, "no active account" is remembered.
  const auto known = db_->active_account_known();
  ASSERT_TRUE(known.has_value());
  EXPECT_FALSE(known->has_value());
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://a.example", .user_id = "u1"}));
  EXPECT_FALSE(db_->active_account_known());
  EXPECT_EQ(db_->active_account()->user_id, "u1");
  // The active account was read just above and is in memory. If the update left that copy alone,
  // the next read would miss the expiry of 42.
  db_->update_account({.server_url = "https://a.example", .user_id = std::nullopt, .access_expires_at = 42});
  EXPECT_EQ(db_->active_account()->access_expires_at, 42);
  // From here on each write follows a read that filled the memory, so every check would catch a
  // stale copy: another server, the switch back, the cleared user id, the new one, and finally no
  // account.
  ASSERT_TRUE(db_->upsert_active({.server_url = "https://b.example"}));
  EXPECT_EQ(db_->active_account()->server_url, "https://b.example");
  EXPECT_TRUE(db_->activate("https://a.example"));
  EXPECT_EQ(db_->active_account()->server_url, "https://a.example");
  db_->clear_user_id("https://a.example");
  EXPECT_FALSE(db_->active_account()->user_id);
  EXPECT_TRUE(db_->set_user_id_if_unset("https://a.example", "u2"));
  EXPECT_EQ(db_->active_account()->user_id, "u2");
  db_->delete_account("https://a.example");
  EXPECT_FALSE(db_->active_account());
}

// --- Response cache --------------------------------------------------------------------------------

TEST_F(DbOps, HeldPutsAreReadBackAndWrittenWithTheNextBatch) {
  // Opens its own connection instead of using side(), which would write the held answers first and
  // hide what this test is about. A failed query counts as -1.
  const auto rows_on_file = [&] {
    auto c = Connection::open(path_.string());
    return c->query_one<std::int64_t>("SELECT count(*) FROM response_cache").value_or(-1);
  };
  db_->cache_put("https://a.example", "/v1/me", answer("me 1"));
  db_->cache_put("https://a.example", "/v1/me", answer("me 2"));
  EXPECT_EQ(rows_on_file(), 0);  // held for the batch
  // Reading an answer writes the batch first, so the row count goes from 0 to 1. The two puts
  // share account and path, so they make one row with the later body.
  EXPECT_EQ(db_->cache_get("https://a.example", "/v1/me")->body, "me 2");
  EXPECT_EQ(rows_on_file(), 1);

  // A stash takes the held answers with it: none of them comes back under the server later.
  db_->cache_put("https://a.example", "/v1/workspaces", answer("ws"));
  // The stash now holds two rows, /v1/me and /v1/workspaces, which the final count relies on.
  db_->stash_cache("https://a.example", "u1");
  EXPECT_FALSE(db_->cache_get("https://a.example", "/v1/workspaces"));
  EXPECT_EQ(db_->cache_get(stash_key("https://a.example", "u1"), "/v1/workspaces")->body, "ws");

  // Deleting the account drops held answers as well as written ones.
  db_->cache_put("https://a.example", "/v1/mode", answer("mode"));
  db_->delete_account("https://a.example");
  EXPECT_FALSE(db_->cache_get("https://a.example", "/v1/mode"));

  // The handle's end writes what it still holds.
  db_->cache_put("https://a.example", "/v1/last", answer("last"));
  // db_ holds the last reference, so this ends the handle. It must not be used again in this test,
  // nor may side(), which goes through it.
  db_.reset();
  EXPECT_EQ(rows_on_file(), 3);  // the stash's two and the last one
}

TEST_F(DbOps, CachePutGetAndAge) {
  // The length is given because the body starts with a zero byte, where a plain C string would
  // end. The 9 bytes are 00, FF, a space and the six letters.
  const std::string body("\x00\xFF binary", 9);
  db_->cache_put("https://a.example", "/v1/me", {.status = 203, .content_type = std::nullopt, .body = body});
  EXPECT_EQ(db_->cache_get("https://a.example", "/v1/me"), (Cached{203, std::nullopt, body}));
  EXPECT_FALSE(db_->cache_get("https://a.example", "/v1/other"));
  // An answer is found by account and path together; the same path under another server is a miss.
  EXPECT_FALSE(db_->cache_get("https://b.example", "/v1/me"));

  db_->cache_put("https://a.example", "/v1/me", answer("new"));
  EXPECT_EQ(db_->cache_get("https://a.example", "/v1/me")->body, "new");

  set_at("https://a.example", "/v1/me", 90);
  // The clock may tick between setting the time and reading the age.
  const auto age = db_->cache_age_secs("https://a.example", "/v1/me");
  ASSERT_TRUE(age.has_value());
  EXPECT_GE(*age, 90);
  EXPECT_LE(*age, 95);
  // The stored time is now 1000 seconds ahead, and the age is reported as 0, not as a negative
  // number.
  set_at("https://a.example", "/v1/me", -1000);  // the clock went back since
  EXPECT_EQ(db_->cache_age_secs("https://a.example", "/v1/me"), 0);
  EXPECT_FALSE(db_->cache_age_secs("https://a.example", "/v1/none"));

  // A status outside 16 bits makes the row unreadable rather than wrong.
  ASSERT_TRUE(side().execute("UPDATE response_cache SET status = 70000"));
  EXPECT_FALSE(db_->cache_get("https://a.example", "/v1/me"));
}

TEST_F(DbOps, StashAndUnstash) {
  const std::string s = "https://a.example";
  const std::string k = stash_key(s, "ua");
  EXPECT_EQ(k, "https://a.example#ua");

  db_->cache_put(s, "/v1/me", answer("me 1"));
  db_->cache_put(s, "/v1/workspaces", answer("ws 1"));
  // Stashing moves the rows: the server's own key is left empty and both paths appear under the
  // stash key.
  db_->stash_cache(s, "ua");
  EXPECT_TRUE(keys_of(s).empty());
  EXPECT_EQ(keys_of(k), (std::vector<std::string>{"/v1/me", "/v1/workspaces"}));

  // A second stash replaces the first instead of merging with it.
  db_->cache_put(s, "/v1/me", answer("me 2"));
  db_->stash_cache(s, "ua");
  // "/v1/workspaces" from the first stash is gone, so answers from two different stashes never mix
  // under one key.
  EXPECT_EQ(keys_of(k), std::vector<std::string>{"/v1/me"});
  EXPECT_EQ(db_->cache_get(k, "/v1/me")->body, "me 2");

  // With nothing live, the older stash stays.
  db_->stash_cache(s, "ua");
  EXPECT_EQ(db_->cache_get(k, "/v1/me")->body, "me 2");

  // Unstash: the live answer wins over the stashed one, which goes with the stash.
  db_->cache_put(k, "/v1/mode", answer("mode"));
  db_->cache_put(s, "/v1/me", answer("me live"));
  // The stash holds "me 2" and "mode", the server "me live". Afterwards the server has "me live"
  // and "mode", and the stashed "me 2" is dropped.
  db_->unstash_cache(s, "ua");
  EXPECT_TRUE(keys_of(k).empty());
  EXPECT_EQ(db_->cache_get(s, "/v1/me")->body, "me live");
  EXPECT_EQ(db_->cache_get(s, "/v1/mode")->body, "mode");
}

TEST_F(DbOps, TrimByAgeDropsOnlyOldStashes) {
  db_->cache_put("https://a.example", "/live-old", answer("x"));
  db_->cache_put("https://a.example#u", "/stash-old", answer("x"));
  db_->cache_put("https://a.example#u", "/stash-new", answer("x"));
  // The live row is 100 days old and must stay, since the age limit applies to stashes. The
  // stashed rows, 31 and 29 days old, lie on either side of kCacheMaxAgeSecs.
  set_at("https://a.example", "/live-old", 100 * 86400);
  set_at("https://a.example#u", "/stash-old", 31 * 86400);
  set_at("https://a.example#u", "/stash-new", 29 * 86400);
  // trim_cache returns the number of rows it deleted.
  EXPECT_EQ(db_->trim_cache(kCacheBudgetBytes, kCacheMaxAgeSecs), 1u);
  EXPECT_EQ(keys_of("https://a.example#u"), std::vector<std::string>{"/stash-new"});
  EXPECT_EQ(keys_of("https://a.example"), std::vector<std::string>{"/live-old"});
}

TEST_F(DbOps, TrimByBudget) {
  // Rows in the order they should go last to first: live newest, live older, stash newest, stash older.
  struct Row {
    const char* account;
    const char* path;
    std::size_t bytes;
    std::int64_t age;
  };
  // Ages are in seconds, far below the age limit, so only the budget can remove these rows. The
  // newest stash is younger than both live rows, which shows that being live counts for more than
  // being recent.
  const std::vector<Row> rows = {
      {"https://a.example", "/live-new", 100, 10},
      {"https://a.example", "/live-old", 100, 20},
      {"https://a.example#u", "/stash-new", 100, 1},
      {"https://a.example#u", "/stash-old", 100, 30},
  };
  struct Case {
    std::uint64_t budget;
    std::uint64_t deleted;
    std::vector<std::string> kept;
  };
  // Sizes are added up in the order of the rows above: 100, 200, 300, 400. A row goes once the sum
  // exceeds the budget, so 400 keeps all four and 399 drops the last. With 250 the sum passes at
  // the third row, and both stashes go.
  const std::vector<Case> cases = {
      {1000, 0, {"/live-new", "/live-old", "/stash-new", "/stash-old"}},
      {400, 0, {"/live-new", "/live-old", "/stash-new", "/stash-old"}},
      {399, 1, {"/live-new", "/live-old", "/stash-new"}},
      // Stashes go before any live row, even a live row older than them.
      {250, 2, {"/live-new", "/live-old"}},
      // The row that crosses the budget goes too.
      {150, 3, {"/live-new"}},
      {0, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    // The cases share one database. side() writes the held answers before it connects, so the
    // DELETE reaches them too.
    ASSERT_TRUE(side().exec("DELETE FROM response_cache"));
    for (const auto& r : rows) {
      // Six cases of four rows make 24 puts, short of the 64th put, which would trim by itself.
      db_->cache_put(r.account, r.path, answer(std::string(r.bytes, 'x')));
      set_at(r.account, r.path, r.age);
    }
    EXPECT_EQ(db_->trim_cache(c.budget, kCacheMaxAgeSecs), c.deleted);
    auto kept = keys_of("https://a.example");
    for (auto& k : keys_of("https://a.example#u")) kept.push_back(k);
    // Paths from both accounts are merged and sorted, so the kept lists above have to be in
    // alphabetical order.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
}

// The empty body is the newer row and comes first. It leaves the sum at 0, which does not exceed a
// budget of 0. The next row brings it to 4 and is deleted.
TEST_F(DbOps, TrimBudgetKeepsEmptyBodiesBeforeTheFirstNonEmptyOne) {
  db_->cache_put("https://a.example", "/empty", answer(""));
  db_->cache_put("https://a.example", "/full", answer("data"));
  set_at("https://a.example", "/empty", 100);
  set_at("https://a.example", "/full", 200);
  EXPECT_EQ(db_->trim_cache(0, kCacheMaxAgeSecs), 1u);
  EXPECT_EQ(keys_of("https://a.example"), std::vector<std::string>{"/empty"});
}

TEST_F(DbOps, EverySixtyFourthPutTrims) {
  // An old stash is what a trim removes; it tells whether a put trimmed.
  const auto plant_old_stash = [&] {
    db_->cache_put("https://a.example#u", "/old", answer("x"));
    set_at("https://a.example#u", "/old", 40 * 86400);
  };
  plant_old_stash();  // put no. 1
  // These 62 puts and the planted one make 63, one short of the trim.
  for (int i = 2; i <= 63; ++i) db_->cache_put("https://a.example", fmt::format("/p{}", i), answer("x"));
  EXPECT_EQ(db_->cache_puts(), 63u);
  // The old stash is still readable, so neither the puts so far nor this read trimmed anything.
  EXPECT_TRUE(db_->cache_get("https://a.example#u", "/old"));
  db_->cache_put("https://a.example", "/p64", answer("x"));
  EXPECT_FALSE(db_->cache_get("https://a.example#u", "/old"));

  plant_old_stash();  // put no. 65
  EXPECT_TRUE(db_->cache_get("https://a.example#u", "/old"));
  // 62 rows from the loop, /p64 and the newly planted stash make 64. The trim took nothing but the
  // first stash.
  EXPECT_EQ(cache_rows(), 64);
}

}  // namespace
}  // namespace q7::session::db
