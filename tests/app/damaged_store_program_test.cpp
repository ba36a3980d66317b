// The real q7-desktop program with an account whose store file went bad between two runs: a damaged
// store is moved aside and salvaged, the account starts, the status names the kept file and the
// queued edit reaches the node it was made for; a store another connection holds at start is tried
// again until it can be opened.
#include "kernel/fs.h"
#include "kernel/json.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/store/salvage.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
namespace accounts = q7::sync::accounts;
using q7::test::eventually;

constexpr std::string_view kSecret = "damaged-store-launch-secret-0123456789ab";

class DamagedStoreProgramTest : public ::testing::Test {
 protected:
  DamagedStoreProgramTest() : auth_(node_), login_(node_, auth_), sync_(node_) {
    node_.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    login_.add_user({"u1@example.com", "pw-u1", "u1", std::nullopt, std::nullopt, false});
    sync_.put("WORKSPACE", "w1", {{"name", "W"}});
    sync_.put("PAGE", "p1", {{"title", "Hello"}, {"workspaceId", "w1"}});
  }

  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_.path(),
                             {{"USER", "tester"}, {"Q7_DESKTOP_LAUNCH_SECRET", std::string(kSecret)}, {"Q7_LOG", "info"}});
  }
  q7::test::RawResponse shell(std::string_view method, std::string_view path, std::string_view body = {}) {
    return q7::test::http(port_, method, path,
                          "Content-Type: application/json\r\nx-q7-launch-secret: " + std::string(kSecret) + "\r\n", body);
  }
  q7::test::RawResponse window(std::string_view method, std::string_view path, std::string_view body = {}) {
    return q7::test::http(port_, method, path, "Content-Type: application/json\r\nCookie: " + cookie_ + "\r\n", body);
  }
  void sign_in() {
    json::Json body = {{"email", "u1@example.com"}, {"password", "pw-u1"}, {"serverUrl", node_.origin()}};
    auto r = shell("POST", "/v1/login", json::dump(body));
    ASSERT_EQ(r.status, 200) << r.body;
    auto it = r.headers.find("set-cookie");
    ASSERT_NE(it, r.headers.end());
    cookie_ = it->second.substr(0, it->second.find(';'));
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string log_text() const {
    std::string all;
    for (const auto& l : program_->stderr_lines()) all += l + "\n";
    return all;
  }
  fs::path plain() const { return accounts::plain_dir(data_ / "sync", "u1"); }
  std::shared_ptr<q7::sync::store::Store> look() const {
    if (!fs::exists(plain() / "sync.db")) return nullptr;
    auto store = q7::sync::store::Store::open_read_only(plain() / "sync.db");
    return store ? *store : nullptr;
  }
  json::Json status() {
    auto r = shell("GET", "/desktop/sync/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value_or(nullptr);
  }

  // Signs in, lets the first sync finish, queues an edit of p1 while the computer is offline and
  // stops; returns the queued operation's id. The node is back afterwards.
  std::string first_run_with_a_queued_edit() {
    launch();
    sign_in();
    EXPECT_TRUE(eventually([&] {
      auto store = look();
      return store && store->meta("cursor").value_or(std::nullopt).has_value();
    })) << "the first sync finished";
    // The node goes away, and the shell says the computer is offline.
    node_.refuse_connections();
    EXPECT_EQ(shell("POST", "/desktop/system/online-state", R"({"online":false})").status, 204);
    auto r = window("PATCH", "/v1/pages/p1", R"({"title":"Queued offline"})");
    EXPECT_LT(r.status, 300) << r.body;
    std::string op_id;
    auto store = look();
    EXPECT_TRUE(store);
    if (store) {
      auto ops = store->queue().ops().value_or(std::vector<q7::sync::store::Op>{});
      EXPECT_EQ(ops.size(), 1u) << r.status << " " << r.body;
      if (!ops.empty()) op_id = ops.front().op_id;
    }
    store.reset();
    q7::test::stop_cleanly(*program_);
    node_.reset();
    return op_id;
  }

  // Everything in the log goes into the file, then `bytes` over its first bytes.
  void checkpoint_and_overwrite_head(const std::string& bytes) {
    const fs::path db = plain() / "sync.db";
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  q7::test::TestFolder tmp_{"q7-damaged-store"};
  fs::path data_ = tmp_ / "data";
  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  q7::test::SimLogin login_;
  q7::test::SimSync sync_;
  std::unique_ptr<q7::test::Program> program_;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

TEST_F(DamagedStoreProgramTest, ADamagedHeaderIsSalvagedAndTheQueuedEditLandsOnce) {
  const std::string op_id = first_run_with_a_queued_edit();
  ASSERT_FALSE(op_id.empty());
  ASSERT_EQ(sync_.applied_ops().count(op_id), 0u) << "the edit was still queued when the program stopped";
  checkpoint_and_overwrite_head(std::string(16, '\xAB'));

  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") + logged("Диск не запустился") >= 1; }, 60s)) << log_text();
  ASSERT_EQ(logged("Диск запущен"), 1u) << log_text();
  ASSERT_TRUE(eventually([&] { return sync_.entity("PAGE", "p1")->data.value("title", "") == "Queued offline"; }, 60s))
      << log_text();
  std::this_thread::sleep_for(1s);  // room for a second sending
  EXPECT_EQ(sync_.applied_ops()[op_id], 1u);

  const json::Json recovered = status()["recovered"];
  ASSERT_TRUE(recovered.is_object()) << recovered.dump();
  const std::string moved = recovered.value("movedTo", "");
  EXPECT_NE(fs::path(moved).filename().string().find("sync.db.bitaya-"), std::string::npos) << moved;
  EXPECT_TRUE(fs::is_regular_file(moved)) << "the damaged file is kept";
  EXPECT_EQ(recovered.value("opsSaved", 0), 1) << recovered.dump();
  EXPECT_TRUE(recovered.value("opsComplete", false)) << recovered.dump();
  EXPECT_FALSE(recovered.value("opsKeptAside", true)) << recovered.dump();
  q7::test::stop_cleanly(*program_);
}

// A kill (or a full disk) after the damaged file was moved aside and the fresh store made, before
// anything was written into it: the kept file is named beside the store, and the next start carries
// its queue over instead of starting the blank store as nobody's.
TEST_F(DamagedStoreProgramTest, ASalvageCutOffBeforeItsFirstRecordIsCarriedOverAtTheNextStart) {
  const std::string op_id = first_run_with_a_queued_edit();
  ASSERT_FALSE(op_id.empty());
  checkpoint_and_overwrite_head(std::string(16, '\xAB'));
  const fs::path db = plain() / "sync.db";
  const fs::path kept = plain() / "sync.db.bitaya-20260101-000000Z";
  ASSERT_TRUE(q7::sync::store::salvage::write_marker(db, {kept, "file is not a database"}));
  ASSERT_TRUE(q7::kernel::fs::move_damaged_to(db, kept));
  {
    // A fresh store made in a folder of its own, put where the damaged one was.
    auto fresh = q7::sync::store::Store::open(tmp_ / "fresh" / "sync.db");
    ASSERT_TRUE(fresh);
  }
  fs::rename(tmp_ / "fresh" / "sync.db", db);

  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") + logged("Диск не запустился") >= 1; }, 60s)) << log_text();
  ASSERT_EQ(logged("Диск запущен"), 1u) << log_text();
  ASSERT_TRUE(eventually([&] { return sync_.entity("PAGE", "p1")->data.value("title", "") == "Queued offline"; }, 60s))
      << log_text();
  std::this_thread::sleep_for(1s);  // room for a second sending
  EXPECT_EQ(sync_.applied_ops()[op_id], 1u);
  const json::Json recovered = status()["recovered"];
  ASSERT_TRUE(recovered.is_object()) << recovered.dump();
  EXPECT_EQ(recovered.value("movedTo", ""), kept.string());
  EXPECT_TRUE(recovered.value("opsComplete", false)) << recovered.dump();
  EXPECT_FALSE(fs::exists(q7::sync::store::salvage::marker_path(db)));
  q7::test::stop_cleanly(*program_);
}

TEST_F(DamagedStoreProgramTest, AStoreHeldByAnotherConnectionAtStartIsTriedAgainUntilItStarts) {
  launch();
  sign_in();
  ASSERT_TRUE(eventually([&] {
    auto store = look();
    return store && store->meta("cursor").value_or(std::nullopt).has_value();
  }));
  q7::test::stop_cleanly(*program_);

  // Another connection holds the store for itself, longer than a start waits for it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((plain() / "sync.db").c_str(), &holder), SQLITE_OK);
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE",
                          "INSERT OR REPLACE INTO meta(key, value) VALUES('held', '1')", "COMMIT"}) {
    ASSERT_EQ(sqlite3_exec(holder, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  launch();
  const bool failed_first = eventually([&] { return logged("Диск не запустился") >= 1; }, 60s);
  EXPECT_TRUE(failed_first) << log_text();
  if (failed_first) {
    auto r = shell("GET", "/desktop/sync/status");
    EXPECT_EQ(r.status, 503) << r.body;
    const json::Json told = json::parse(r.body).value_or(nullptr);
    EXPECT_EQ(told.value("error", ""), "ACCOUNT_NOT_STARTED") << r.body;
    EXPECT_EQ(told.value("code", ""), "ACCOUNT_NOT_STARTED") << r.body;
    EXPECT_EQ(told.value("success", true), false) << r.body;
    EXPECT_FALSE(told.value("message", "").empty()) << r.body;
  }
  sqlite3_close(holder);  // the other connection lets go

  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }, 90s)) << log_text();
  EXPECT_EQ(shell("GET", "/desktop/sync/status").status, 200);
  q7::test::stop_cleanly(*program_);
}

}  // namespace
