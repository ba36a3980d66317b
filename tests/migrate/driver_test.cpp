// The migration run: whether it is due, the split by owner and server, the receiving side's answers
// and the report files.
#include "migrate/driver.h"
#include "migrate/migrate_fixture.h"

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace q7::migrate;
using q7::test::LegacyDb;
using q7::test::LegacyFolder;
using q7::test::LegacyOpRow;
using q7::test::MigrateTest;
using Json = q7::kernel::json::Json;

// Records what it was handed; answers as told.
struct FakeTarget : Target {
  // Server and user id that session() answers with; when unset, the driver has to choose an
  // account by itself.
  std::optional<std::pair<std::string, std::string>> signed_in;
  // When set, import_sync fails with this text and records neither operations nor files.
  std::optional<std::string> refuse_sync;
  // Taken off the accepted count to feign a loss. It must not exceed the number of operations
  // handed over, as the subtraction is unsigned and would wrap.
  std::int64_t accept_fewer_ops = 0;
  std::vector<LegacyOp> ops;
  std::vector<LegacyFile> files;
  std::vector<std::string> accounts;
  std::optional<std::string> device;
  int syncs = 0;

  std::expected<void, std::string> import_account(const LegacyAccount& a) override {
    accounts.push_back(a.login);
    return {};
  }
  std::expected<sync_import::Accepted, std::string> import_sync(const std::vector<LegacyOp>& o,
                                                                const std::vector<LegacyFile>& f) override {
    ++syncs;
    if (refuse_sync) return std::unexpected(*refuse_sync);
    ops = o;
    files = f;
    return sync_import::Accepted{o.size() - static_cast<std::size_t>(accept_fewer_ops), f.size()};
  }
  std::expected<void, std::string> set_device_id(const std::string& d) override {
    device = d;
    return {};
  }
  std::optional<std::pair<std::string, std::string>> session() override { return signed_in; }
};

// Makes a queued edit of the one entity p1 with an empty JSON object as its data. The rows differ
// just in id, owner and sequence number, which is what the split by owner is tested on.
LegacyOpRow driver_queued(std::string id, std::string user, std::int64_t seq) {
  LegacyOpRow r;
  r.id = std::move(id);
  r.entity_id = "p1";
  r.user_id = std::move(user);
  r.seq = seq;
  r.data = "{}";
  return r;
}

// A file that cannot be opened reads as an empty string, not as a failure, so a caller has to
// check for content or existence itself.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs migrate() on the fixture's folders against a FakeTarget. A result shows in three places
// that must agree: the returned report, what the target recorded, and the files left in the
// migration folder, from which needed() and needed_for() answer afterwards.
class DriverTest : public MigrateTest {
 protected:
  // Two signed-in users of two servers, each with queued work and a pending file; a cached copy.
  void two_users() {
    LegacyFolder folder(legacy());
    folder.device_id("dev-9");
    folder.data_file("a.bin", "alice's file");
    folder.data_file("b.bin", "bob's file");
    folder.cache_file("c.bin", "cached");
    LegacyDb db(folder.db_path());
    db.account({"https://one", "alice", "u1", "t1", 1, std::nullopt});
    db.account({"https://two", "bob", "u2", "t2", 1, std::nullopt});
    db.op(driver_queued("a1", "u1", 1));
    db.op(driver_queued("b1", "u2", 2));
    // u1's operations lie on both sides of u2's b1, so the split has to reach past another user's
    // row and still keep a1 before a2.
    db.op(driver_queued("a2", "u1", 3));
    db.pending_upload("fa", "https://one/");
    db.attachment("fa", "a.bin", std::nullopt, std::nullopt);
    db.pending_upload("fb", "https://two");
    db.attachment("fb", "b.bin", std::nullopt, std::nullopt);
    db.cached("fc", "https://two", "c.bin", "c.bin");
  }
  // Keeps the order, so comparing the result also checks the sequence of the operations.
  static std::vector<std::string> ids(const std::vector<LegacyOp>& ops) {
    std::vector<std::string> out;
    for (const auto& o : ops) out.push_back(o.id);
    return out;
  }
};

TEST_F(DriverTest, NothingThereIsNothingDue) {
  EXPECT_FALSE(needed(legacy(), migration()));
  EXPECT_FALSE(needed_for(legacy(), migration(), "u1"));
}

TEST_F(DriverTest, WithASessionOnlyThatUsersWorkIsHandedOver) {
  two_users();
  FakeTarget t;
  t.signed_in = std::pair{std::string("https://ONE/"), std::string("u1")};
  ASSERT_TRUE(needed(legacy(), migration()));
  auto report = migrate(legacy(), migration(), t);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(ids(t.ops), (std::vector<std::string>{"a1", "a2"}));
  std::set<std::string> handed;
  for (const auto& f : t.files) handed.insert(f.attachment_id);
  EXPECT_EQ(handed, (std::set<std::string>{"fa", "fc"})) << "the same server in other case, and any cached copy";
  // The run succeeded; this outcome says that some work was kept back, and foreign_owner names
  // whose it is.
  EXPECT_EQ(report->outcome, "foreign_owner");
  EXPECT_EQ(report->foreign_owner, "u2");
  // Of three operations a1 and a2 go over and b1 stays; of three files fa and fc go over and fb
  // stays. Accounts are not split by owner, so both are counted.
  EXPECT_EQ(report->ops, 2u);
  EXPECT_EQ(report->files, 2u);
  EXPECT_EQ(report->accounts, 2u);
  EXPECT_EQ(report->read_only_ops, 1u);
  ASSERT_EQ(report->read_only_files.size(), 1u);
  EXPECT_EQ(t.device, "dev-9");
  EXPECT_EQ(t.accounts, (std::vector<std::string>{"alice", "bob"}));
  // The working copy of the database must not outlive a finished run.
  EXPECT_FALSE(fs::exists(migration() / "db-copy"));

  auto listed = q7::kernel::json::parse(read(migration() / "read-only-ops.json"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "b1");
  EXPECT_EQ((*listed)[0]["local_only"], false);
  // Offset 1 is right after the opening bracket, so the match fixes the two-space indent and puts
  // id ahead of entity_type.
  EXPECT_EQ(read(migration() / "read-only-ops.json").find("\n  {\n    \"id\": \"b1\",\n    \"entity_type\""), 1u)
      << "pretty, fields in their own order";

  EXPECT_FALSE(needed(legacy(), migration())) << "done for this fingerprint";
  EXPECT_FALSE(needed_for(legacy(), migration(), "u1"));
  EXPECT_TRUE(needed_for(legacy(), migration(), "u2")) << "due again once the kept-back user is active";
  // User ids are compared exactly, unlike servers: "U2" is not the kept-back "u2".
  EXPECT_FALSE(needed_for(legacy(), migration(), "U2"));
}

TEST_F(DriverTest, AnotherUserOfTheSameServerGetsNeitherTheQueueNorThePendingFiles) {
  two_users();
  FakeTarget t;
  t.signed_in = std::pair{std::string("https://one"), std::string("u3")};
  auto report = migrate(legacy(), migration(), t);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(t.ops.empty());
  // The cached copy goes over whoever is signed in, even though it came from the other server.
  ASSERT_EQ(t.files.size(), 1u);
  EXPECT_EQ(t.files[0].role, LegacyFileRole::CachedCopy);
  // Both u1 and u2 have work kept back, but the report has room for one id.
  EXPECT_EQ(report->foreign_owner, "u1");
  // fa is held back although its server matches the session's, so a pending file needs the right
  // user as well as the right server.
  EXPECT_EQ(report->read_only_files.size(), 2u);
  EXPECT_EQ(report->read_only_ops, 3u);
}

TEST_F(DriverTest, WithoutASessionTheFirstSignedInAccountTakesTheWork) {
  two_users();
  // signed_in stays unset, so alice, the first account stored as signed in, stands in for the
  // session and the split comes out as if she were active.
  FakeTarget t;
  auto report = migrate(legacy(), migration(), t);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(ids(t.ops), (std::vector<std::string>{"a1", "a2"})) << "never another user's edits into one store";
  EXPECT_EQ(report->outcome, "foreign_owner");
  EXPECT_EQ(report->foreign_owner, "u2");
  EXPECT_TRUE(fs::exists(migration() / "read-only-ops.json"));
  EXPECT_TRUE(needed_for(legacy(), migration(), "u2"));
}

TEST_F(DriverTest, AForeignStoreKeepsTheWholeQueueBack) {
  two_users();
  FakeTarget t;
  t.signed_in = std::pair{std::string("https://one"), std::string("u1")};
  // The FOREIGN_OWNER refusal is turned into a finished report, while the other refusal text in
  // the next test ends the run with an error.
  t.refuse_sync = "FOREIGN_OWNER: перенос принадлежит другой учётной записи";
  auto report = migrate(legacy(), migration(), t);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->outcome, "foreign_owner");
  EXPECT_EQ(report->foreign_owner, "u1");
  // a1 and a2, which were offered and refused, join b1, which was never offered.
  EXPECT_EQ(report->read_only_ops, 3u);
  EXPECT_EQ(report->accounts, 0u);
  EXPECT_EQ(report->ops, 0u);
  EXPECT_EQ(report->files, 0u);
  EXPECT_EQ(report->read_only_files.size(), 2u) << "both pending files; the cached copy in neither list";
  // Nothing else may be passed on once the queue is refused, so import_sync has to run before the
  // accounts and the device id are handed over.
  EXPECT_TRUE(t.accounts.empty());
  EXPECT_EQ(t.device, std::nullopt);
  EXPECT_TRUE(needed_for(legacy(), migration(), "u1"));
}

TEST_F(DriverTest, RefusalsAndShortCountsLeaveNoReport) {
  struct Case {
    const char* what;
    std::optional<std::string> refuse;
    std::int64_t fewer;
    MigrateError::Kind kind;
  };
  const Case cases[] = {
      {"one operation fewer", std::nullopt, 1, MigrateError::Kind::Mismatch},
      {"another refusal", std::string("неизвестная операция MOVE"), 0, MigrateError::Kind::Rejected},
  };
  // Set up once for both cases, so the second also runs over whatever the failed first run left
  // behind.
  two_users();
  for (const auto& c : cases) {
    FakeTarget t;
    t.signed_in = std::pair{std::string("https://one"), std::string("u1")};
    t.refuse_sync = c.refuse;
    t.accept_fewer_ops = c.fewer;
    auto r = migrate(legacy(), migration(), t);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_FALSE(fs::exists(migration() / "done.json")) << c.what;
    EXPECT_TRUE(needed(legacy(), migration())) << c.what;
    if (c.fewer) {
      // The count read is 2, not 3, because it is taken after b1 was split off; the target then
      // accepts 2 - 1 = 1.
      EXPECT_EQ(r.error().message(), "не сошлось: очередь: прочитали 2, принято 1");
    }
  }
}

TEST_F(DriverTest, ReadOnlyListIsWrittenOnlyWhenNeeded) {
  LegacyFolder folder(legacy());
  {
    LegacyDb db(folder.db_path());
    db.account({"https://one", "alice", "u1", "t1", 1, std::nullopt});
    db.op(driver_queued("a1", "u1", 1));
  }
  fs::create_directories(migration());
  // A marker no run would write. The temporary stream closes at the end of the statement, so the
  // text is on disk before migrate() runs.
  std::ofstream(migration() / "read-only-ops.json") << "earlier";
  FakeTarget t;
  auto report = migrate(legacy(), migration(), t);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, "ok");
  EXPECT_EQ(report->foreign_owner, std::nullopt);
  EXPECT_EQ(read(migration() / "read-only-ops.json"), "earlier") << "left as it is";
  // A change of the legacy database makes it due again.
  {
    LegacyDb db(folder.db_path(), false);
    // The extra row changes the database, so the fingerprint in the finished report no longer
    // matches it.
    db.op(driver_queued("a2", "u1", 2));
  }
  EXPECT_TRUE(needed(legacy(), migration()));
}

TEST(ReportFile, DefaultsAndRoundTrip) {
  // Fields with defaults are left out and an unknown one is added, which must be ignored. A
  // fingerprint entry pairs a file name with null or with two numbers.
  const std::string minimal = R"({"finished_at":"2026-01-01T00:00:00Z","source":"/x","fingerprint":{"files":[["a",null],["b",[3,4]]]},
    "accounts":1,"ops":2,"files":3,"missing_files":["m"],"extra":true})";
  auto r = parse_report(minimal);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, "ok");
  EXPECT_EQ(r->foreign_owner, std::nullopt);
  EXPECT_EQ(r->read_only_ops, 0u);
  EXPECT_TRUE(r->read_only_files.empty());
  EXPECT_EQ(r->local_only_skipped, 0u);
  EXPECT_EQ(r->unqueued_edits, 0u);
  EXPECT_EQ(parse_report(report_text(*r)), r);
  EXPECT_FALSE(parse_report(R"({"source":"/x"})"));
  EXPECT_FALSE(parse_report("not json"));
  const std::string text = report_text(*r);
  EXPECT_LT(text.find("\"finished_at\""), text.find("\"source\""));
  EXPECT_LT(text.find("\"missing_files\""), text.find("\"local_only_skipped\""));
  // A failed find gives npos, the largest value, so the left-hand key must be present:
  // foreign_owner is written even when it is unset.
  EXPECT_LT(text.find("\"foreign_owner\""), text.find("\"unqueued_edits\""));
}

// The argument is in milliseconds. 120 gives ".12" and 5 gives ".005", so only trailing zeros are
// dropped, and a whole second loses the point too.
TEST(ReportFile, TimesDropZeroFractions) {
  EXPECT_EQ(rfc3339_utc(1700000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339_utc(1700000000120), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(rfc3339_utc(1700000000005), "2023-11-14T22:13:20.005Z");
}

}  // namespace
