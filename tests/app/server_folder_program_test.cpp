// The real q7-desktop program with one user id on two simulated nodes: each server keeps its own
// store, and a store whose server stamp is lost to damage is nobody's to send: it is salvaged, its
// queue kept aside in its own folder, and the account starts in its server's folder, saying so.
#include "kernel/digest.h"
#include "kernel/json.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/disk/disk.h"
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

std::string read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One simulated node with its sign-in and sync sides, and the users the tests sign in.
struct Server {
  Server() : auth(node), login(node, auth), sync(node) {
    node.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    for (const char* user : {"u1", "u2"}) {
      login.add_user({std::string(user) + "@example.com", std::string("pw-") + user, user, std::nullopt,
                      std::nullopt, false});
    }
    sync.put("WORKSPACE", "w1", {{"name", "W"}});
    sync.put("PAGE", "p1", {{"title", "Hello"}, {"workspaceId", "w1"}});
  }
  q7::test::SimNode node;
  q7::test::SimAuth auth;
  q7::test::SimLogin login;
  q7::test::SimSync sync;
};

// Garbage over the first page of the store's meta table, where the server stamp is kept: the rest of
// the store (its queue above all) still reads.
void damage_the_stamp(const fs::path& db) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master "
                                     "WHERE type='table' AND name='meta'",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const sqlite3_int64 page = sqlite3_column_int64(st, 0);
  const sqlite3_int64 size = sqlite3_column_int64(st, 1);
  sqlite3_finalize(st);
  sqlite3_close(conn);
  ASSERT_GT(page, 1);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>((page - 1) * size));
  const std::string garbage(static_cast<std::size_t>(size), '\xAB');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

class ServerFolderProgramTest : public ::testing::Test {
 protected:
  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_.path(),
                             {{"USER", "tester"}, {"Q7_LOG", "info"}});
  }
  q7::test::RawResponse request(std::string_view method, std::string_view path, std::string_view body,
                                std::string headers = {}) {
    return q7::test::http(port_, method, path, "Content-Type: application/json\r\n" + headers, body);
  }
  // Signs `user` in on `server`; returns the window's session cookie.
  std::string sign_in(const std::string& user, const Server& server) {
    json::Json body = {{"email", user + "@example.com"}, {"password", "pw-" + user}, {"serverUrl", server.node.origin()}};
    auto r = request("POST", "/v1/login", json::dump(body));
    EXPECT_EQ(r.status, 200) << r.body;
    auto it = r.headers.find("set-cookie");
    return it == r.headers.end() ? std::string() : it->second.substr(0, it->second.find(';'));
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  fs::path base() const { return data_ / "sync"; }

  q7::test::TestFolder tmp_{"q7-server-folder"};
  fs::path data_ = tmp_ / "data";
  Server a_;
  Server b_;
  std::unique_ptr<q7::test::Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerFolderProgramTest, AStoreWhoseStampIsLostKeepsItsQueueAsideAndTheAccountStarts) {
  // u1 on A fills the plain folder, stamped for A; then u2 on A is the active account.
  launch();
  sign_in("u1", a_);
  const fs::path plain = accounts::plain_dir(base(), "u1");
  ASSERT_TRUE(eventually([&] {
    if (!fs::exists(plain / "sync.db")) return false;
    auto store = q7::sync::store::Store::open_read_only(plain / "sync.db");
    return store && (*store)->meta("cursor").value_or(std::nullopt).has_value();
  }));
  sign_in("u2", a_);
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 2; }));
  q7::test::stop_cleanly(*program_);

  // An edit of u1 on A, still queued; then the store's stamp goes unreadable.
  {
    auto disk = q7::sync::disk::Disk::open(plain);
    ASSERT_TRUE(disk);
    q7::sync::store::Change change;
    change.operation = q7::sync::store::Operation::Update;
    change.entity_type = "PAGE";
    change.entity_id = "p1";
    change.data = json::Json{{"title", "queued on A"}};
    ASSERT_TRUE(disk->change(std::move(change)));
  }
  damage_the_stamp(plain / "sync.db");
  const std::string bytes = read_bytes(plain / "sync.db");

  // u1 signs in on B.
  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; })) << "u2 on A";
  const std::string cookie = sign_in("u1", b_);
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(eventually([&] { return logged("Диск не запустился") + logged("Диск запущен") >= 2; }, 60s));
  EXPECT_EQ(logged("Диск запущен"), 2u) << "u1 on B started";
  const fs::path b_dir = accounts::server_dir(base(), "u1", accounts::server_key(b_.node.origin()));
  EXPECT_TRUE(fs::exists(b_dir / "sync.db")) << "in B's own folder";
  std::this_thread::sleep_for(2s);  // room for a wrong start to send
  EXPECT_TRUE(b_.sync.pushed().empty()) << "A's queued edit reached B";
  EXPECT_TRUE(b_.sync.received_ops().empty());

  auto status = request("GET", "/desktop/sync/status", "", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(status.status, 200) << status.body;
  const json::Json recovered = json::parse(status.body).value_or(nullptr)["recovered"];
  ASSERT_TRUE(recovered.is_object()) << status.body;
  EXPECT_TRUE(recovered.value("opsKeptAside", false)) << status.body;
  EXPECT_EQ(recovered.value("opsSaved", 0), 1) << status.body;
  const std::string moved = recovered.value("movedTo", "");
  EXPECT_EQ(fs::path(moved).parent_path(), plain) << moved;
  EXPECT_TRUE(read_bytes(moved) == bytes) << "the damaged file is kept as it was";
  // The kept queue is offered among the user's other folders, for the user to send or keep.
  auto listed = request("GET", "/desktop/sync/elsewhere", "", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Json items = json::parse(listed.body).value_or(nullptr)["items"];
  ASSERT_EQ(items.size(), 1u) << listed.body;
  EXPECT_EQ(items[0].value("dir", ""), "u1") << listed.body;
  EXPECT_EQ(items[0].value("pending", 0), 1) << listed.body;
  EXPECT_TRUE(items[0]["server"].is_null()) << listed.body;
  q7::test::stop_cleanly(*program_);
}

// The state a salvage cut off leaves in the plain folder: the queue copied into a fresh store, and
// no server written there yet (the damaged copy's own stamp does not read). Signed in on another
// server, the account never takes that store for its own: nothing of it is sent, and its queue is
// offered among the user's other folders.
class SalvageCutOff : public ServerFolderProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SalvageCutOff, AQueueWithoutAServerIsNeverSentToTheNextOne) {
  const bool in_progress = GetParam();
  launch();
  sign_in("u1", a_);
  const fs::path plain = accounts::plain_dir(base(), "u1");
  ASSERT_TRUE(eventually([&] {
    if (!fs::exists(plain / "sync.db")) return false;
    auto store = q7::sync::store::Store::open_read_only(plain / "sync.db");
    return store && (*store)->meta("cursor").value_or(std::nullopt).has_value();
  }));
  sign_in("u2", a_);
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 2; }));
  q7::test::stop_cleanly(*program_);
  {
    auto disk = q7::sync::disk::Disk::open(plain);
    ASSERT_TRUE(disk);
    q7::sync::store::Change change;
    change.operation = q7::sync::store::Operation::Update;
    change.entity_type = "PAGE";
    change.entity_id = "p1";
    change.data = json::Json{{"title", "queued on A"}};
    ASSERT_TRUE(disk->change(std::move(change)));
  }
  // The damaged file, kept beside, whose stamp does not read.
  const fs::path kept = plain / "sync.db.bitaya-20260101-000000Z";
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((plain / "sync.db").c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
  }
  fs::copy_file(plain / "sync.db", kept);
  damage_the_stamp(kept);
  // The fresh store: the queue is there, the meta table holds the record and nothing else.
  {
    q7::sync::store::salvage::Recovery record;
    record.at = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    record.moved_to = kept.string();
    record.reason = "database disk image is malformed";
    record.ops_saved = 1;
    record.ops_complete = true;
    record.in_progress = in_progress;
    auto text = q7::sync::store::salvage::recovery_json(record);
    ASSERT_TRUE(text);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((plain / "sync.db").c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "DELETE FROM meta", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "INSERT INTO meta(key, value) VALUES('recovered', ?1)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, text->c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(conn);
  }

  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") == 1; })) << "u2 on A";
  const std::string cookie = sign_in("u1", b_);
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(eventually([&] { return logged("Диск не запустился") + logged("Диск запущен") >= 2; }, 60s));
  EXPECT_EQ(logged("Диск запущен"), 2u) << "u1 on B started";
  const fs::path b_dir = accounts::server_dir(base(), "u1", accounts::server_key(b_.node.origin()));
  EXPECT_TRUE(fs::exists(b_dir / "sync.db")) << "in B's own folder";
  std::this_thread::sleep_for(2s);  // room for a wrong start to send
  EXPECT_TRUE(b_.sync.pushed().empty()) << "A's queued edit reached B";
  EXPECT_TRUE(b_.sync.received_ops().empty());

  auto listed = request("GET", "/desktop/sync/elsewhere", "", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Json items = json::parse(listed.body).value_or(nullptr)["items"];
  ASSERT_EQ(items.size(), 1u) << listed.body;
  EXPECT_EQ(items[0].value("dir", ""), "u1") << listed.body;
  EXPECT_EQ(items[0].value("pending", 0), 1) << listed.body;
  EXPECT_TRUE(items[0]["server"].is_null()) << listed.body;
  auto status = request("GET", "/desktop/sync/status", "", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(status.status, 200) << status.body;
  const json::Json recovered = json::parse(status.body).value_or(nullptr)["recovered"];
  ASSERT_TRUE(recovered.is_object()) << status.body;
  EXPECT_TRUE(recovered.value("opsKeptAside", false)) << status.body;
  q7::test::stop_cleanly(*program_);
}

INSTANTIATE_TEST_SUITE_P(State, SalvageCutOff, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CopyUnderWay" : "CopyDoneNoStamp"; });

}  // namespace
