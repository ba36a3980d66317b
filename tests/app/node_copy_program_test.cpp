// The earlier product's server cache in the real program, against the simulated node: when the
// account that signs in is the cache's own user at the cache's server, the cache's entities are in
// the account's store before the first snapshot is answered, and those the node does not have are
// gone once that snapshot is in; another user's cache is never copied.
#include "kernel/json.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <regex>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::eventually;

const std::string kNodeCopyProgramSecret(40, 's');

// The cache's entities: what the node has too, and what it has not.
const std::vector<std::pair<std::string, std::string>> kOnTheNode = {{"WORKSPACE", "w1"}, {"PAGE", "p1"}};
const std::vector<std::pair<std::string, std::string>> kOnlyCached = {{"PAGE", "p-gone"}, {"FOLDER", "f-gone"}};

class NodeCopyProgramTest : public ::testing::Test {
 protected:
  NodeCopyProgramTest() : auth_(node_), login_(node_, auth_), sync_(node_) {
    // A live node answers the program's liveness probe; without it the program takes the node for
    // unreachable a few seconds after sign-in and holds its queue back, which a slow run would hit.
    node_.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
    login_.add_user({"u1@example.com", "pw-u1", "u1", std::nullopt, std::nullopt, false});
    sync_.put("WORKSPACE", "w1", {{"name", "На узле"}});
    sync_.put("PAGE", "p1", {{"title", "Страница узла"}, {"workspaceId", "w1"}, {"parentId", "w1"}});
  }
  ~NodeCopyProgramTest() override { program_.reset(); }

  // The earlier product's cache of this node, kept for `user` (signed out there, so the first
  // migration adopts no account from it).
  void build_cache(const std::string& user) {
    q7::test::LegacyFolder folder(legacy_root());
    q7::test::LegacyDb db(folder.db_path("server.sqlite"), false);
    db.exec(q7::test::kLegacyEntitySchema);
    db.exec("CREATE TABLE auth_data(server_url TEXT, login TEXT, userId TEXT, token TEXT, authenticated INTEGER, "
            "refresh_token TEXT);"
            "INSERT INTO workspaces(id, name, version) VALUES('w1', 'Из кэша', 1);"
            "INSERT INTO pages(id, title, parentId, version) VALUES('p1', 'Из кэша', 'w1', 1),"
            "  ('p-gone', 'Удалена на узле', 'w1', 2);"
            "INSERT INTO folders(id, name, parentId, version) VALUES('f-gone', 'Удалена на узле', 'w1', 3);");
    db.account({node_.origin(), user + "@example.com", user, std::nullopt, 0, std::nullopt});
  }
  fs::path legacy_root() const { return tmp_ / "ostrel"; }
  fs::path store_path() const {
    return q7::sync::accounts::account_dir_for(data_ / "sync", "u1", node_.origin()).value() / "sync.db";
  }

  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_.path(),
                             {{"USER", "tester"},
                              {"Q7_DESKTOP_LAUNCH_SECRET", kNodeCopyProgramSecret},
                              {"Q7_LEGACY_ROOT", legacy_root().string()},
                              {"Q7_BRAND_NAME", "Q7 Корвела"},
                              {"Q7_LOG", "info,q7_desktop::wiring=debug"}});
  }
  void stop() {
    q7::test::stop_cleanly(*program_);
  }
  void sign_in() {
    json::Json body = {{"email", "u1@example.com"}, {"password", "pw-u1"}, {"serverUrl", node_.origin()}};
    auto r = q7::test::http(port_, "POST", "/v1/login",
                            "Content-Type: application/json\r\nx-q7-launch-secret: " + kNodeCopyProgramSecret + "\r\n",
                            json::dump(body));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Lines whose end matches `pattern`: the event's level, target, text and fields.
  std::size_t logged_like(const std::string& pattern) const {
    const std::regex re(pattern);
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += std::regex_search(l, re) ? 1 : 0;
    return n;
  }
  std::string log_text() const {
    std::string all;
    for (const auto& l : program_->stderr_lines()) all += l + "\n";
    return all;
  }

  // Which of `ids` the account's store holds, as "TYPE:id"; none when the store cannot be read.
  std::optional<std::vector<std::string>> held(const std::vector<std::pair<std::string, std::string>>& ids) const {
    auto store = q7::sync::store::Store::open_read_only(store_path());
    if (!store) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [type, id] : ids) {
      auto e = (*store)->entities().entity(type, id);
      if (!e) return std::nullopt;
      if (*e) out.push_back(type + ":" + id);
    }
    return out;
  }
  // The first full snapshot is in once the store has a feed position.
  bool snapshot_in() const {
    auto store = q7::sync::store::Store::open_read_only(store_path());
    return store && (*store)->meta("cursor").value_or(std::nullopt).has_value();
  }

  q7::test::TestFolder tmp_{"q7-node-copy"};
  fs::path data_ = tmp_ / "data";
  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  q7::test::SimLogin login_;
  q7::test::SimSync sync_;
  std::unique_ptr<q7::test::Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(NodeCopyProgramTest, TheCacheShowsBeforeTheFirstSnapshotOnlyForItsOwnUser) {
  const std::vector<std::pair<std::string, std::string>> all = [] {
    auto v = kOnTheNode;
    v.insert(v.end(), kOnlyCached.begin(), kOnlyCached.end());
    return v;
  }();
  const struct {
    std::string cache_user;
    std::vector<std::string> before_snapshot;
    std::string log;
  } cases[] = {
      {"u1", {"WORKSPACE:w1", "PAGE:p1", "PAGE:p-gone", "FOLDER:f-gone"},
       " INFO q7_desktop::wiring: копия узла из старой Корвелы — в Диск учётки \\(временно, до снимка узла\\) "
       "entities=\\d+ skipped=\\d+ details=\\d+ files=\\d+ missing=\\d+$"},
      {"u2", {}, "DEBUG q7_desktop::wiring: копия узла из старой Корвелы не нужна why=NotThisAccount$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cache of " + c.cache_user);
    fs::remove_all(data_);
    fs::remove_all(legacy_root());
    build_cache(c.cache_user);

    // Read while the program waits for the first snapshot page: nothing of the node is in yet.
    std::mutex mutex;
    std::optional<std::vector<std::string>> before;
    bool looked = false;
    sync_.before_snapshot_page(1, [&] {
      auto seen = held(all);
      std::lock_guard lock(mutex);
      before = std::move(seen);
      looked = true;
    });

    launch();
    sign_in();
    ASSERT_TRUE(eventually([&] { return snapshot_in(); })) << log_text();
    {
      std::lock_guard lock(mutex);
      ASSERT_TRUE(looked) << "the first snapshot page was never asked for";
      ASSERT_TRUE(before.has_value()) << "the store could not be read before the snapshot";
      EXPECT_EQ(*before, c.before_snapshot);
    }
    EXPECT_EQ(logged_like(c.log), 1u) << log_text();

    // The snapshot left what the node has, in the node's version, and took the rest away.
    EXPECT_EQ(held(all), (std::vector<std::string>{"WORKSPACE:w1", "PAGE:p1"}));
    auto store = q7::sync::store::Store::open_read_only(store_path());
    ASSERT_TRUE(store);
    auto w1 = (*store)->entities().entity("WORKSPACE", "w1");
    ASSERT_TRUE(w1 && *w1);
    EXPECT_EQ((*w1)->data.value("name", ""), "На узле");
    EXPECT_EQ((*w1)->version, sync_.entity("WORKSPACE", "w1")->version);
    stop();
  }
}

}  // namespace
