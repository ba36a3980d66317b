// Account folders: naming, the choice between the plain and the server folder, and the queues left
// behind under another server address.
#include "store_fixture.h"
#include "sync/accounts/server_folder.h"
#include "sync/disk/disk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace q7::sync::test {
namespace {

namespace sf = accounts;
using disk::Disk;

TEST(NodeAccountFolderNames, ServerKeys) {
  struct Case {
    std::optional<std::string> url;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"  https://Node.Example.COM/Path///  ", "https://node.example.com/path"},
      {"http://a", "http://a"},
      {"https://a.example", "https://a.example"},
      {"HTTPS://a.example", "local"},
      {"ftp://a.example", "local"},
      {"local://this-computer", "local"},
      {"https:/a", "local"},
      {"", "local"},
      {std::nullopt, "local"},
  };
  for (const auto& c : cases) EXPECT_EQ(sf::server_key(c.url), c.key) << c.url.value_or("<none>");
}

TEST(NodeAccountFolderNames, PlainAndServerFolders) {
  const fs::path base = "/data/sync";
  struct Case {
    std::string user;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"u1", "u1"},
      {"a@b.c d", "a_b_c_d"},
      {"Ж-1", "_-1"},
      {"../x", "___x"},
      {"id/with/slash", "id_with_slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sf::plain_dir(base, c.user), base / "accounts" / c.plain) << c.user;
  }
  EXPECT_EQ(sf::server_dir(base, "a@b", "https://a.example"), base / "accounts" / "a_b@38612c965a9c");
  EXPECT_EQ(sf::server_dir(base, "", "local"), base / "accounts" / "@25bf8e1a2393");
}

// A folder with a store of its own: its stamp and queued operations set as given.
class NodeAccountFolder : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path() / "sync"; }

  std::shared_ptr<Store> make_store(const fs::path& folder, std::optional<std::string> stamp = std::nullopt) {
    auto store = open_store(folder / "sync.db");
    if (store && stamp) {
      EXPECT_TRUE(store->set_meta("node_url", *stamp).has_value());
    }
    return store;
  }

  void add_ops(Store& store, std::vector<std::string> states) {
    static int n = 0;
    for (const auto& state : states) {
      auto done = main_conn(store)->execute(
          "INSERT INTO ops(op_id, entity_type, entity_id, operation, state, created_at) "
          "VALUES(?1,'PAGE','p','UPDATE',?2,0)",
          fmt::format("op{}", ++n), state);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
  }

  // A folder of the user with unsent operations, its store closed afterwards.
  void left_behind(const std::string& name, std::vector<std::string> states,
                   std::optional<std::string> stamp = std::nullopt) {
    auto store = make_store(base() / "accounts" / name, stamp);
    ASSERT_TRUE(store);
    add_ops(*store, std::move(states));
  }

  // The current account's data.
  void open_current(const fs::path& folder) {
    auto disk = Disk::open(folder);
    ASSERT_TRUE(disk.has_value()) << disk.error().message();
    current_.emplace(std::move(*disk));
  }
  Store& current_store() { return *current_->store(); }

  std::vector<std::string> listed(const fs::path& current_dir) {
    std::vector<std::string> out;
    for (const auto& e : sf::elsewhere(base(), "u1", current_dir, *current_)) {
      out.push_back(fmt::format("{} {} {} {}", e.dir, e.server.value_or("-"), e.pending, e.highest));
    }
    return out;
  }

  TempDir dir_;
  std::optional<Disk> current_;
};

TEST_F(NodeAccountFolder, PlainFolderServesUntilStampedWithAnotherServer) {
  const std::string a = "https://a.example";
  const std::string b = "https://b.example";
  const fs::path plain = sf::plain_dir(base(), "u1");
  EXPECT_EQ(sf::account_dir_for(base(), "u1", b), plain);  // nothing exists yet

  make_store(plain);  // unstamped: any server uses it
  EXPECT_EQ(sf::account_dir_for(base(), "u1", a), plain);
  EXPECT_EQ(sf::account_dir_for(base(), "u1", b), plain);

  ASSERT_TRUE(make_store(plain, sf::server_key(a)));
  EXPECT_EQ(sf::account_dir_for(base(), "u1", a + "/"), plain);
  const fs::path b_dir = sf::server_dir(base(), "u1", sf::server_key(b));
  EXPECT_EQ(sf::account_dir_for(base(), "u1", b), b_dir);
  EXPECT_EQ(sf::account_dir_for(base(), "u1", std::nullopt), sf::server_dir(base(), "u1", "local"));

  // Once the server folder holds a store it wins, even over a plain folder stamped for it.
  make_store(b_dir);
  {
    auto conn = raw_open(plain / "sync.db");
    raw_exec(conn, "DELETE FROM meta WHERE key='node_url'");
  }
  EXPECT_EQ(sf::account_dir_for(base(), "u1", b), b_dir);
  EXPECT_EQ(sf::account_dir_for(base(), "u1", a), plain);
  EXPECT_EQ(sf::node_stamp(plain), std::nullopt);
  EXPECT_EQ(sf::node_stamp(dir_.path() / "nothing-here"), std::nullopt);
}

// Whose data the plain folder holds is read, never assumed: a store whose stamp cannot be read chooses
// no folder at all, while a store that is merely empty, or busy for a moment, still chooses one.
TEST_F(NodeAccountFolder, AStampThatCannotBeReadChoosesNoFolder) {
  const std::string a = "https://a.example";
  const std::string b = "https://b.example";
  const fs::path plain = sf::plain_dir(base(), "u1");
  const fs::path b_dir = sf::server_dir(base(), "u1", sf::server_key(b));
  auto stamped_for_a = [&] {
    ASSERT_TRUE(make_store(plain, sf::server_key(a)));
    auto conn = raw_open(plain / "sync.db");
    raw_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  };
  auto overwrite = [&](std::uint64_t offset, std::size_t length) {
    std::fstream f(plain / "sync.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    const std::string garbage(length, '\xAB');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<fs::path> chosen;  // none: the look fails
  };
  const std::vector<Case> cases = {
      {"a store stamped for another server", stamped_for_a, b_dir},
      {"an empty store file (nobody's)", [&] { fs::create_directories(plain); std::ofstream(plain / "sync.db"); }, plain},
      {"a damaged entry elsewhere in the schema (the stamp still reads)",
       [&] {
         stamped_for_a();
         auto conn = raw_open(plain / "sync.db");
         raw_exec(conn, "PRAGMA writable_schema=ON");
         raw_exec(conn, "UPDATE sqlite_master SET sql='CREATE TRIGGER search_insert ###' WHERE name='search_insert'");
       },
       b_dir},
      {"a folder where the store file should be", [&] { fs::create_directories(plain / "sync.db"); }, std::nullopt},
      {"a file that is no database", [&] { stamped_for_a(); overwrite(0, 100); }, std::nullopt},
      {"the stamp's page damaged",
       [&] {
         stamped_for_a();
         auto conn = raw_open(plain / "sync.db");
         const auto page = raw_one<std::int64_t>(conn, "SELECT rootpage FROM sqlite_master WHERE name='meta'");
         const auto size = raw_one<std::int64_t>(conn, "PRAGMA page_size");
         overwrite(static_cast<std::uint64_t>((page - 1) * size), static_cast<std::size_t>(size));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    c.make();
    auto chosen = sf::account_dir_for(base(), "u1", b);
    if (c.chosen) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      EXPECT_FALSE(chosen.has_value()) << "chose " << chosen->string();
    }
  }

  // A store another connection holds for itself: the look waits for it, and fails only when it is
  // held for longer than that.
  fs::remove_all(base());
  stamped_for_a();
  for (const auto held : {std::chrono::milliseconds(300), std::chrono::milliseconds(7000)}) {
    SCOPED_TRACE(held.count());
    std::optional<kernel::db::Connection> conn(raw_open(plain / "sync.db"));
    raw_exec(*conn, "PRAGMA locking_mode=EXCLUSIVE");
    raw_exec(*conn, "BEGIN EXCLUSIVE");
    raw_exec(*conn, "INSERT OR REPLACE INTO meta(key, value) VALUES('held', '1')");
    raw_exec(*conn, "COMMIT");  // the file stays locked until the connection closes
    std::thread release([&conn, held] {
      std::this_thread::sleep_for(held);
      conn.reset();
    });
    auto chosen = sf::account_dir_for(base(), "u1", b);
    release.join();
    if (held.count() < 1000) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
      EXPECT_EQ(*chosen, b_dir);
    } else {
      EXPECT_FALSE(chosen.has_value()) << "chose " << chosen->string();
    }
  }
}

// A start does not stop at a damaged store: the store is salvaged, and the stamp that the salvage
// recovers chooses the folder. A lost stamp makes the salvaged queue nobody's to send: it stays, kept
// aside and listed, in the plain folder, and the account's own folder says so.
TEST_F(NodeAccountFolder, AStartSalvagesADamagedStoreAndItsRecoveredStampChooses) {
  const std::string a = "https://a.example";
  const std::string b = "https://b.example";
  const fs::path plain = sf::plain_dir(base(), "u1");
  auto queued_for_a = [&] {
    auto store = make_store(plain, sf::server_key(a));
    ASSERT_TRUE(store);
    add_ops(*store, {"pending", "pending"});
    raw_exec(main_conn(*store).conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
  };
  auto overwrite_page_of = [&](std::string_view table) {
    auto conn = raw_open(plain / "sync.db");
    const auto page = raw_one<std::int64_t>(
        conn, fmt::format("SELECT rootpage FROM sqlite_master WHERE name='{}'", table));
    const auto size = raw_one<std::int64_t>(conn, "PRAGMA page_size");
    scribble(plain / "sync.db", static_cast<std::uint64_t>((page - 1) * size), static_cast<std::size_t>(size), '\xAB');
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string server;                        // the account's
    fs::path chosen;
    std::optional<std::string> plain_stamp;    // after the start
    bool kept_aside = false;                   // the chosen folder's record says the queue is kept aside
  };
  const fs::path a_dir = sf::server_dir(base(), "u1", sf::server_key(a));
  const fs::path b_dir = sf::server_dir(base(), "u1", sf::server_key(b));
  const std::vector<Case> cases = {
      {"a damaged head, the same server", [&] { scribble(plain / "sync.db", 0, 16, '\xAB'); }, a, plain, sf::server_key(a)},
      {"a damaged head, another server", [&] { scribble(plain / "sync.db", 0, 16, '\xAB'); }, b, b_dir, sf::server_key(a)},
      {"the stamp's page lost, the same server", [&] { overwrite_page_of("meta"); }, a, a_dir, "unknown", true},
      {"the stamp's page lost, another server", [&] { overwrite_page_of("meta"); }, b, b_dir, "unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base());
    queued_for_a();
    c.damage();
    EXPECT_FALSE(sf::account_dir_for(base(), "u1", c.server).has_value()) << "a look alone chooses nothing";
    auto chosen = sf::start_dir_for(base(), "u1", c.server);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    EXPECT_EQ(*chosen, c.chosen);
    auto stamp = sf::node_stamp(plain);
    ASSERT_TRUE(stamp.has_value()) << stamp.error().message();
    EXPECT_EQ(*stamp, c.plain_stamp);
    auto salvaged = open_store(plain / "sync.db");
    ASSERT_TRUE(salvaged);
    EXPECT_EQ(raw_one<std::int64_t>(main_conn(*salvaged).conn(), "SELECT count(*) FROM ops WHERE state='pending'"), 2)
        << "the queue stays in the salvaged store";
    auto record = salvaged->recovery();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->ops_kept_aside, c.kept_aside);
    salvaged.reset();
    if (c.kept_aside) {
      auto own = open_store(c.chosen / "sync.db");
      ASSERT_TRUE(own);
      auto told = own->recovery();
      ASSERT_TRUE(told.has_value()) << "the account's own store tells what became of the damaged one";
      EXPECT_TRUE(told->ops_kept_aside);
      EXPECT_EQ(told->moved_to, record->moved_to);
      EXPECT_NE(told->message.find("отложены и не отправлены"), std::string::npos) << told->message;
      open_current(c.chosen);
      EXPECT_EQ(listed(c.chosen), std::vector<std::string>{"u1 - 2 2"}) << "listed with no server";
      current_.reset();
    }
    // The next start finds the same folder by a plain look.
    EXPECT_EQ(sf::account_dir_for(base(), "u1", c.server), c.chosen);
  }
}

TEST_F(NodeAccountFolder, ListsOnlyThisUsersOtherFoldersWithUnsentWork) {
  const fs::path current_dir = base() / "accounts" / "u1@aaaaaaaaaaaa";
  open_current(current_dir);
  add_ops(current_store(), {"pending"});  // the current folder itself is never listed

  left_behind("u1", {"pending", "failed", "done"}, "https://old.example");
  left_behind("u1@bbbbbbbbbbbb", {"inflight"}, "local");
  left_behind("u1@cccccccccccc", {"done", "conflict"});
  left_behind("u10", {"pending"});  // another user whose id starts the same
  left_behind("u2@dddddddddddd", {"pending"});
  fs::create_directories(base() / "accounts" / "u1@eeeeeeeeeeee");  // no store
  {
    std::ofstream f(base() / "accounts" / "u1@ffffffffffff");  // not a folder
  }
  EXPECT_EQ(listed(current_dir),
            (std::vector<std::string>{"u1 https://old.example 2 2", "u1@bbbbbbbbbbbb - 1 1"}));
}

TEST_F(NodeAccountFolder, KeptFolderReturnsWithNewerWork) {
  const fs::path current_dir = base() / "accounts" / "u1@aaaaaaaaaaaa";
  open_current(current_dir);
  left_behind("u1", {"pending", "pending"});
  auto first = sf::elsewhere(base(), "u1", current_dir, *current_);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(sf::keep(*current_, first[0]).has_value());
  EXPECT_EQ(current_store().meta("elsewhere_kept").value(), R"({"u1":2})");
  EXPECT_TRUE(listed(current_dir).empty());

  auto plain = open_store(base() / "accounts" / "u1" / "sync.db");
  add_ops(*plain, {"pending"});
  plain.reset();
  EXPECT_EQ(listed(current_dir), (std::vector<std::string>{"u1 - 3 3"}));

  // A kept map that is not a map of integers counts as empty.
  ASSERT_TRUE(current_store().set_meta("elsewhere_kept", R"({"u1":"x"})").has_value());
  EXPECT_TRUE(sf::kept(*current_).empty());
}

TEST_F(NodeAccountFolder, ElsewhereJsonForm) {
  kernel::json::Json j = sf::Elsewhere{"u1@x", std::nullopt, 3, 9};
  EXPECT_EQ(kernel::json::dump(j), R"({"dir":"u1@x","pending":3,"server":null})");
  j = sf::Elsewhere{"u1", "https://a", 1, 1};
  EXPECT_EQ(kernel::json::dump(j), R"({"dir":"u1","pending":1,"server":"https://a"})");
}

TEST_F(NodeAccountFolder, RetiresOnlyFoldersTheListingOffers) {
  const fs::path current_dir = base() / "accounts" / "u1@aaaaaaaaaaaa";
  open_current(current_dir);
  left_behind("u1", {"pending"});
  left_behind("u2", {"pending"});

  // Names from a request that the listing would never offer are refused, and nothing moves.
  for (std::string name : {"u2", "u1@aaaaaaaaaaaa", "..", ".", "../sync", "u1/../u2", "", "u1@nothing"}) {
    auto r = sf::retire(base(), "u1", current_dir, name, 5);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().is<error::BadRequest>()) << name;
  }
  EXPECT_TRUE(fs::exists(base() / "accounts" / "u2" / "sync.db"));
  EXPECT_TRUE(fs::exists(current_dir / "sync.db"));

  auto moved = sf::retire(base(), "u1", current_dir, "u1", 1700000000000);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, base() / "accounts" / ".adopted" / "u1-1700000000000");
  EXPECT_TRUE(fs::exists(*moved / "sync.db"));
  EXPECT_FALSE(fs::exists(base() / "accounts" / "u1"));

  // Already retired: no longer offered.
  auto again = sf::retire(base(), "u1", current_dir, "u1", 1700000000001);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<error::BadRequest>());
  EXPECT_TRUE(listed(current_dir).empty());
}

}  // namespace
}  // namespace q7::sync::test
