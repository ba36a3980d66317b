// The offline policy refresh: which policy answers change the record, and the 600 s spacing of
// `touched`.
#include "node_client/client.h"
#include "localapi/offline_policy.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/async.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace q7::localapi {
namespace {

namespace json = kernel::json;
namespace fs = std::filesystem;
// In seconds, as are the clock and online_at; only the node's serverTime is in milliseconds.
constexpr std::int64_t kNow = 1'700'000'000;

// Each test starts signed in to the simulated node as u1, with a real database file, secrets kept
// in memory and a clock that moves only when the test moves it.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() : auth_(node_), login_(node_, auth_) {
    // The process id and the test name keep test processes running side by side out of each
    // other's database.
    dir_ = fs::temp_directory_path() / ("q7-policy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = *session::db::Db::open(dir_ / "desktop.db");
    http_ = kernel::Http::lazy([] {
      kernel::HttpClientSettings s;
      s.user_agent = kernel::user_agent();
      return node_client::create(std::move(s));
    });
    // The manager reads now_ through this pointer at each call, so adding to now_ is enough to
    // move time. now_ is declared before sessions_ and therefore outlives the fixture's own
    // reference.
    sessions_ = session::SessionManager::create(db_, std::make_shared<session::secrets::MemoryStore>(), http_,
                                                [this] { return now_.load(); });
    auto t = auth_.sign_in("u1");
    session::Tokens tokens{t.access_token, t.refresh_token, 3600, "u1"};
    // A constructor cannot use ASSERT, since fatal assertions need a function returning void.
    EXPECT_TRUE(sessions_->store_tokens_from(node_.origin(), "ann@example.com", tokens, std::nullopt));
  }
  // Runs before the members are destroyed, so the database may still be open; POSIX allows its
  // files to be removed all the same.
  ~PolicyTest() override { fs::remove_all(dir_); }

  session::OfflineRecord base() const {
    session::OfflineRecord r;
    r.login = "Ann@example.com";
    r.user_id = "u1";
    r.verifier = "pbkdf2-sha256$1000$00$00";
    r.online_at = kNow;
    return r;
  }
  void refresh() { test::run_sync(refresh_offline_policy(sessions_, http_)); }
  std::optional<session::OfflineRecord> record() { return sessions_->offline_record(node_.origin()); }

  fs::path dir_;
  std::atomic<std::int64_t> now_{kNow};
  // Declared ahead of auth_ and login_, which are constructed from it; members are built in
  // declaration order.
  test::SimNode node_;
  test::SimAuth auth_;
  test::SimLogin login_;
  std::shared_ptr<session::db::Db> db_;
  kernel::Http http_;
  std::shared_ptr<session::SessionManager> sessions_;
};

TEST_F(PolicyTest, AnswersAsATable) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> hours_before;
    std::optional<bool> sso_before;
    std::optional<std::int64_t> time_before;
    std::uint16_t status;
    std::string answer;
    bool written;  // false: the record is left exactly as it was
    std::optional<std::uint32_t> hours;
    std::optional<bool> sso;
    std::optional<std::int64_t> time;
  };
  // Hours count only as an integer from 1 to 8760, which is 365 days of 24 hours; 0, 9000 and 24.0
  // are refused. Valid hours also replace the sso flag, clearing it when ssoOnly is missing or not
  // a bool. Server time is judged separately: 1700000123999 ms becomes 1700000123 s, and a stored
  // later time wins. So bad hours with serverTime 2000 keep 5 and true, but set the time to 2.
  const Case cases[] = {
      {"hours and sso", {}, {}, {}, 200, R"({"hours":24,"ssoOnly":true})", true, 24, true, {}},
      {"sso missing clears it", 24, true, {}, 200, R"({"hours":24})", true, 24, {}, {}},
      {"sso of another kind clears it", 24, true, {}, 200, R"({"hours":12,"ssoOnly":"yes"})", true, 12, {}, {}},
      {"one year", {}, {}, {}, 200, R"({"hours":8760})", true, 8760, {}, {}},
      {"hours zero", 5, {}, {}, 200, R"({"hours":0})", false, 5, {}, {}},
      {"hours too many", 5, {}, {}, 200, R"({"hours":9000})", false, 5, {}, {}},
      {"hours as float", 5, {}, {}, 200, R"({"hours":24.0})", false, 5, {}, {}},
      {"server time in ms", {}, {}, 100, 200, R"({"serverTime":1700000123999})", true, {}, {}, 1700000123},
      {"older server time kept", {}, {}, 1800000000, 200, R"({"serverTime":1700000123999})", true, {}, {},
       1800000000},
      {"negative server time ignored", {}, {}, 100, 200, R"({"serverTime":-5000})", true, {}, {}, 100},
      {"fractional server time", 5, {}, 100, 200, R"({"serverTime":1.5e12})", false, 5, {}, 100},
      {"bad hours, good time", 5, true, {}, 200, R"({"hours":0,"serverTime":2000})", true, 5, true, 2},
      {"not found", 5, {}, {}, 404, R"({"hours":24})", false, 5, {}, {}},
      {"not an object", 5, {}, {}, 200, R"([24])", false, 5, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::OfflineRecord r = base();
    r.hours = c.hours_before;
    r.sso_only = c.sso_before;
    r.server_time = c.time_before;
    // Makes each row's record different, so one left over from an earlier row cannot pass for this
    // one.
    r.me = json::Json{{"marker", c.name}};
    sessions_->put_offline_record(node_.origin(), r);
    login_.set_policy(json::parse(c.answer).value());
    login_.set_policy_status(c.status);
    refresh();
    auto after = record();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->hours, c.hours);
    EXPECT_EQ(after->sso_only, c.sso);
    EXPECT_EQ(after->server_time, c.time);
    // The whole record is compared, which also catches changes to fields without a column, such as
    // online_at or me. Rows marked as written are checked on the three columns only.
    if (!c.written) {
      EXPECT_EQ(*after, r);
    }
  }
  // The address asked about is the record's login, capital letter included, not the one given at
  // sign-in.
  EXPECT_EQ(login_.last_policy_email(), "Ann@example.com");
}

TEST_F(PolicyTest, RecordOfAnotherLoginOrNoneIsLeftAlone) {
  login_.set_policy(json::Json{{"hours", 24}});
  refresh();  // no record: nothing asked
  EXPECT_EQ(login_.policy_count(), 0u);
  auto r = base();
  r.login = "";
  sessions_->put_offline_record(node_.origin(), r);
  refresh();  // a record without a login: nothing asked
  EXPECT_EQ(login_.policy_count(), 0u);
}

// The edge is inclusive: refused 599 s after the last refresh, allowed at 600 s.
TEST_F(PolicyTest, TouchedRefreshesAtMostOncePerSixHundredSeconds) {
  sessions_->put_offline_record(node_.origin(), base());
  login_.set_policy(json::Json{{"hours", 48}});
  EXPECT_TRUE(test::run_sync(touch_and_refresh(sessions_, http_)));
  now_ += 599;
  EXPECT_FALSE(test::run_sync(touch_and_refresh(sessions_, http_)));
  EXPECT_EQ(login_.policy_count(), 1u);
  EXPECT_EQ(record()->hours, 48u);
  // The refused call at 599 s did not move online_at; only a refresh that runs does.
  EXPECT_EQ(record()->online_at, kNow);
  now_ += 1;
  EXPECT_TRUE(test::run_sync(touch_and_refresh(sessions_, http_)));
  EXPECT_EQ(login_.policy_count(), 2u);
  EXPECT_EQ(record()->online_at, kNow + 600);

  // The serverless account starts none.
  ASSERT_TRUE(sessions_->sign_in_local().has_value());
  // More than the 600 s spacing, so the refusal below can only come from the serverless account.
  now_ += 700;
  EXPECT_FALSE(test::run_sync(touch_and_refresh(sessions_, http_)));
  test::run_sync(refresh_offline_policy(sessions_, http_));
  EXPECT_EQ(login_.policy_count(), 2u);
}

}  // namespace
}  // namespace q7::localapi
