// The real program and two account folders of one user: after the user's server address changed,
// the queue left under the old address is listed, can be put aside until it gets a newer operation,
// and can be sent from here (moved into the active queue, the old folder retired into ".adopted",
// the engine woken). Also the update status routes as the router serves them.
#include "kernel/json.h"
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
#include <sqlite3.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;

constexpr std::string_view kElsewhereProgramSecret = "elsewhere-launch-secret-0123456789abcdef";

using q7::test::eventually;

// One live node with sign-in and sync. It answers the program's liveness probe: a node that never
// does is taken for unreachable a few seconds after sign-in, and the engine then rightly holds the
// queue back, however long a slow machine takes to get to the hand-over.
struct Node {
  Node() {
    sim.on("GET", "/v1/mode",
           [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
  }
  q7::test::SimNode sim;
  q7::test::SimAuth auth{sim};
  q7::test::SimLogin login{sim, auth};
  q7::test::SimSync sync{sim};
};

class ElsewhereProgramTest : public ::testing::Test {
 protected:
  ElsewhereProgramTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp_ = fs::temp_directory_path() / ("q7-elsewhere-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    data_ = tmp_ / "data";
    for (Node* n : {&old_, &new_}) {
      n->login.add_user({"u1@example.com", "pw-u1", "u1", std::nullopt, std::nullopt, false});
      n->sync.put("WORKSPACE", "w1", {{"name", "W"}});
      n->sync.put("PAGE", "p1", {{"title", "Hello"}, {"workspaceId", "w1"}});
    }
  }
  ~ElsewhereProgramTest() override {
    program_.reset();
    fs::remove_all(tmp_);
  }

  fs::path base() const { return data_ / "sync"; }
  fs::path accounts() const { return base() / "accounts"; }
  // The folder the program uses for u1 at the new address.
  fs::path active_folder() const {
    return q7::sync::accounts::server_dir(base(), "u1", q7::sync::accounts::server_key(new_.sim.origin()));
  }

  // A store in `folder` stamped with `server`, holding `ops` unsent updates of page p1 (op ids
  // "{prefix}-{n}").
  static void queue_in(const fs::path& folder, std::optional<std::string> server, int ops, std::string prefix,
                       std::int64_t first_seq = 1) {
    auto disk = q7::sync::disk::Disk::open(folder);
    ASSERT_TRUE(disk.has_value());
    if (server) {
      ASSERT_TRUE(disk->store()->set_meta("node_url", *server));
    }
    std::vector<q7::sync::disk::LegacyOp> list;
    for (int i = 0; i < ops; ++i) {
      q7::sync::disk::LegacyOp op;
      op.id = prefix + "-" + std::to_string(i + 1);
      op.entity_type = "PAGE";
      op.entity_id = "p1";
      op.operation = "UPDATE";
      op.workspace_id = "w1";
      op.base_version = 1;
      op.data = json::Json{{"title", op.id.value()}};
      op.seq = first_seq + i;
      list.push_back(std::move(op));
    }
    if (!list.empty()) {
      ASSERT_TRUE(disk->import_legacy(std::move(list), {}, "ATTACHMENT").has_value());
    }
  }

  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_,
                             {{"USER", "tester"},
                              {"Q7_DESKTOP_LAUNCH_SECRET", std::string(kElsewhereProgramSecret)},
                              {"Q7_APP_VERSION", "3.1.4"},
                              {"Q7_LOG", "info"}});
  }
  void stop() {
    q7::test::stop_cleanly(*program_);
  }

  struct Reply {
    int status = 0;
    std::string body;
    json::Json json() const { return json::parse(body).value_or(json::Json("<not json>")); }
  };
  // `headers` ends each line with CRLF; `body` none sends no content type.
  Reply call(std::string_view method, std::string_view path, std::optional<std::string> body,
             const std::string& headers = {}) {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port_) + "\r\nConnection: close\r\n" + headers;
    if (body) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n\r\n" + body.value_or("");
    auto bytes = q7::test::raw_exchange(port_, req, 60s);
    EXPECT_TRUE(bytes.has_value());
    auto parsed = bytes ? q7::test::parse_response(*bytes) : std::nullopt;
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    return Reply{parsed->status, parsed->body};
  }
  Reply window_call(std::string_view method, std::string_view path, std::optional<std::string> body = std::nullopt) {
    return call(method, path, std::move(body), "Cookie: " + cookie_ + "\r\n");
  }
  // Signs u1 in at the new address through the program, as the shell does; keeps the window cookie.
  void sign_in() {
    json::Json body = {{"email", "u1@example.com"}, {"password", "pw-u1"}, {"serverUrl", new_.sim.origin()}};
    std::string req = "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nx-q7-launch-secret: " +
                      std::string(kElsewhereProgramSecret) + "\r\nContent-Length: " + std::to_string(json::dump(body).size()) +
                      "\r\n\r\n" + json::dump(body);
    auto bytes = q7::test::raw_exchange(port_, req, 60s);
    ASSERT_TRUE(bytes.has_value());
    auto r = q7::test::parse_response(*bytes);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
    auto it = r->headers.find("set-cookie");
    ASSERT_NE(it, r->headers.end());
    cookie_ = it->second.substr(0, it->second.find(';'));
    ASSERT_TRUE(eventually([&] { return logged("Диск запущен") >= 1; }));
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static std::vector<std::string> unsent_ids(const fs::path& folder) {
    auto store = q7::sync::store::Store::open_read_only(folder / "sync.db");
    if (!store) return {};
    using State = q7::sync::store::OpState;
    std::vector<std::string> ids;
    for (const auto& op : (*store)->queue().ops({State::Pending, State::Inflight, State::Done, State::Failed, State::Conflict})
                              .value_or(std::vector<q7::sync::store::Op>{})) {
      ids.push_back(op.op_id);
    }
    return ids;
  }

  fs::path tmp_;
  fs::path data_;
  Node old_;
  Node new_;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

TEST_F(ElsewhereProgramTest, TheOldQueueIsListedKeptAsideAndSentFromHere) {
  // The user's plain folder still holds three operations for the old address; a second folder of
  // theirs holds one without any address; an empty folder of theirs, another user's folder and a
  // plain file are never offered.
  queue_in(accounts() / "u1", old_.sim.origin(), 3, "old");
  queue_in(accounts() / "u1@aaaaaaaaaaaa", std::string("local"), 1, "loc");
  queue_in(accounts() / "u1@bbbbbbbbbbbb", old_.sim.origin(), 0, "none");
  queue_in(accounts() / "u2", old_.sim.origin(), 2, "other");
  launch();
  sign_in();
  ASSERT_TRUE(fs::exists(active_folder() / "sync.db")) << "the new address has its own folder";

  // Only the shell and windows may look.
  EXPECT_EQ(call("GET", "/desktop/sync/elsewhere", std::nullopt).status, 403);
  Reply r = window_call("GET", "/desktop/sync/elsewhere");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Json listed = {{"items",
                              {{{"dir", "u1"}, {"pending", 3}, {"server", old_.sim.origin()}},
                               {{"dir", "u1@aaaaaaaaaaaa"}, {"pending", 1}, {"server", nullptr}}}}};
  EXPECT_EQ(r.json(), listed);

  // Bodies are read before the caller check; names the list does not hold are refused.
  for (const char* bad : {R"({})", R"({"dir": 5})", R"({"dir": "u1", "dir": "u1"})"}) {
    EXPECT_EQ(call("POST", "/desktop/sync/elsewhere/keep", bad).status, 422) << bad;
    EXPECT_EQ(call("POST", "/desktop/sync/elsewhere/send-here", bad).status, 422) << bad;
  }
  EXPECT_EQ(call("POST", "/desktop/sync/elsewhere/keep", R"({"dir":"u1"})").status, 403);
  const std::string active_name = active_folder().filename().string();
  for (const std::string& dir : {std::string("../other"), std::string("../accounts/u1"), active_name,
                                 std::string("u1@bbbbbbbbbbbb"), std::string("u2"), std::string("U1")}) {
    const std::string body = json::dump({{"dir", dir}});
    EXPECT_EQ(window_call("POST", "/desktop/sync/elsewhere/keep", body).status, 404) << dir;
    EXPECT_EQ(window_call("POST", "/desktop/sync/elsewhere/send-here", body).status, 404) << dir;
  }
  EXPECT_EQ(window_call("POST", "/desktop/sync/elsewhere", "{}").status, 405);

  // Kept aside: gone from the list until the folder gets a newer operation.
  r = window_call("POST", "/desktop/sync/elsewhere/keep", R"({"dir":"u1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json::Json({{"kept", 3}}));
  EXPECT_EQ(window_call("GET", "/desktop/sync/elsewhere").json()["items"].size(), 1u);
  queue_in(accounts() / "u1", std::nullopt, 1, "later", 10);
  r = window_call("GET", "/desktop/sync/elsewhere");
  EXPECT_EQ(r.json(), json::Json({{"items",
                                   {{{"dir", "u1"}, {"pending", 4}, {"server", old_.sim.origin()}},
                                    {{"dir", "u1@aaaaaaaaaaaa"}, {"pending", 1}, {"server", nullptr}}}}}));

  // Sent from here: the four operations join the active queue and go to the new address at once; the
  // old folder is retired with a time stamp and not offered again.
  r = window_call("POST", "/desktop/sync/elsewhere/send-here", R"({"dir":"u1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::Json({{"files", 0}, {"ops", 4}}));
  EXPECT_FALSE(fs::exists(accounts() / "u1"));
  std::vector<std::string> retired;
  for (const auto& e : fs::directory_iterator(accounts() / ".adopted")) retired.push_back(e.path().filename().string());
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_TRUE(retired[0].starts_with("u1-") && retired[0].size() > 10 &&
              retired[0].find_first_not_of("0123456789", 3) == std::string::npos)
      << retired[0];
  const std::vector<std::string> moved = {"later-1", "old-1", "old-2", "old-3"};
  auto active_ids = unsent_ids(active_folder());
  for (const auto& id : moved) EXPECT_NE(std::find(active_ids.begin(), active_ids.end(), id), active_ids.end()) << id;
  EXPECT_TRUE(eventually([&] {
    auto received = new_.sync.received_ops();
    return std::all_of(moved.begin(), moved.end(), [&](const std::string& id) { return received.contains(id); });
  })) << "the engine pushed the handed-over operations";
  EXPECT_TRUE(old_.sync.received_ops().empty());
  EXPECT_EQ(logged("очередь прежнего адреса отправляется на этот"), 1u);
  r = window_call("GET", "/desktop/sync/elsewhere");
  EXPECT_EQ(r.json(), json::Json({{"items", {{{"dir", "u1@aaaaaaaaaaaa"}, {"pending", 1}, {"server", nullptr}}}}}));
  EXPECT_EQ(window_call("POST", "/desktop/sync/elsewhere/send-here", R"({"dir":"u1"})").status, 404);
  stop();
}

// The plain folder's store went bad while the account works in its server folder: it is looked at all
// the same, salvaged, and its queue offered like any other left behind, ready to be sent from here.
TEST_F(ElsewhereProgramTest, ADamagedStoreInThePlainFolderIsSalvagedAndOffered) {
  queue_in(accounts() / "u1", old_.sim.origin(), 2, "old");
  queue_in(active_folder(), new_.sim.origin(), 0, "none");
  const fs::path db = accounts() / "u1" / "sync.db";
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(16, '\xAB');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  launch();
  sign_in();
  Reply r = window_call("GET", "/desktop/sync/elsewhere");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::Json({{"items", {{{"dir", "u1"}, {"pending", 2}, {"server", old_.sim.origin()}}}}}));
  r = window_call("POST", "/desktop/sync/elsewhere/send-here", R"({"dir":"u1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::Json({{"files", 0}, {"ops", 2}}));
  EXPECT_TRUE(eventually([&] {
    auto received = new_.sync.received_ops();
    return received.contains("old-1") && received.contains("old-2");
  })) << "the salvaged queue went out from here";
  EXPECT_TRUE(old_.sync.received_ops().empty());
  stop();
}

TEST_F(ElsewhereProgramTest, AReadOnlyStoreTakesNothingOver) {
  queue_in(accounts() / "u1", old_.sim.origin(), 2, "old");
  // The active store was written by a newer program: it opens read-only.
  queue_in(active_folder(), new_.sim.origin(), 0, "none");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((active_folder() / "sync.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=999", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  launch();
  sign_in();
  Reply r = window_call("POST", "/desktop/sync/elsewhere/send-here", R"({"dir":"u1"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "read only");
  EXPECT_TRUE(fs::exists(accounts() / "u1" / "sync.db"));
  EXPECT_EQ(window_call("GET", "/desktop/sync/elsewhere").json()["items"].size(), 1u);
  stop();
}

TEST_F(ElsewhereProgramTest, WithoutAnAccountAndTheUpdateRoutes) {
  launch();
  // The shell may ask, with nobody signed in.
  const std::string shell = "x-q7-launch-secret: " + std::string(kElsewhereProgramSecret) + "\r\n";
  Reply r = call("GET", "/desktop/sync/elsewhere", std::nullopt, shell);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json::Json({{"items", json::Json::array()}}));
  EXPECT_EQ(call("POST", "/desktop/sync/elsewhere/keep", R"({"dir":"u1"})", shell).status, 409);
  EXPECT_EQ(call("POST", "/desktop/sync/elsewhere/send-here", R"({"dir":"u1"})", shell).status, 409);

  // The update status is open to every caller the origin guard lets through.
  r = call("GET", "/v1/local/desktop-updates/status", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json::Json({{"checkInFlight", false},
                                  {"currentVersion", "3.1.4"},
                                  {"serverUrl", nullptr},
                                  {"statusSource", "shell"},
                                  {"updateAvailable", false}}));
  const json::Json action = {{"action", "shell"}, {"message", "Обновления проверяет оболочка"}, {"success", false}};
  r = call("POST", "/v1/local/desktop-updates/check", R"({"force":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), action);
  r = call("POST", "/v1/local/desktop-updates/open-download", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), action);
  EXPECT_EQ(call("GET", "/v1/local/desktop-updates/check", std::nullopt).status, 405);
  EXPECT_EQ(call("GET", "/v1/local/desktop-updates/open-download", std::nullopt).status, 405);
  EXPECT_EQ(call("GET", "/v1/local/support/reports", std::nullopt).status, 405);
  stop();
}

}  // namespace
