// The earlier product's server cache copied once into a fresh account's store as taken-over entities:
// whose cache it is, what the store already holds, unsent work, and the mark of a finished copy.
#include "migrate/node_copy.h"
#include "migrate_fixture.h"
#include "support/legacy_entity_fixture.h"
#include "sync/disk/disk.h"
#include "sync/store_access.h"

#include <gtest/gtest.h>

#include <functional>

namespace q7::migrate::node_copy {
namespace {

namespace fs = std::filesystem;
using test::LegacyAccountRow;

// Builds a small legacy server.sqlite with a data folder, opens a store beside it and runs
// import_node_copy from one to the other. The outcome is either a NodeCopyReport with counts or a
// NodeCopySkip with a reason, and the tests then look into the store for entities, page details,
// attachment content and the legacy_node_copy mark. The two table tests start every case from an
// emptied folder; the later tests act step by step on one open store.
constexpr std::string_view kServer = "https://node.example/";
constexpr std::string_view kUser = "u-1";

LegacyAccountRow account(std::string server, std::string user, std::optional<std::string> token = "t",
                         std::int64_t authenticated = 1) {
  LegacyAccountRow row;
  row.server_url = std::move(server);
  row.login = "me@example.org";
  row.user_id = std::move(user);
  row.token = std::move(token);
  row.authenticated = authenticated;
  return row;
}

class NodeCopyTest : public test::MigrateTest {
 protected:
  // A cache of one workspace with two pages, a tag (a dictionary entry, never copied) and two
  // attachments of which only the first has its file.
  void make_cache(const std::vector<LegacyAccountRow>& accounts) {
    test::LegacyFolder folder(legacy());
    test::LegacyDb db(legacy() / "server.sqlite", false);
    db.exec(test::kLegacyEntitySchema);
    // These rows set the counts expected further down: one workspace, two pages and two
    // attachments make five entities, and the two pages make two detail records.
    db.exec("CREATE TABLE auth_data(server_url TEXT, login TEXT, userId TEXT, token TEXT, authenticated INTEGER, "
            "refresh_token TEXT);"
            "INSERT INTO workspaces(id, name) VALUES('w1', 'Один');"
            "INSERT INTO pages(id, title, parentId, version) VALUES('p1', 'Страница', 'w1', 7), ('p2', 'Вторая', 'w1', 3);"
            "INSERT INTO tags(id, parentId, name) VALUES('t1', 'w1', 'Метка');"
            "INSERT INTO attachments(id, parentId, fileName, storageType, version) VALUES"
            "  ('a1', 'p1', 'docs/here.bin', 'LOCAL', 4), ('a2', 'p1', 'later.bin', 'LOCAL', 5);");
    for (const auto& a : accounts) db.account(a);
    // The a1 row says docs/here.bin but the file is stored as here.bin, so it is found by the last
    // part of its name. Nothing is written for later.bin, the one file not found.
    folder.data_file("here.bin", "содержимое");
  }
  void make_own_cache() { make_cache({account(std::string(kServer), std::string(kUser))}); }
  ::q7::sync::disk::Disk open_disk() {
    auto disk = ::q7::sync::disk::Disk::open(tmp_ / "store");
    EXPECT_TRUE(disk) << disk.error().message();
    return std::move(*disk);
  }
  static void exec(::q7::sync::disk::Disk& disk, std::string_view sql) {
    auto ok = ::q7::sync::test::main_conn(*disk.store()).conn().exec(sql);
    ASSERT_TRUE(ok.has_value()) << sql << ": " << (ok ? "" : ok.error().message);
  }
  Result<NodeCopyOutcome> run(::q7::sync::disk::Disk& disk, std::string_view server = kServer,
                              std::string_view user = kUser) {
    return import_node_copy(legacy(), migration(), disk, server, user);
  }
};

TEST_F(NodeCopyTest, CopiesOnlyTheCacheOfThisUserAndServer) {
  struct Case {
    std::string name;
    std::vector<LegacyAccountRow> accounts;
    std::string server;
    std::string user;
    bool copied;
  };
  const std::string s(kServer);
  // The server matches without regard to case or a trailing slash, the user without regard to case
  // or surrounding blanks. A match alone is not enough: a second user with authenticated 1 and a
  // token blocks the copy, while one with authenticated 0 or no token does not.
  const std::vector<Case> cases = {
      {"same user and server", {account(s, "u-1")}, s, "u-1", true},
      {"trailing slash and case of the server", {account(s, "u-1")}, "HTTPS://Node.Example", "u-1", true},
      {"blanks and case of the user", {account(s, " U-1\t")}, s, "u-1 ", true},
      {"another user", {account(s, "u-2")}, s, "u-1", false},
      {"another server", {account("https://other.example", "u-1")}, s, "u-1", false},
      {"no stored account", {}, s, "u-1", false},
      {"an authenticated other user beside a match", {account(s, "u-1"), account(s, "u-2")}, s, "u-1", false},
      {"another user signed out", {account(s, "u-1"), account(s, "u-2", "t", 0)}, s, "u-1", true},
      {"another user without a token", {account(s, "u-1"), account(s, "u-2", std::nullopt)}, s, "u-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tmp_. Without this reset the mark of an earlier copied case would still
    // be in the store, and the next case would give AlreadyDone.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    make_cache(c.accounts);
    auto disk = open_disk();
    auto outcome = run(disk, c.server, c.user);
    ASSERT_TRUE(outcome) << outcome.error().message();
    if (c.copied) {
      ASSERT_TRUE(std::holds_alternative<NodeCopyReport>(*outcome));
      EXPECT_TRUE(disk.store()->entities().entity("PAGE", "p1").value());
    } else {
      ASSERT_TRUE(std::holds_alternative<NodeCopySkip>(*outcome));
      EXPECT_EQ(std::get<NodeCopySkip>(*outcome), NodeCopySkip::NotThisAccount);
      // A skip must leave neither entities nor a mark, since a mark would end a later run by the
      // right user as AlreadyDone.
      EXPECT_FALSE(disk.store()->entities().entity("WORKSPACE", "w1").value());
      EXPECT_EQ(disk.store()->meta("legacy_node_copy").value(), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(migration() / "node"));
  }
}

TEST_F(NodeCopyTest, WhatTheStoreAlreadyHoldsDecidesWhatIsCopied) {
  using Disk = ::q7::sync::disk::Disk;
  struct Case {
    std::string name;
    std::function<void(Disk&)> before;
    std::variant<NodeCopyReport, NodeCopySkip> expected;  // finished_at is not compared
    std::function<void(Disk&)> check;
  };
  auto nothing = [](Disk&) {};
  // After the empty time the numbers are entities added, entities whose id was already held, page
  // details added, files copied and files not found. A fresh store gives 5, 0, 2, 1, 1: a1 has its
  // file and a2 does not.
  const std::vector<Case> cases = {
      {"a fresh store",
       nothing,
       NodeCopyReport{"", 5, 0, 2, 1, 1},
       [](Disk& d) {
         auto& store = *d.store();
         EXPECT_EQ(store.entities().entity("PAGE", "p1").value()->version, 7);
         // The legacy page row has only parentId 'w1', so its workspace is derived from the
         // parent; a workspace is filed under its own id.
         EXPECT_EQ(store.entities().entity("PAGE", "p1").value()->workspace_id, "w1");
         EXPECT_EQ(store.entities().entity("WORKSPACE", "w1").value()->workspace_id, "w1");
         EXPECT_FALSE(store.entities().entity("TAG", "t1").value());
         auto content = store.caches().content("a1").value();
         ASSERT_TRUE(content);
         EXPECT_FALSE(content->local);
         EXPECT_EQ(content->version_key, "4");
         EXPECT_EQ(store.caches().content("a2").value(), std::nullopt);
         EXPECT_TRUE(store.caches().detail("PAGE", "p1").value());
       }},
      {"a store already synced",
       [](Disk& d) { ASSERT_TRUE(d.store()->set_meta("cursor", "c-1")); },
       NodeCopySkip::DiskSynced,
       [](Disk& d) { EXPECT_FALSE(d.store()->entities().entity("WORKSPACE", "w1").value()); }},
      {"an id held under another type",
       [](Disk& d) {
         // The id p1 is taken, though by another type, so the page and its detail are left out: 4
         // added, 1 held, 1 detail for p2. The file of a1 still comes over although its parent
         // page does not.
         exec(d, "INSERT INTO entities(entity_type,id,version,data,updated_at) VALUES('FOLDER','p1',1,'{}',1)");
       },
       NodeCopyReport{"", 4, 1, 1, 1, 1},
       [](Disk& d) {
         EXPECT_FALSE(d.store()->entities().entity("PAGE", "p1").value());
         EXPECT_FALSE(d.store()->caches().detail("PAGE", "p1").value());
       }},
      {"an attachment already held: its file is not copied",
       [](Disk& d) {
         exec(d, "INSERT INTO entities(entity_type,id,version,data,updated_at) VALUES('ATTACHMENT','a1',4,'{}',1)");
       },
       NodeCopyReport{"", 4, 1, 2, 0, 1},
       [](Disk& d) { EXPECT_EQ(d.store()->caches().content("a1").value(), std::nullopt); }},
      {"unsent operations give their smallest base version",
       [](Disk& d) {
         // For p1 the pending base 5 and the failed base 2 count, so its version becomes 2 and not
         // the cached 7. The done o3 and o4, with base 0 and no device, are left out. The only
         // operation of p2 has no base, so p2 keeps version 3.
         exec(d,
              "INSERT INTO ops(op_id,entity_type,entity_id,operation,state,base_version,device_id,created_at) VALUES"
              "('o1','PAGE','p1','UPDATE','pending',5,'dev',1),('o2','PAGE','p1','UPDATE','failed',2,'dev',1),"
              "('o3','PAGE','p1','UPDATE','done',1,'dev',1),('o4','PAGE','p1','UPDATE','pending',0,NULL,1),"
              "('o5','PAGE','p2','UPDATE','pending',NULL,'dev',1)");
       },
       NodeCopyReport{"", 5, 0, 2, 1, 1},
       [](Disk& d) {
         EXPECT_EQ(d.store()->entities().entity("PAGE", "p1").value()->version, 2);
         EXPECT_EQ(d.store()->entities().entity("PAGE", "p2").value()->version, 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    make_own_cache();
    auto disk = open_disk();
    c.before(disk);
    auto outcome = run(disk);
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_EQ(outcome->index(), c.expected.index());
    if (auto* report = std::get_if<NodeCopyReport>(&*outcome)) {
      // finished_at differs from run to run, so it is only checked for being set, then cleared in
      // a copy before the whole report is compared.
      NodeCopyReport got = *report;
      EXPECT_FALSE(got.finished_at.empty());
      got.finished_at.clear();
      EXPECT_EQ(got, std::get<NodeCopyReport>(c.expected));
    } else {
      EXPECT_EQ(std::get<NodeCopySkip>(*outcome), std::get<NodeCopySkip>(c.expected));
    }
    c.check(disk);
  }
}

// The first run finds no server.sqlite and stores no mark, so the second run on the same store can
// still copy. The mark of that finished copy turns the third run into AlreadyDone.
TEST_F(NodeCopyTest, NoCacheLeavesNoMarkAndASecondRunIsAlreadyDone) {
  auto disk = open_disk();
  auto none = run(disk);
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<NodeCopySkip>(*none), NodeCopySkip::NoServerDb);

  make_own_cache();
  auto first = run(disk);
  ASSERT_TRUE(first) << first.error().message();
  const auto& report = std::get<NodeCopyReport>(*first);
  EXPECT_EQ(disk.store()->meta("legacy_node_copy").value(), report_text(report));
  EXPECT_EQ(report_text(report).find(' '), std::string::npos);
  auto second = run(disk);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<NodeCopySkip>(*second), NodeCopySkip::AlreadyDone);
}

TEST_F(NodeCopyTest, AStopBeforeTheMarkAddsOnlyMissingDetailsOfUnchangedEntities) {
  make_own_cache();
  auto disk = open_disk();
  ASSERT_TRUE(run(disk));
  // As if the program stopped after the copy committed and before its mark was stored; one detail
  // record is gone, and the other page was written since it was taken over.
  exec(disk, "DELETE FROM meta WHERE key='legacy_node_copy'; DELETE FROM details WHERE entity_type='PAGE'; "
             "UPDATE entities SET updated_at=updated_at+10 WHERE id='p2'");
  auto again = run(disk);
  ASSERT_TRUE(again) << again.error().message();
  auto report = std::get<NodeCopyReport>(*again);
  report.finished_at.clear();
  // All five entities are still held, so none is added. The details of both pages were deleted,
  // but only p1 gets its back: the changed updated_at of p2 tells of a later write, which an old
  // detail must not be joined to.
  EXPECT_EQ(report, (NodeCopyReport{"", 0, 5, 1, 0, 0}));
  EXPECT_TRUE(disk.store()->caches().detail("PAGE", "p1").value());
  EXPECT_FALSE(disk.store()->caches().detail("PAGE", "p2").value());
}

TEST_F(NodeCopyTest, TheFirstFullSnapshotDropsWhatItDidNotConfirm) {
  make_own_cache();
  auto disk = open_disk();
  ASSERT_TRUE(run(disk));
  auto& store = *disk.store();
  auto dropped = store.with_tx([&](auto& tx) { return store.entities().drop_legacy_temp_tx(tx); });
  ASSERT_TRUE(dropped) << dropped.error().message();
  // Nothing confirmed an entity between the copy and the drop, so w1, p1, p2, a1 and a2 all go.
  EXPECT_EQ(*dropped, 5);
  EXPECT_FALSE(store.entities().entity("PAGE", "p1").value());
}

}  // namespace
}  // namespace q7::migrate::node_copy
