// The real q7-desktop program takes over what the earlier product left, once, against the simulated
// node: its signed-in account, its unsent operations and a pending upload. A second start does
// nothing, a run cut short is completed by the next start without doubling anything, and with another
// user signed in the legacy queue waits, read-only, until its own user is active.
#include "kernel/json.h"
#include "support/legacy_fixture.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;

const std::string kMigrationProgramSecret(40, 's');
constexpr std::string_view kFileBytes = "legacy attachment bytes";

using q7::test::eventually;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class MigrationProgramTest : public ::testing::Test {
 protected:
  MigrationProgramTest() : auth_(node_), login_(node_, auth_), sync_(node_) {
    // A live node answers the program's liveness probe; without it the program takes the node for
    // unreachable a few seconds after sign-in and holds its queue back, which a slow run would hit.
    node_.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    data_ = tmp_ / "data";
    login_.add_user({"u1@example.com", "pw-u1", "u1", std::nullopt, std::nullopt, false});
    sync_.put("WORKSPACE", "w1", {{"name", "W"}});
    page_version_ = sync_.put("PAGE", "p1", {{"title", "Hello"}, {"workspaceId", "w1"}});
    attachment_version_ =
        sync_.put("ATTACHMENT", "a1", {{"fileName", "report.txt"}, {"parentId", "w1"}, {"workspaceId", "w1"}});
    build_legacy();
  }
  ~MigrationProgramTest() override {
    program_.reset();
  }

  // u1 signed in there, two unsent edits of the page and one pending upload of a1.
  void build_legacy() {
    q7::test::LegacyFolder folder(legacy_root());
    folder.device_id("legacy-device");
    folder.data_file("report.txt", kFileBytes);
    q7::test::LegacyDb db(folder.db_path());
    const auto tokens = auth_.sign_in("u1");
    db.account({node_.origin(), "u1@example.com", "u1", tokens.access_token, 1, tokens.refresh_token});
    db.user("u1", "Юлия");
    db.workspace("w1", "W");
    for (int i = 1; i <= 2; ++i) {
      q7::test::LegacyOpRow op;
      op.id = "lop-" + std::to_string(i);
      op.entity_id = "p1";
      op.seq = i;
      op.version = page_version_ + i;
      op.user_id = "u1";
      op.data = json::dump(json::Json{{"title", "Edited " + std::to_string(i)}});
      db.op(op);
    }
    db.pending_upload("a1", node_.origin());
    db.attachment("a1", "report.txt", "DATABASE", std::nullopt, attachment_version_);
  }
  fs::path legacy_root() const { return tmp_ / "ostrel"; }

  void launch(bool brand = true, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"USER", "tester"},
                                              {"Q7_DESKTOP_LAUNCH_SECRET", kMigrationProgramSecret},
                                              {"Q7_LEGACY_ROOT", legacy_root().string()},
                                              {"Q7_LOG", "info"}};
    if (brand) env["Q7_BRAND_NAME"] = "Q7 Корвела";
    for (auto& [k, v] : extra) env[k] = v;
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_.path(), env);
  }
  void stop() {
    q7::test::stop_cleanly(*program_);
  }

  q7::test::RawResponse request(std::string_view method, std::string_view path, std::string_view body,
                                std::string headers = {}) {
    return q7::test::http(port_, method, path, "Content-Type: application/json\r\n" + headers, body);
  }
  json::Json status() {
    auto r = request("GET", "/desktop/migration/status", "", "x-q7-launch-secret: " + kMigrationProgramSecret + "\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value_or(nullptr);
  }
  void sign_in(const std::string& user, const std::string& server) {
    json::Json body = {{"email", user + "@example.com"}, {"password", "pw-" + user}, {"serverUrl", server}};
    auto r = request("POST", "/v1/login", json::dump(body), "x-q7-launch-secret: " + kMigrationProgramSecret + "\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t received(const std::string& op_id) const {
    auto ops = sync_.received_ops();
    auto it = ops.find(op_id);
    return it == ops.end() ? 0 : it->second;
  }
  bool legacy_work_arrived() const {
    return received("lop-1") == 1 && received("lop-2") == 1 && sync_.content("a1") == std::string(kFileBytes);
  }
  fs::path done_json() const { return data_ / "migration" / "done.json"; }

  q7::test::TestFolder tmp_{"q7-migration"};
  fs::path data_;
  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  q7::test::SimLogin login_;
  q7::test::SimSync sync_;
  std::int64_t page_version_ = 0;
  std::int64_t attachment_version_ = 0;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(MigrationProgramTest, FirstStartTakesEverythingOverOnceAndASecondStartDoesNothing) {
  const std::string before = q7::test::folder_digest(legacy_root());
  launch();
  ASSERT_TRUE(eventually([&] { return fs::exists(done_json()); }));
  auto report = json::parse(read(done_json()));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ops"], 2);
  EXPECT_EQ((*report)["files"], 1);
  EXPECT_EQ((*report)["accounts"], 1);
  EXPECT_EQ((*report)["outcome"], "ok");
  EXPECT_FALSE(fs::exists(data_ / "migration" / "read-only-ops.json"));

  // The legacy account is adopted, made active and started: its queue and file reach the node once.
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }));
  ASSERT_TRUE(eventually([&] { return legacy_work_arrived(); }));
  auto st = status();
  EXPECT_EQ(st["outcome"], "ok");
  EXPECT_EQ(st["ops"], 2);
  EXPECT_EQ(st["files"], 1);
  EXPECT_EQ(st["readOnlyOps"], 0);
  EXPECT_EQ(request("GET", "/desktop/migration/status", "").status, 403) << "only the shell may ask";
  stop();
  EXPECT_EQ(q7::test::folder_digest(legacy_root()), before) << "the earlier product's folder is never written";

  const std::string report_before = read(done_json());
  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }));
  EXPECT_EQ(logged("перенос со старой Корвелы"), 0u) << "no second run";
  stop();
  EXPECT_EQ(read(done_json()), report_before);
  EXPECT_TRUE(legacy_work_arrived()) << "nothing was sent twice";
}

TEST_F(MigrationProgramTest, ARunCutShortIsCompletedByTheNextStartWithoutDoubling) {
  launch(true, {{"Q7_TEST_MIGRATE_EXIT_AFTER_HANDOVER", "1"}});
  auto end = program_->wait_exit(60s);
  ASSERT_TRUE(end.has_value());
  EXPECT_NE(end->code, std::optional<int>(0)) << "it ended in the middle of the run";
  EXPECT_FALSE(fs::exists(done_json()));

  launch();
  ASSERT_TRUE(eventually([&] { return fs::exists(done_json()); }));
  auto report = json::parse(read(done_json()));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ops"], 2) << "the queue handed over before counts as taken";
  ASSERT_TRUE(eventually([&] { return legacy_work_arrived(); }));
  stop();
  EXPECT_TRUE(legacy_work_arrived()) << "each operation reached the node once";
}

TEST_F(MigrationProgramTest, AnotherUsersQueueWaitsUntilItsOwnUserIsActive) {
  // u2 works with another node, where the program has signed them in before.
  q7::test::SimNode other;
  q7::test::SimAuth other_auth(other);
  q7::test::SimLogin other_login(other, other_auth);
  q7::test::SimSync other_sync(other);
  other_login.add_user({"u2@example.com", "pw-u2", "u2", std::nullopt, std::nullopt, false});
  launch(false);
  sign_in("u2", other.origin());
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }));
  stop();

  launch();
  ASSERT_TRUE(eventually([&] { return fs::exists(done_json()); }));
  auto report = json::parse(read(done_json()));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["outcome"], "foreign_owner");
  EXPECT_EQ((*report)["foreign_owner"], "u1");
  EXPECT_EQ((*report)["read_only_ops"], 2);
  EXPECT_EQ((*report)["ops"], 0);
  EXPECT_EQ((*report)["read_only_files"].size(), 1u) << "u1's pending upload waits too";
  auto kept = json::parse(read(data_ / "migration" / "read-only-ops.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(status()["foreignOwner"], "u1");
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; })) << "u2 stays the active account";
  EXPECT_EQ(received("lop-1"), 0u) << "u1's edits never go out with u2's token";
  EXPECT_TRUE(other_sync.received_ops().empty());

  // The legacy user signs in: the run for them hands the queue over, once.
  sign_in("u1", node_.origin());
  ASSERT_TRUE(eventually([&] { return legacy_work_arrived(); }));
  ASSERT_TRUE(eventually([&] { return status()["outcome"] == "ok"; }));
  stop();
  EXPECT_TRUE(legacy_work_arrived());
  EXPECT_TRUE(other_sync.received_ops().empty());
}

TEST_F(MigrationProgramTest, BadRowsAreKeptBackAloneAndTheRestIsTakenOver) {
  {
    q7::test::LegacyDb db(q7::test::LegacyFolder(legacy_root()).db_path(), false);
    q7::test::LegacyOpRow move;
    move.id = "lop-move";
    move.entity_id = "p1";
    move.operation = "MOVE";
    move.seq = 3;
    move.user_id = "u1";
    move.data = "{}";
    db.op(move);
    q7::test::LegacyOpRow text_seq = move;
    text_seq.id = "lop-text-seq";
    text_seq.operation = "UPDATE";
    db.op(text_seq);
    db.exec("update change_log set seq = 'four' where id = 'lop-text-seq'");
  }
  launch();
  ASSERT_TRUE(eventually([&] { return fs::exists(done_json()); })) << "one bad row no longer fails the run";
  auto report = json::parse(read(done_json()));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ops"], 2);
  EXPECT_EQ((*report)["files"], 1);
  EXPECT_EQ((*report)["accounts"], 1);
  EXPECT_EQ((*report)["refused_ops"], 2);
  EXPECT_EQ((*report)["outcome"], "partial");
  auto kept = json::parse(read(data_ / "migration" / "read-only-ops.json"));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  for (const auto& k : *kept) EXPECT_FALSE(k.value("reason", "").empty()) << k;

  // The legacy account is signed in and its good work reaches the node; the staging store is gone.
  ASSERT_TRUE(eventually([&] { return legacy_work_arrived(); }));
  EXPECT_FALSE(fs::exists(data_ / "sync" / "_perenos"));
  auto st = status();
  EXPECT_EQ(st["outcome"], "partial");
  EXPECT_EQ(st["refusedOps"], 2);
  EXPECT_EQ(st["readOnlyOps"], 2);
  stop();
}

TEST_F(MigrationProgramTest, AFailedRunIsToldAsFailedNotAsNothingToMigrate) {
  {
    std::ofstream broken(q7::test::LegacyFolder(legacy_root()).db_path(), std::ios::binary | std::ios::trunc);
    broken << std::string(8192, 'x');
  }
  launch();
  ASSERT_TRUE(eventually([&] { return logged("перенос не удался") >= 1; }));
  // The failure mark is written (and synced to disk) after the warning is logged; until it is there
  // the status still tells of no run.
  json::Json st;
  ASSERT_TRUE(eventually([&] {
    st = status();
    return st.is_object() && st.value("outcome", "") != "none";
  })) << st;
  EXPECT_EQ(st["outcome"], "failed");
  EXPECT_FALSE(st.value("error", "").empty()) << st;
  EXPECT_FALSE(fs::exists(done_json()));
  stop();
}

TEST_F(MigrationProgramTest, AStagingStoreWithoutOwnerGoesOnlyToAUserItsDataBelongsTo) {
  // The earlier product kept u1's account without a token (so nobody is adopted) and a cached copy of
  // an attachment of u1's node.
  fs::remove_all(legacy_root());
  {
    q7::test::LegacyFolder folder(legacy_root());
    folder.cache_file("c/report.txt", "cached bytes");
    q7::test::LegacyDb db(folder.db_path());
    db.account({node_.origin(), "u1@example.com", "u1", std::nullopt, 1, std::nullopt});
    db.cached("a1", node_.origin(), "report.txt", "c/report.txt", std::to_string(attachment_version_));
  }
  login_.add_user({"u2@example.com", "pw-u2", "u2", std::nullopt, std::nullopt, false});
  launch();
  ASSERT_TRUE(eventually([&] { return fs::exists(done_json()); }));
  const fs::path staging = data_ / "sync" / "_perenos";
  ASSERT_TRUE(fs::exists(staging / "sync.db"));

  // Another user signs in first: the staging store is not theirs.
  sign_in("u2", node_.origin());
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }));
  ASSERT_TRUE(eventually([&] { return logged("перенесённый Диск принадлежит другой учётной записи") >= 1; }));
  EXPECT_TRUE(fs::exists(staging / "sync.db")) << "kept for its own user";

  // Its own user signs in: it is handed over.
  sign_in("u1", node_.origin());
  ASSERT_TRUE(eventually([&] { return !fs::exists(staging); }));
  stop();
}

}  // namespace
