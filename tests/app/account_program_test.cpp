// The real q7-desktop program brings the signed-in account up by itself against the simulated node:
// the store opens and fills from the snapshot, a switch of accounts leaves exactly the last one
// running with its own queue, the serverless account is prepared once, a damaged store is healed at
// start with its readable rows kept, and a snapshot cut by a stop resumes at the next start.
#include "kernel/json.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;

using q7::test::eventually;

class AccountProgramTest : public ::testing::Test {
 protected:
  AccountProgramTest() : auth_(node_), login_(node_, auth_), sync_(node_) {
    // A live node answers the program's liveness probe; without it the program takes the node for
    // unreachable a few seconds after sign-in and holds its queue back, which a slow run would hit.
    node_.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    data_ = tmp_ / "data";
    for (const char* user : {"u1", "u2", "u3"}) {
      login_.add_user({std::string(user) + "@example.com", std::string("pw-") + user, user, std::nullopt,
                       std::nullopt, false});
    }
    sync_.put("WORKSPACE", "w1", {{"name", "W"}});
    sync_.put("PAGE", "p1", {{"title", "Hello"}, {"workspaceId", "w1"}});
  }
  ~AccountProgramTest() override {
    program_.reset();
  }

  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_.path(),
                             {{"USER", "tester"}, {"Q7_LOG", "info"}});
  }
  // SIGTERM ends the program with 0 (its exit watchdog bounds the wait).
  void stop() {
    q7::test::stop_cleanly(*program_);
  }

  q7::test::RawResponse request(std::string_view method, std::string_view path, std::string_view body,
                                std::string headers = {}) {
    return q7::test::http(port_, method, path, "Content-Type: application/json\r\n" + headers, body);
  }
  // Signs `user` in through the program; returns the window's session cookie.
  std::string sign_in(const std::string& user) {
    json::Json body = {{"email", user + "@example.com"}, {"password", "pw-" + user}, {"serverUrl", node_.origin()}};
    auto r = request("POST", "/v1/login", json::dump(body));
    EXPECT_EQ(r.status, 200) << r.body;
    auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return {};
    const std::string& v = it->second;
    return v.substr(0, v.find(';'));
  }

  // How many times a line holding `text` was logged so far.
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  fs::path folder_of(const std::string& user, std::optional<std::string> server) const {
    return q7::sync::accounts::account_dir_for(data_ / "sync", user, server).value();
  }
  fs::path folder_of(const std::string& user) const { return folder_of(user, node_.origin()); }
  // A read-only look into an account's store while the program may write it.
  static std::shared_ptr<q7::sync::store::Store> look(const fs::path& folder) {
    if (!fs::exists(folder / "sync.db")) return nullptr;
    auto store = q7::sync::store::Store::open_read_only(folder / "sync.db");
    return store ? *store : nullptr;
  }
  static bool has_entity(const fs::path& folder, std::string_view type, std::string_view id) {
    auto store = look(folder);
    return store && store->entities().entity(type, id).value_or(std::nullopt).has_value();
  }
  static std::optional<std::string> meta(const fs::path& folder, std::string_view key) {
    auto store = look(folder);
    if (!store) return std::nullopt;
    return store->meta(key).value_or(std::nullopt);
  }
  static std::vector<q7::sync::store::Op> queue(const fs::path& folder) {
    auto store = look(folder);
    if (!store) return {};
    using State = q7::sync::store::OpState;
    // Sent ones too: the engine may already have pushed it.
    return store->queue().ops({State::Pending, State::Inflight, State::Done, State::Failed, State::Conflict})
        .value_or(std::vector<q7::sync::store::Op>{});
  }

  q7::test::TestFolder tmp_{"q7-account"};
  fs::path data_;
  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  q7::test::SimLogin login_;
  q7::test::SimSync sync_;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(AccountProgramTest, TheSignedInAccountSyncsByItselfAndStopsCleanly) {
  launch();
  sign_in("u1");
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }));
  EXPECT_TRUE(eventually([&] { return has_entity(folder_of("u1"), "PAGE", "p1"); })) << "the snapshot arrived";
  EXPECT_TRUE(eventually([&] { return meta(folder_of("u1"), "cursor").has_value(); }))
      << "the feed's position, shown as the sync status, is kept";
  stop();

  // The next start brings the same account up without any sign-in.
  sync_.put("PAGE", "p2", {{"title", "Later"}, {"workspaceId", "w1"}});
  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }));
  EXPECT_TRUE(eventually([&] { return has_entity(folder_of("u1"), "PAGE", "p2"); })) << "the feed follows";
  stop();
}

TEST_F(AccountProgramTest, TwoQuickSwitchesLeaveOnlyTheLastAccountWithItsOwnQueue) {
  launch();
  sign_in("u1");
  ASSERT_TRUE(eventually([&] { return has_entity(folder_of("u1"), "PAGE", "p1"); }));
  sign_in("u2");
  const std::string cookie = sign_in("u3");
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(eventually([&] { return has_entity(folder_of("u3"), "PAGE", "p1"); }));
  // The program settles on the last account: its start is the last one logged.
  ASSERT_TRUE(eventually([&] {
    const auto lines = program_->stderr_lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->find("Диск запущен") != std::string::npos) return true;
      if (it->find("Диск не") != std::string::npos) return false;
    }
    return false;
  }));

  // A write the node's gateway fails is queued by the registered handler: the last account's. The
  // operation is in the store before the write is answered; the engine may send it at once.
  sync_.fail_next("PATCH", "/v1/pages/p1", 502);
  auto r = request("PATCH", "/v1/pages/p1", R"({"title":"Edited"})", "Cookie: " + cookie + "\r\n");
  EXPECT_LT(r.status, 300) << r.body;
  auto for_page = [](const std::vector<q7::sync::store::Op>& ops) {
    return std::count_if(ops.begin(), ops.end(), [](const auto& op) { return op.entity_id == "p1"; });
  };
  EXPECT_EQ(for_page(queue(folder_of("u3"))), 1) << [&] {
    std::string all = "answer " + std::to_string(r.status) + " " + r.body + "\n";
    for (const auto& l : program_->stderr_lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(for_page(queue(folder_of("u1"))), 0);
  EXPECT_EQ(for_page(queue(folder_of("u2"))), 0);
  stop();
}

class LocalAccountProgramTest : public AccountProgramTest {
 protected:
  // Signs into the serverless account in the data folder, as the shell finds it; returns its user.
  std::string sign_in_local() {
    fs::create_directories(data_);
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    EXPECT_TRUE(db.has_value());
    auto sessions = q7::session::SessionManager::create(*db, std::make_shared<q7::session::secrets::MemoryStore>(),
                                                        q7::kernel::Http::lazy([] { return nullptr; }));
    auto user = sessions->sign_in_local();
    EXPECT_TRUE(user.has_value());
    return user.value_or("");
  }
  static std::vector<q7::sync::store::Entity> welcome_pages(const fs::path& folder) {
    std::vector<q7::sync::store::Entity> out;
    auto store = look(folder);
    if (!store) return out;
    for (auto& page : store->entities().list("PAGE", std::nullopt).value_or(std::vector<q7::sync::store::Entity>{})) {
      if (!page.deleted && page.data.value("title", "") == "Добро пожаловать") out.push_back(std::move(page));
    }
    return out;
  }
};

TEST_F(LocalAccountProgramTest, TheServerlessAccountIsPreparedOnce) {
  const std::string user = sign_in_local();
  const fs::path folder = folder_of(user, std::nullopt);
  for (int start = 0; start < 2; ++start) {
    launch();
    ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }));
    stop();
    SCOPED_TRACE(start);
    EXPECT_EQ(welcome_pages(folder).size(), 1u);
  }
  EXPECT_TRUE(has_entity(folder, "USER", user));
  auto db = q7::session::db::Db::open(data_ / "desktop.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->setting("local_welcome_page"), "1");
  const auto pages = welcome_pages(folder);
  ASSERT_EQ(pages.size(), 1u);
  auto workspace = json::parse((*db)->setting("local_workspace").value_or("null")).value_or(nullptr);
  EXPECT_EQ(pages[0].data.value("workspaceId", ""), workspace.value("workspaceId", "-"));
  // Made as the interface's own page creation makes pages: placed at the workspace's top, with the
  // node's page answer and its meeting-model row cached.
  EXPECT_EQ(pages[0].data.value("parentId", ""), workspace.value("workspaceId", "-"));
  EXPECT_EQ(pages[0].data.value("parentType", 0), 1);
  auto store = look(folder);
  ASSERT_TRUE(store);
  auto detail = store->caches().detail("PAGE", pages[0].id);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->value("title", ""), "Добро пожаловать");
  EXPECT_EQ(store->caches().detail("PAGE_MEETING", pages[0].id).value(), std::optional<json::Json>(json::Json(nullptr)));
  EXPECT_TRUE(node_.requests().empty()) << "the serverless account asks no node";
}

TEST_F(LocalAccountProgramTest, ADamagedStoreIsHealedAtStartWithItsReadableRowsKept) {
  const std::string user = sign_in_local();
  const fs::path folder = folder_of(user, std::nullopt);
  constexpr int kPages = 300;
  {
    auto disk = q7::sync::disk::Disk::open(folder);
    ASSERT_TRUE(disk);
    ASSERT_TRUE(disk->ensure_local_workspace("lw", "Этот компьютер"));
    for (int i = 0; i < kPages; ++i) {
      q7::sync::store::Change change;
      change.operation = q7::sync::store::Operation::Create;
      change.entity_type = "PAGE";
      change.entity_id = "page-" + std::to_string(i);
      change.data = json::Json{{"id", change.entity_id},
                               {"title", "страница номер " + std::to_string(i) + " с текстом подлиннее"},
                               {"workspaceId", "lw"}};
      change.workspace_id = "lw";
      ASSERT_TRUE(disk->change(std::move(change)));
    }
  }
  // Garbage over a page in the middle of the file.
  const auto size = fs::file_size(folder / "sync.db");
  ASSERT_GT(size, 64u * 4096u);
  {
    std::fstream f(folder / "sync.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((size / 4096 / 2) * 4096));
    const std::string garbage(4096, '\xAB');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; }, 60s)) << [&] {
    std::string all;
    for (const auto& l : program_->stderr_lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(logged("Диск восстановлен после битой базы"), 1u);
  stop();
  auto store = look(folder);
  ASSERT_TRUE(store);
  int kept = 0;
  for (int i = 0; i < kPages; ++i) {
    kept += store->entities().entity("PAGE", "page-" + std::to_string(i)).value_or(std::nullopt).has_value() ? 1 : 0;
  }
  EXPECT_GT(kept, kPages / 2) << "the rows that could be read are kept";
}

TEST_F(AccountProgramTest, ASnapshotCutByAStopResumesAtTheNextStart) {
  // Many top-level entities, so the snapshot takes several pages, each answered slowly.
  for (int i = 0; i < 1000; ++i) sync_.put("WORKSPACE", "ws-" + std::to_string(1000 + i), {{"name", "W"}});
  sync_.slow("/v1/sync/full", 300ms);
  launch();
  sign_in("u1");
  const fs::path folder = folder_of("u1");
  ASSERT_TRUE(eventually([&] { return meta(folder, "snapshot_after").has_value(); })) << "a page was applied";
  stop();
  ASSERT_FALSE(meta(folder, "cursor").has_value()) << "stopped before the snapshot ended";
  const std::string resumed_from = *meta(folder, "snapshot_after");

  node_.clear();
  sync_.slow("/v1/sync/full", 0ms);
  launch();
  ASSERT_TRUE(eventually([&] { return meta(folder, "cursor").has_value(); })) << "the snapshot completes";
  std::optional<std::string> first_after;
  for (const auto& r : node_.requests()) {
    if (r.path == "/v1/sync/full") {
      first_after = r.query_value("afterId").value_or("");
      break;
    }
  }
  EXPECT_EQ(first_after, resumed_from) << "the next start asked for the page after the last one kept";
  EXPECT_TRUE(has_entity(folder, "WORKSPACE", "ws-1999"));
  stop();
}

TEST_F(AccountProgramTest, TheSyncRoutesAnswerThroughThePassThroughOnceTheAccountRuns) {
  launch();
  const std::string cookie = "Cookie: " + sign_in("u1") + "\r\n";
  ASSERT_TRUE(eventually([&] { return meta(folder_of("u1"), "cursor").has_value(); }));
  // Without the shell's secret or a session, the routes are refused before the sync service sees them.
  EXPECT_EQ(request("GET", "/desktop/sync/status", "").status, 403);
  q7::test::RawResponse status;
  ASSERT_TRUE(eventually([&] {
    status = request("GET", "/desktop/sync/status", "", cookie);
    return status.status == 200;
  }));
  auto body = json::parse(status.body);
  ASSERT_TRUE(body.has_value()) << status.body;
  EXPECT_EQ((*body)["phase"], "BOOTSTRAP_DONE");
  EXPECT_EQ(request("POST", "/local/manualSync", "", cookie).status, 202);
  auto queue = request("GET", "/desktop/sync/queue", "", cookie);
  EXPECT_EQ(queue.status, 200);
  EXPECT_EQ(queue.body, R"({"ops":[]})");
  EXPECT_EQ(request("POST", "/desktop/sync/conflicts/x/resolve", R"({"choice":"mine"})", cookie).body,
            R"({"error":"нет id конфликта"})");
  stop();
}

}  // namespace
