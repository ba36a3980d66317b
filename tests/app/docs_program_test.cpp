// The real q7-desktop program as the shell edits an attachment with a desktop editor, signed in
// against the simulated node with sync running: checkout, the editor's saves queued and sent once
// each with the checkout's base, release and reuse; a save made while the node is away is sent once
// when it returns; another user's change first gives a conflict the user settles; a large
// replacement is queued and sent.
#include "kernel/db.h"
#include "kernel/json.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/raw_socket.h"
#include "support/sim_auth.h"
#include "support/sim_docs.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;
using q7::test::SimRequest;
using q7::test::SimResponse;

const std::string kSecret = "docs-launch-secret-0123456789-abcdefgh";
const std::string kAtt = "0a0b0c0d-0000-4000-8000-0000000000d1";

using q7::test::eventually;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class DocsProgramTest : public ::testing::Test {
 protected:
  DocsProgramTest() : auth_(node_), login_(node_, auth_), sync_(node_), docs_(node_) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp_ = fs::temp_directory_path() / ("q7-docs-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    data_ = tmp_ / "data";
    login_.add_user({"u1@example.com", "pw-u1", "u1", std::nullopt, std::nullopt, false});
    node_.on("GET", "/v1/mode", [this](const SimRequest&) {
      return alive_ ? SimResponse::json(200, "\"SERVER\"") : SimResponse::json(503, "\"DOWN\"");
    });
    sync_.put("WORKSPACE", "w1", {{"name", "W"}});
    sync_.put("ROLE", "r1", {{"userId", "u1"}, {"workspaceItemId", "w1"}, {"roleType", "OWNER"}, {"parentId", "w1"}});
    sync_.put("ATTACHMENT", kAtt,
              {{"parentId", "w1"}, {"workspaceId", "w1"}, {"originalFileName", "Отчёт.docx"}, {"fileName", "o.docx"}});
    base_ = sync_.set_content(kAtt, "node text");
    // The whole replacement, so that each sent content is one request.
    sync_.set_chunked_replace(false);
  }
  ~DocsProgramTest() override {
    program_.reset();
    fs::remove_all(tmp_);
  }

  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_,
                             {{"USER", "tester"},
                              {"Q7_DESKTOP_LAUNCH_SECRET", kSecret},
                              {"Q7_LOG", "info"}});
  }
  void stop() {
    q7::test::stop_cleanly(*program_);
  }

  // A call as the shell makes it.
  q7::test::RawResponse shell(std::string_view method, std::string_view path, std::string_view body = {},
                              std::string_view type = "application/json") {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port_) + "\r\nConnection: close\r\nx-q7-launch-secret: " + kSecret +
                      "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + std::string(body);
    auto bytes = q7::test::raw_exchange(port_, req, 120s);
    EXPECT_TRUE(bytes.has_value());
    auto parsed = bytes ? q7::test::parse_response(*bytes) : std::nullopt;
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(q7::test::RawResponse{});
  }
  void sign_in() {
    json::Json body = {{"email", "u1@example.com"}, {"password", "pw-u1"}, {"serverUrl", node_.origin()}};
    auto r = shell("POST", "/v1/login", json::dump(body));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(eventually([&] { return logged("Диск запущен") >= 1; }));
    ASSERT_TRUE(eventually([&] { return has_attachment(); })) << "the snapshot brought the attachment";
  }
  bool has_attachment() {
    const fs::path db = q7::sync::accounts::account_dir_for(data_ / "sync", "u1", node_.origin()).value() / "sync.db";
    if (!fs::exists(db)) return false;
    auto store = q7::sync::store::Store::open_read_only(db);
    return store && (*store)->entities().entity("ATTACHMENT", kAtt).value_or(std::nullopt).has_value();
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void set_online(bool online) {
    auto r = shell("POST", "/desktop/system/online-state", online ? R"({"online":true})" : R"({"online":false})");
    ASSERT_EQ(r.status, 204);
  }
  // The whole replacements the node received for the attachment, with their expected versions.
  std::vector<std::string> replacements() const {
    std::vector<std::string> out;
    for (const auto& r : node_.requests()) {
      if (r.method == "POST" && r.path == "/v1/attachments/" + kAtt + "/replace") {
        out.push_back(r.query_value("expectedVersion").value_or("none"));
      }
    }
    return out;
  }
  // The whole replacements of the attachment as the node took them, in order.
  std::vector<q7::test::SimWrite> replacement_writes() const {
    std::vector<q7::test::SimWrite> out;
    for (auto& w : sync_.writes()) {
      if (w.method == "POST" && w.target.starts_with("/v1/attachments/" + kAtt + "/replace")) out.push_back(std::move(w));
    }
    return out;
  }
  // A save the node applies while it holds back its answer; the program is killed before the answer
  // comes and started again (`feed_held`: the node's change feed shows nothing new meanwhile, so only
  // the send itself can find out). Then three more saves, each of which must reach the node.
  void crash_after_the_node_applied(bool feed_held) {
    launch();
    sign_in();
    const fs::path file = checkout_path();
    const std::string replace = "/v1/attachments/" + kAtt + "/replace";
    sync_.slow(replace, 3s);
    write_file(file, "saved before the crash");
    ASSERT_EQ(shell("POST", "/desktop/editors/" + kAtt + "/changed").status, 200);
    ASSERT_TRUE(eventually([&] { return sync_.content(kAtt) == "saved before the crash"; }, 30s));
    program_->send_signal(SIGKILL);
    ASSERT_TRUE(program_->wait_exit(30s).has_value());
    sync_.slow(replace, 0ms);
    if (feed_held) sync_.hold_feed(true);

    launch();
    ASSERT_TRUE(eventually([&] { return logged("Диск запущен") >= 1; }));
    for (int i = 1; i <= 3; ++i) {
      const std::string text = "after the crash " + std::to_string(i);
      write_file(file, text);
      ASSERT_EQ(shell("POST", "/desktop/editors/" + kAtt + "/changed").status, 200);
      ASSERT_TRUE(eventually([&] { return sync_.content(kAtt) == text; }, 30s))
          << "save " << i << " stays behind; conflicts: " << conflicts();
    }
    EXPECT_EQ(conflicts(), json::Json::array());
    std::set<std::string> applied;
    for (const auto& w : replacement_writes()) {
      ASSERT_TRUE(w.idempotency_key.has_value()) << "a replacement without its operation's key";
      if (!w.replayed && w.status == 200) {
        EXPECT_TRUE(applied.insert(*w.idempotency_key).second) << "applied twice";
      }
    }
    EXPECT_EQ(applied.size(), 4u) << "each save applied once";
    stop();
  }
  fs::path checkout_path() {
    auto r = shell("POST", "/desktop/editors/" + kAtt + "/checkout");
    EXPECT_EQ(r.status, 200) << r.body;
    return fs::path(json::parse(r.body).value_or(json::Json::object()).value("path", std::string()));
  }
  json::Json conflicts() {
    auto r = shell("GET", "/desktop/editors/conflicts");
    return json::parse(r.body).value_or(json::Json(nullptr));
  }

  fs::path tmp_;
  fs::path data_;
  std::atomic<bool> alive_{true};
  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  q7::test::SimLogin login_;
  q7::test::SimSync sync_;
  q7::test::SimDocs docs_;
  std::int64_t base_ = 0;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(DocsProgramTest, CheckoutSaveTwiceReleaseAndCheckoutAgain) {
  launch();
  sign_in();
  auto out = shell("POST", "/desktop/editors/" + kAtt + "/checkout");
  ASSERT_EQ(out.status, 200) << out.body;
  json::Json answer = json::parse(out.body).value();
  const fs::path file(answer["path"].get<std::string>());
  EXPECT_EQ(answer["fileName"], "Отчёт.docx");
  EXPECT_EQ(read_file(file), "node text");

  write_file(file, "first edit");
  auto saved = shell("POST", "/desktop/editors/" + kAtt + "/changed");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body).value()["queued"], true);
  ASSERT_TRUE(eventually([&] { return sync_.content(kAtt) == "first edit"; }));
  EXPECT_EQ(replacements(), std::vector<std::string>{std::to_string(base_)}) << "one content, with the base";

  // A second save after the first reached the node is no conflict.
  write_file(file, "second edit");
  ASSERT_EQ(shell("POST", "/desktop/editors/" + kAtt + "/changed").status, 200);
  ASSERT_TRUE(eventually([&] { return sync_.content(kAtt) == "second edit"; }));
  EXPECT_EQ(replacements().size(), 2u);
  EXPECT_EQ(conflicts(), json::Json::array());

  auto released = shell("DELETE", "/desktop/editors/" + kAtt + "/checkout");
  EXPECT_EQ(released.status, 204);
  EXPECT_EQ(json::parse(shell("GET", "/desktop/editors/sessions").body).value(), json::Json::array());
  auto again = shell("POST", "/desktop/editors/" + kAtt + "/checkout");
  ASSERT_EQ(again.status, 200);
  json::Json reused = json::parse(again.body).value();
  EXPECT_EQ(reused["path"], file.string());
  EXPECT_EQ(reused["contentType"], nullptr);
  EXPECT_TRUE(fs::is_empty(data_ / "docs" / "incoming"));
  stop();
}

TEST_F(DocsProgramTest, ASaveWhileTheNodeIsAwayIsSentOnceWhenItReturns) {
  launch();
  sign_in();
  // The local copy comes from a first save that reached the node.
  fs::path file = checkout_path();
  write_file(file, "online edit");
  ASSERT_EQ(shell("POST", "/desktop/editors/" + kAtt + "/changed").status, 200);
  ASSERT_TRUE(eventually([&] { return sync_.content(kAtt) == "online edit"; }));
  ASSERT_EQ(shell("DELETE", "/desktop/editors/" + kAtt + "/checkout").status, 204);
  fs::remove(file);

  // The node is away for the program: its probe fails and the shell reports the network gone.
  alive_ = false;
  set_online(false);
  file = checkout_path();
  EXPECT_EQ(read_file(file), "online edit") << "from the local copy";
  write_file(file, "offline edit");
  auto saved = shell("POST", "/desktop/editors/" + kAtt + "/changed");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(sync_.content(kAtt), "online edit");
  EXPECT_EQ(replacements().size(), 1u) << "nothing is sent while the node is away";

  alive_ = true;
  set_online(true);
  ASSERT_TRUE(eventually([&] { return sync_.content(kAtt) == "offline edit"; }));
  std::this_thread::sleep_for(1s);  // room for a wrong second send to show
  EXPECT_EQ(replacements().size(), 2u) << "each save sent once";
  stop();
}

// A save the node answered "not found" for an attachment it still has is queued again once the file
// is seen on the node, under a key of its own: a node that keeps its answers by key would otherwise
// give the old refusal to every send, and the save would never arrive while its conflict came and
// went. The save lands, once.
TEST_F(DocsProgramTest, ASaveRefusedAsGoneLandsOnceTheFileIsSeenOnTheNode) {
  launch();
  sign_in();
  const fs::path file = checkout_path();
  sync_.answer_replace_missing(kAtt);
  // The node's file for the conflict does not come for now: a conflict holding it is the user's to
  // settle, not looked at again.
  for (int i = 0; i < 8; ++i) sync_.cut_download(kAtt, 0);
  write_file(file, "my edit");
  ASSERT_EQ(shell("POST", "/desktop/editors/" + kAtt + "/changed").status, 200);
  ASSERT_TRUE(eventually([&] {
    auto listed = conflicts();
    return listed.is_array() && !listed.empty();
  })) << "the save refused as gone is a conflict";
  // The engine looks at the refusal again in its next pass: woken instead of its idle wait.
  ASSERT_EQ(shell("GET", "/desktop/sync/fast-sync").status, 202);
  ASSERT_TRUE(eventually([&] { return logged("файл на узле есть — правка снова в очереди") >= 1; }))
      << "the refused save is queued again";
  ASSERT_TRUE(eventually([&] { return sync_.content(kAtt) == "my edit"; })) << "conflicts: " << conflicts();
  EXPECT_EQ(conflicts(), json::Json::array());
  std::this_thread::sleep_for(1s);  // room for a wrong second send to show
  std::set<std::string> keys;
  std::size_t applied = 0;
  for (const auto& w : replacement_writes()) {
    ASSERT_TRUE(w.idempotency_key.has_value());
    keys.insert(*w.idempotency_key);
    if (!w.replayed && w.status == 200) ++applied;
  }
  EXPECT_EQ(applied, 1u) << "the save lands once";
  EXPECT_EQ(keys.size(), 2u) << "the save queued again goes under a key of its own";
  stop();
}

TEST_F(DocsProgramTest, AnotherUsersChangeFirstGivesAConflictSettledByCopyOrServer) {
  launch();
  sign_in();
  const fs::path file = checkout_path();

  auto edit_after_theirs = [&](const std::string& theirs, const std::string& mine) {
    q7::test::SimDocs::change_content_as(sync_, kAtt, theirs, "u2");
    write_file(file, mine);
    ASSERT_EQ(shell("POST", "/desktop/editors/" + kAtt + "/changed").status, 200);
    ASSERT_TRUE(eventually([&] { return conflicts().size() == 1; })) << conflicts();
  };

  edit_after_theirs("their text", "my text");
  json::Json listed = conflicts()[0];
  EXPECT_EQ(listed["attachmentId"], kAtt);
  EXPECT_EQ(listed["displayName"], "Отчёт.docx");
  EXPECT_EQ(listed["localCopySize"], 7);
  EXPECT_EQ(sync_.content(kAtt), "their text");
  auto copy = shell("POST", "/desktop/editors/" + kAtt + "/conflict/resolve?action=copy");
  ASSERT_EQ(copy.status, 200) << copy.body;
  const std::string copy_id = json::parse(copy.body).value()["copyAttachmentId"].get<std::string>();
  EXPECT_TRUE(eventually([&] { return sync_.content(copy_id) == "my text"; })) << "the copy reaches the node";
  EXPECT_EQ(sync_.content(kAtt), "their text");
  ASSERT_TRUE(eventually([&] { return conflicts().empty(); }));

  edit_after_theirs("their second", "my second");
  auto server = shell("POST", "/desktop/editors/" + kAtt + "/conflict/resolve?action=server");
  ASSERT_EQ(server.status, 200) << server.body;
  ASSERT_TRUE(eventually([&] { return shell("GET", "/v1/attachments/" + kAtt + "/content").body == "their second"; }))
      << "the node's file is taken";
  EXPECT_EQ(sync_.content(kAtt), "their second");
  stop();
}

// While the account's store cannot be read, the conflict list answers an error, never an empty list
// that would tell the user no conflict waits; once it reads again, the conflict is listed.
TEST_F(DocsProgramTest, AConflictListThatCannotBeReadIsAnErrorNotAnEmptyList) {
  launch();
  sign_in();
  const fs::path file = checkout_path();
  q7::test::SimDocs::change_content_as(sync_, kAtt, "their text", "u2");
  write_file(file, "my text");
  ASSERT_EQ(shell("POST", "/desktop/editors/" + kAtt + "/changed").status, 200);
  ASSERT_TRUE(eventually([&] { return conflicts().size() == 1; })) << conflicts();

  // The store damaged beside the running program: its conflicts cannot be read.
  const fs::path db = q7::sync::accounts::account_dir_for(data_ / "sync", "u1", node_.origin()).value() / "sync.db";
  auto outside = q7::kernel::db::Connection::open(db.string());
  ASSERT_TRUE(outside.has_value());
  ASSERT_TRUE(outside->exec("PRAGMA busy_timeout=5000; ALTER TABLE conflicts RENAME TO conflicts_away").has_value());
  auto listed = shell("GET", "/desktop/editors/conflicts");
  EXPECT_EQ(listed.status, 503) << listed.body;
  EXPECT_EQ(listed.body, R"({"error":"CONFLICTS_UNAVAILABLE"})");
  auto sync_listed = shell("GET", "/desktop/sync/conflicts");
  EXPECT_EQ(sync_listed.status, 500) << sync_listed.body;

  ASSERT_TRUE(outside->exec("ALTER TABLE conflicts_away RENAME TO conflicts").has_value());
  ASSERT_TRUE(eventually([&] { return conflicts().size() == 1; })) << conflicts();
  EXPECT_EQ(conflicts()[0]["attachmentId"], kAtt);
  stop();
}

// A sessions' file that is there but cannot be read when the program starts is not "no sessions":
// no checkout writes over it (the checkout answers an error), and once it reads again its saved
// sessions are listed and kept beside the new one.
TEST_F(DocsProgramTest, ASessionsFileThatCannotBeReadIsNotWrittenOver) {
  const std::string second = "0a0b0c0d-0000-4000-8000-0000000000d4";
  sync_.set_content(second, "second node text");
  sync_.put("ATTACHMENT", second, {{"parentId", "w1"}, {"workspaceId", "w1"}, {"originalFileName", "Второй.docx"}});
  launch();
  sign_in();
  checkout_path();
  stop();

  // The saved file set aside; in its place a link that never reads (it names itself).
  const fs::path sessions = data_ / "docs" / "sessions.json";
  const fs::path aside = data_ / "docs" / "saved-sessions";
  fs::rename(sessions, aside);
  fs::create_symlink("sessions.json", sessions);

  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") >= 1; }));
  EXPECT_GE(logged("sessions.json не прочитан"), 1u);
  auto refused = shell("POST", "/desktop/editors/" + second + "/checkout");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body, R"({"error":"CONTENT_UNAVAILABLE"})");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(sessions))) << "the file that did not read is left as it was";

  // It reads again: the saved session is listed beside the new one, and the next write keeps both.
  fs::remove(sessions);
  fs::rename(aside, sessions);
  EXPECT_EQ(json::parse(shell("GET", "/desktop/editors/sessions").body).value().size(), 2u);
  ASSERT_EQ(shell("DELETE", "/desktop/editors/" + second + "/checkout").status, 204);
  const json::Json saved = json::parse(read_file(sessions)).value_or(json::Json::array());
  std::set<std::string> on_disk;
  for (const auto& s : saved) on_disk.insert(s.value("attachmentId", std::string()));
  EXPECT_EQ(on_disk, (std::set<std::string>{kAtt, second}));
  stop();
}

// A save the node applied just before the program was killed is done when the program is back, not
// a conflict of the user's own bytes: found in the node's change feed, or, with the feed silent, by the
// node answering the save's key as it did the first time.
TEST_F(DocsProgramTest, ASaveTheNodeAppliedBeforeACrashIsDoneNotAConflict) {
  crash_after_the_node_applied(/*feed_held=*/false);
}

TEST_F(DocsProgramTest, ASaveTheNodeAppliedBeforeACrashIsAnsweredByItsKey) {
  crash_after_the_node_applied(/*feed_held=*/true);
}

TEST_F(DocsProgramTest, ALargeReplacementIsQueuedAndSent) {
  launch();
  sign_in();
  const std::string boundary = "b-large-0123";
  const std::string bytes = q7::test::pattern_bytes(0, 50u << 20);
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.docx\"\r\n\r\n" + bytes +
                     "\r\n--" + boundary + "--\r\n";
  auto r = shell("POST", "/v1/attachments/" + kAtt + "/replace", body, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).value()["size"], 50u << 20);
  body.clear();
  EXPECT_TRUE(eventually([&] { return sync_.content(kAtt).value_or("").size() == bytes.size(); }));
  EXPECT_TRUE(sync_.content(kAtt) == bytes);
  EXPECT_TRUE(fs::is_empty(data_ / "docs" / "incoming"));
  stop();
}

TEST_F(DocsProgramTest, ASessionNamingAFileOutsideTheCheckoutsNeverDeletesIt) {
  launch();
  sign_in();
  stop();
  // A file of the user's beside the data folder, named by sessions of another account: one by its
  // path, one through the checkouts folder and "..".
  const fs::path victim = tmp_ / "victim.txt";
  write_file(victim, "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  const json::Json saved = {{"size", static_cast<std::uint64_t>(st.st_size)},
                            {"mtime_ms", static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u}};
  const std::string other = "0a0b0c0d-0000-4000-8000-0000000000e2";
  const fs::path docs = data_ / "docs";
  auto foreign = [&](const std::string& id, const fs::path& path) {
    return json::Json{{"attachmentId", id},        {"serverUrl", node_.origin()}, {"path", path.string()},
                      {"openedAt", "2024-01-01T00:00:00Z"}, {"baseVersion", 1}, {"saved", saved},
                      {"account", node_.origin() + "#someone-else"}};
  };
  json::Json list = json::Json::array();
  list.push_back(foreign(kAtt, victim));
  list.push_back(foreign(other, docs / "checkouts" / other / ".." / ".." / ".." / ".." / "victim.txt"));
  fs::create_directories(docs);
  write_file(docs / "sessions.json", json::dump(list));

  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") >= 1; }));
  EXPECT_EQ(json::parse(shell("GET", "/desktop/editors/sessions").body).value(), json::Json::array())
      << "sessions outside the checkouts are refused when loading";
  auto out = shell("POST", "/desktop/editors/" + kAtt + "/checkout");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(shell("POST", "/desktop/editors/" + other + "/checkout").status, 404);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_GE(logged("нечитаемые сессии"), 1u);
  stop();
  EXPECT_EQ(read_file(victim), "keep me");
}

// A saved session may name only a file of its own attachment's checkout: one naming another
// attachment's checkout is refused when loading, and the checkout of its attachment gets its own file.
TEST_F(DocsProgramTest, ASessionNamingAnotherAttachmentsCheckoutIsRefused) {
  const std::string other = "0a0b0c0d-0000-4000-8000-0000000000d3";
  sync_.set_content(other, "other node text");
  sync_.put("ATTACHMENT", other, {{"parentId", "w1"}, {"workspaceId", "w1"}, {"originalFileName", "Другой.docx"}});
  launch();
  sign_in();
  auto out = shell("POST", "/desktop/editors/" + other + "/checkout");
  ASSERT_EQ(out.status, 200) << out.body;
  const fs::path others_file(json::parse(out.body).value()["path"].get<std::string>());
  ASSERT_EQ(read_file(others_file), "other node text");
  stop();

  // A session of this attachment, of this account, naming the other attachment's file: directly, and
  // through this attachment's own folder and "..".
  const fs::path sessions = data_ / "docs" / "sessions.json";
  const json::Json list = json::parse(read_file(sessions)).value();
  ASSERT_EQ(list.size(), 1u);
  const fs::path own = data_ / "docs" / "checkouts" / kAtt;
  for (const fs::path& named : {others_file, own / ".." / other / others_file.filename()}) {
    SCOPED_TRACE(named.string());
    json::Json crafted = list;
    json::Json mine = list[0];
    mine["attachmentId"] = kAtt;
    mine["path"] = named.string();
    crafted.push_back(mine);
    write_file(sessions, json::dump(crafted));

    launch();
    ASSERT_TRUE(eventually([&] { return logged("Диск запущен") >= 1; }));
    json::Json listed = json::parse(shell("GET", "/desktop/editors/sessions").body).value();
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["attachmentId"], other);
    EXPECT_GE(logged("нечитаемые сессии"), 1u);
    auto mine_out = shell("POST", "/desktop/editors/" + kAtt + "/checkout");
    ASSERT_EQ(mine_out.status, 200) << mine_out.body;
    const fs::path handed(json::parse(mine_out.body).value()["path"].get<std::string>());
    EXPECT_EQ(handed.parent_path(), own);
    EXPECT_EQ(read_file(handed), "node text");
    EXPECT_EQ(read_file(others_file), "other node text");
    ASSERT_EQ(shell("DELETE", "/desktop/editors/" + kAtt + "/checkout").status, 204);
    stop();
    fs::remove_all(own);
  }
}

TEST_F(DocsProgramTest, NeitherABadSessionNorAStrayFileCostsAnUnsavedEdit) {
  // A second attachment the program does not fetch ahead (its size is not announced), so its checkout
  // downloads from the node.
  const std::string second = "0a0b0c0d-0000-4000-8000-0000000000d2";
  sync_.set_content(second, "second node text");
  sync_.put("ATTACHMENT", second, {{"parentId", "w1"}, {"workspaceId", "w1"}, {"originalFileName", "Второй.docx"}});
  launch();
  sign_in();
  // A file already where the checkout puts the node's copy, known to no session: moved aside.
  const fs::path folder = data_ / "docs" / "checkouts" / second;
  fs::create_directories(folder);
  write_file(folder / "Второй.docx", "stray edit");
  auto out = shell("POST", "/desktop/editors/" + second + "/checkout");
  ASSERT_EQ(out.status, 200) << out.body;
  const fs::path downloaded(json::parse(out.body).value()["path"].get<std::string>());
  EXPECT_EQ(downloaded, folder / "Второй.docx");
  EXPECT_EQ(read_file(downloaded), "second node text");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path() != downloaded) kept.push_back(read_file(e.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"stray edit"});
  stop();

  // The editor saved while the program was away, and one element of the sessions' file went bad.
  write_file(downloaded, "my unsaved edit");
  const fs::path sessions = data_ / "docs" / "sessions.json";
  json::Json list = json::parse(read_file(sessions)).value();
  ASSERT_EQ(list.size(), 1u);
  list.push_back(json::Json{{"attachmentId", "not-a-uuid"}, {"path", "/x"}});
  write_file(sessions, json::dump(list));

  launch();
  ASSERT_TRUE(eventually([&] { return logged("Диск запущен") >= 1; }));
  json::Json listed = json::parse(shell("GET", "/desktop/editors/sessions").body).value();
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["attachmentId"], second) << "the good session survives the bad one";
  // Checked out again: the edit is neither overwritten by the node's copy nor lost, but sent.
  auto again = shell("POST", "/desktop/editors/" + second + "/checkout");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).value()["path"], downloaded.string());
  EXPECT_EQ(read_file(downloaded), "my unsaved edit");
  ASSERT_TRUE(eventually([&] { return sync_.content(second) == "my unsaved edit"; }));
  bool copy_kept = false;
  for (const auto& e : fs::directory_iterator(data_ / "docs")) {
    copy_kept = copy_kept || e.path().filename().string().starts_with("sessions.json.unreadable-");
  }
  EXPECT_TRUE(copy_kept) << "the unreadable file is kept beside it";
  stop();
}

TEST_F(DocsProgramTest, TheShellsDocumentTreeGoesWithTheTokenAndIsKeptForOffline) {
  const json::Json tree = {{"root", {{"id", "w1"}, {"children", json::Json::array()}, {"told", "by the node"}}}};
  docs_.set_tree("w1", tree);
  launch();
  sign_in();
  auto online = shell("GET", "/v1/items/tree/w1?depth=1");
  ASSERT_EQ(online.status, 200) << online.body;
  EXPECT_EQ(json::parse(online.body).value_or(nullptr), tree);
  std::size_t asked = 0;
  for (const auto& r : node_.requests()) {
    if (r.path != "/v1/items/tree/w1") continue;
    ++asked;
    EXPECT_TRUE(std::string(r.header("authorization").value_or("")).starts_with("Bearer ")) << "a node answers no tree without it";
    EXPECT_EQ(r.query, "depth=1");
  }
  EXPECT_EQ(asked, 1u);

  // Away from the node, the shell gets the tree it was last given.
  alive_ = false;
  set_online(false);
  auto offline = shell("GET", "/v1/items/tree/w1?depth=1");
  ASSERT_EQ(offline.status, 200) << offline.body;
  EXPECT_EQ(json::parse(offline.body).value_or(nullptr), tree);
  auto unknown = shell("GET", "/v1/items/tree/unknown");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.body, R"({"error":"OFFLINE"})");
  stop();
}

}  // namespace
