// The receiving side of the migration: where the queue lands, which legacy accounts are adopted and
// which account stays active, the seeded offline answers, and the status route's answer.
#include "app/app_state.h"
#include "app/migrate_target.h"
#include "app/wiring.h"
#include "kernel/http_client.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace q7;
using Json = kernel::json::Json;

class MigrateTargetTest : public ::testing::Test {
 protected:
  MigrateTargetTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process id keep apart tests that run at the same time. A folder left
    // by an earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("q7-target-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = *session::db::Db::open(dir_ / "desktop.db");
    // The factory for the HTTP client returns null, so these tests have to get by without a
    // request.
    sessions_ = session::SessionManager::create(db_, std::make_shared<session::secrets::MemoryStore>(),
                                                kernel::Http::lazy([] { return nullptr; }));
  }
  // Members are destroyed after this body, so the folder goes while the database is still open,
  // which POSIX permits.
  ~MigrateTargetTest() override { fs::remove_all(dir_); }

  // Stores tokens as a finished sign-in would, which also makes this account the active one.
  void sign_in(const std::string& server, const std::string& user) {
    session::Tokens tokens{"t-" + user, std::nullopt, 3600, user};
    ASSERT_TRUE(sessions_->store_tokens_from(server, user + "@example.com", tokens, std::nullopt));
  }
  // By default the account has both a token and a sign-in, the two things adoption requires. A
  // test turns one off to have the account skipped.
  static migrate::LegacyAccount legacy(std::string server, std::string user, bool token = true, bool signed_in = true) {
    migrate::LegacyAccount a;
    a.server_url = std::move(server);
    a.login = user + "@example.com";
    a.user_id = user;
    if (token) a.token = "legacy-" + user;
    a.authenticated = signed_in;
    // Serves later as the seeded answer to /v1/me, so the test expects exactly {"id":"u1"} for u1.
    a.profile = Json{{"id", user}};
    a.workspaces = Json::array({Json{{"workspaceId", "w1"}}});
    return a;
  }
  static migrate::LegacyOp op(std::string id, std::string user) {
    migrate::LegacyOp o;
    o.id = std::move(id);
    o.entity_type = "Page";
    o.entity_id = "p1";
    o.operation = "UPDATE";
    o.data = "{}";
    o.user_id = std::move(user);
    return o;
  }
  std::optional<std::string> active_server() { return sessions_->server(); }

  fs::path dir_;
  std::shared_ptr<session::db::Db> db_;
  std::shared_ptr<session::SessionManager> sessions_;
};

TEST_F(MigrateTargetTest, QueueLandsInTheActiveStoreOrElseInTheStagingStore) {
  desktop::wiring::MigrateTarget target(dir_, sessions_);
  EXPECT_EQ(target.session(), std::nullopt);
  ASSERT_TRUE(target.import_sync({op("a", "u1")}, {}));
  // Nobody is signed in, so the operation has no account folder to go to and lands in staging.
  EXPECT_TRUE(fs::exists(desktop::wiring::staging_dir(dir_) / "sync.db"));

  sign_in("https://node.example", "u2");
  EXPECT_EQ(target.session(), (std::pair{std::string("https://node.example"), std::string("u2")}));
  ASSERT_TRUE(target.import_sync({op("b", "u2")}, {}));
  auto folder = desktop::wiring::active_disk_dir(*sessions_, desktop::wiring::sync_base(dir_));
  // Both levels must hold a value: the lookup has to succeed and also has to name a folder.
  ASSERT_TRUE(folder && *folder);
  auto store = sync::store::Store::open_read_only(**folder / "sync.db");
  ASSERT_TRUE(store);
  // Exactly one operation: "b" arrived, and "a" stayed in staging. A failed read counts as an
  // empty list and so fails the check as well.
  EXPECT_EQ((*store)->queue().ops({}).value_or(std::vector<sync::store::Op>{}).size(), 1u);
}

TEST_F(MigrateTargetTest, AccountsAreAdoptedAndTheActiveOneStaysActive) {
  desktop::wiring::MigrateTarget target(dir_, sessions_);
  // Both calls report success although nothing is adopted: a skipped account is not an error.
  ASSERT_TRUE(target.import_account(legacy("https://skip.example", "x", false)));
  ASSERT_TRUE(target.import_account(legacy("https://skip2.example", "y", true, false)));
  EXPECT_EQ(active_server(), std::nullopt) << "without a token or sign-in nothing changes";

  ASSERT_TRUE(target.import_account(legacy("https://one.example", "u1")));
  ASSERT_TRUE(target.import_account(legacy("https://two.example", "u2")));
  // Adopting u2 after u1 must not switch to u2.
  EXPECT_EQ(active_server(), "https://one.example") << "the first adopted stays active when none was";
  auto me = db_->cache_get("https://one.example", "/v1/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->body, R"({"id":"u1"})");
  EXPECT_TRUE(db_->cache_get("https://two.example", "/v1/workspaces"));

  // u3 was signed in here before and has an answer of its own.
  sign_in("https://three.example", "u3");
  // Put in before the import, so that seeding meets an answer already there.
  db_->cache_put("https://three.example", "/v1/me", session::db::Cached{200, "application/json", "earlier"});
  // Signing in last makes u4 active, which shows whether importing u3 gives the place back.
  sign_in("https://four.example", "u4");
  ASSERT_TRUE(target.import_account(legacy("https://three.example", "u3")));
  EXPECT_EQ(active_server(), "https://four.example") << "the account active before is active again";
  EXPECT_EQ(db_->cache_get("https://three.example", "/v1/me")->body, "earlier") << "an earlier answer is kept";

  ASSERT_TRUE(target.set_device_id("dev-7"));
  EXPECT_EQ(db_->setting("legacy_device_id"), "dev-7");
}

}  // namespace
