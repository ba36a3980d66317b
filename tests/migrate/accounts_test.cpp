// The accounts the earlier product kept, with their profiles and workspaces.
#include "migrate/accounts.h"
#include "migrate/migrate_fixture.h"

namespace {

using namespace q7::migrate;
using q7::test::LegacyDb;
using q7::test::MigrateTest;
using Json = q7::kernel::json::Json;

// Each test fills a database in the fixture's legacy folder through LegacyDb's row helpers, with
// raw SQL for shapes they do not make, and checks what read_accounts gives over the same
// connection. The table-driven tests empty that folder and build a new database for each case, so
// no dropped table or changed row reaches the next one. Accounts are then picked by index, so the
// checks also rest on the order they come back in.
class AccountsTest : public MigrateTest {
 protected:
  LegacyDb make() { return LegacyDb(legacy() / "ostrel.sqlite"); }
};

TEST_F(AccountsTest, RowsReadAsStoredWithBlanksAndNullsMadeAbsent) {
  auto db = make();
  db.account({"https://a", "alice", "u1", "tok", 1, "ref"});
  // NULLs and empty strings are mixed here, user id and flag against token and refresh token, and
  // both kinds must come back as absent.
  db.account({"https://b", "bob", std::nullopt, "", std::nullopt, ""});
  // The padded id is returned as stored; padding is ignored only when ids are matched, as the " u1
  // " account in the profile test shows.
  db.account({"https://c", "carol", " u3 ", "tok3", 0, std::nullopt});
  auto accounts = read_accounts(db.conn());
  ASSERT_TRUE(accounts) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 3u);
  const auto& a = (*accounts)[0];
  EXPECT_EQ(a.user_id, "u1");
  EXPECT_EQ(a.token, "tok");
  EXPECT_EQ(a.refresh_token, "ref");
  EXPECT_TRUE(a.authenticated);
  const auto& b = (*accounts)[1];
  EXPECT_EQ(b.user_id, std::nullopt);
  EXPECT_EQ(b.token, std::nullopt) << "an empty token is none";
  EXPECT_EQ(b.refresh_token, std::nullopt);
  EXPECT_FALSE(b.authenticated) << "NULL is not signed in";
  EXPECT_EQ((*accounts)[2].user_id, " u3 ") << "kept untrimmed";
  EXPECT_FALSE((*accounts)[2].authenticated);
}

TEST_F(AccountsTest, MissingTablesAndColumnsAreNotFailures) {
  struct Case {
    const char* what;
    const char* change;
    std::size_t accounts;
    // Whether the first account carries a profile; not looked at when no account is expected.
    bool profile;
  };
  // The profile hangs on the users row: without that table it is gone, while without workspaces it
  // stays. An unreadable workspace value costs the profile but not the account.
  const Case cases[] = {
      {"no auth_data", "DROP TABLE auth_data", 0, false},
      {"no refresh column", "ALTER TABLE auth_data DROP COLUMN refresh_token", 1, true},
      {"no users", "DROP TABLE users", 1, false},
      {"no workspaces", "DROP TABLE workspaces", 1, true},
      {"users without optional columns",
       "ALTER TABLE users DROP COLUMN display_name; ALTER TABLE users DROP COLUMN nickname; "
       "ALTER TABLE users DROP COLUMN lang; ALTER TABLE users DROP COLUMN isDarkMode",
       1, true},
      {"a storage limit that is no integer fails only the profile",
       "UPDATE workspaces SET storageLimitGb = 'lots'", 1, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(legacy());
    auto db = make();
    db.account({"https://a", "alice", "u1", "tok", 1, "ref"});
    db.user("u1", "Alice");
    db.workspace("w1", "One");
    db.member("w1", "u1");
    // Run after the rows are in, since the UPDATE case would change nothing in an empty table.
    db.exec(c.change);
    auto accounts = read_accounts(db.conn());
    ASSERT_TRUE(accounts) << c.what << ": " << accounts.error().message();
    ASSERT_EQ(accounts->size(), c.accounts) << c.what;
    // With no accounts there is no element 0 for the checks below.
    if (c.accounts == 0) continue;
    EXPECT_EQ((*accounts)[0].profile.has_value(), c.profile) << c.what;
    if (std::string(c.what) == "no refresh column") {
      EXPECT_EQ((*accounts)[0].refresh_token, std::nullopt);
    }
    if (std::string(c.what) == "users without optional columns") {
      // With the columns gone the name fills both displayName and nickname, the language falls
      // back to "ru" and the dark mode to false.
      const Json& p = *(*accounts)[0].profile;
      EXPECT_EQ(p["displayName"], "Alice");
      EXPECT_EQ(p["nickname"], "Alice");
      EXPECT_EQ(p["lang"], "ru");
      EXPECT_EQ(p["darkMode"], false);
    }
  }
}

TEST_F(AccountsTest, AServerUrlThatIsNoTextFailsTheRead) {
  auto db = make();
  // SQLite keeps a blob as a blob even in a text column, so the reader meets a value of the wrong
  // type, which fails the whole read where a missing column does not.
  db.exec("INSERT INTO auth_data(server_url, login) VALUES(x'0102', 'x')");
  auto accounts = read_accounts(db.conn());
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().kind(), MigrateError::Kind::ReadLegacy);
}

TEST_F(AccountsTest, ProfileFollowsMembershipAndTheActiveWorkspace) {
  struct Case {
    const char* what;
    bool membership_table;
    const char* active;
    std::vector<std::string> listed;
    Json active_id;
  };
  // In the second case w3 is the active one but its membership is not live, so the choice falls to
  // w1, the first listed. In the third case no membership narrows the list, so w3 is listed and
  // stays active.
  const Case cases[] = {
      {"membership picks the user's live workspaces", true, "w2", {"w1", "w2"}, "w2"},
      {"an active workspace not listed falls back to the first", true, "w3", {"w1", "w2"}, "w1"},
      {"without membership every live workspace", false, "w3", {"w1", "w2", "w3"}, "w3"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(legacy());
    auto db = make();
    db.account({"https://a", "alice", " u1 ", "tok", 1, std::nullopt});
    db.user("u1", "Alice", "   ", c.active);
    db.workspace("w1", "One", 1);
    // Here the workspace's own id is padded, and below w2's member row pads the user id instead,
    // so w2 is listed only if both are matched trimmed.
    db.workspace(" w2 ", "Two", 2);
    db.workspace("w3", "Three", 3);
    db.workspace("w4", "Gone", 4);
    // w4 keeps its membership row, so this mark alone must leave it out, with the membership table
    // or without it.
    db.exec("UPDATE workspaces SET is_deleted = 1 WHERE id = 'w4'");
    db.member("w1", "u1");
    db.member("w2", " u1 ");
    db.member("w3", "u1", 1);
    db.member("w4", "u1");
    if (!c.membership_table) db.exec("DROP TABLE user_workspace_membership");
    auto accounts = read_accounts(db.conn());
    ASSERT_TRUE(accounts);
    const auto& a = (*accounts)[0];
    ASSERT_TRUE(a.profile) << c.what;
    std::vector<std::string> listed;
    for (const auto& w : a.workspaces) listed.push_back(w["workspaceId"].get<std::string>());
    EXPECT_EQ(listed, c.listed) << c.what;
    EXPECT_EQ((*a.profile)["activeWorkspaceId"], c.active_id) << c.what;
    EXPECT_EQ((*a.profile)["displayName"], "Alice") << "a blank display name gives the name";
    EXPECT_EQ((*a.profile)["profileRef"], "user:u1");
    EXPECT_EQ((*a.profile)["workspaces"], a.workspaces);
  }
}

TEST_F(AccountsTest, CreatedAtBecomesTextByItsKind) {
  // The first of each pair is an SQL literal, spliced into the UPDATE as it stands. Text passes
  // through, an integer becomes its digits, 1.5 gives empty text and NULL stays a JSON null.
  const std::pair<const char*, Json> cases[] = {
      {"'2020-01-01'", "2020-01-01"}, {"1700000000", "1700000000"}, {"1.5", ""}, {"NULL", nullptr}};
  for (const auto& [stored, expected] : cases) {
    std::filesystem::remove_all(legacy());
    auto db = make();
    db.account({"https://a", "alice", "u1", "tok", 1, std::nullopt});
    db.user("u1", "Alice");
    db.exec(std::string("UPDATE users SET createdat = ") + stored);
    auto accounts = read_accounts(db.conn());
    ASSERT_TRUE(accounts);
    EXPECT_EQ((*(*accounts)[0].profile)["createdAt"], expected) << stored;
  }
}

}  // namespace
