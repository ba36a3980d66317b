// Page edits the earlier product never queued.
#include "migrate/unqueued_edits.h"
#include "migrate/migrate_fixture.h"

namespace {

using namespace q7::migrate;
using q7::test::LegacyDb;
using q7::test::LegacyOpRow;
using q7::test::MigrateTest;

class UnqueuedTest : public MigrateTest {
 protected:
  // A local-only change that the earlier product marked synchronised.
  static LegacyOpRow edit(std::string id, std::string page, std::int64_t seq, std::int64_t ts, std::string data) {
    LegacyOpRow r;
    r.id = std::move(id);
    r.entity_id = std::move(page);
    r.seq = seq;
    r.timestamp = ts;
    r.data = std::move(data);
    r.local_only = 1;
    r.synced = 1;
    return r;
  }
  // Gives the ids in the order they were read, so comparisons with it check the order too. A
  // failed read fails the test and yields an empty list.
  std::vector<std::string> ids(LegacyDb& db, std::string_view user = "u1") {
    auto ops = unqueued_edits::read_unqueued(db.conn(), user, "dev-0");
    EXPECT_TRUE(ops) << ops.error().message();
    std::vector<std::string> out;
    for (const auto& op : ops.value_or(std::vector<LegacyOp>{})) out.push_back(op.id);
    return out;
  }
};

TEST_F(UnqueuedTest, FnvOfAbcIsThePublishedValue) {
  // This hash becomes part of the draft ids, so another result would give every draft a new id on
  // the next run. The same digits appear in the id of page pa below.
  EXPECT_EQ(unqueued_edits::fnv1a("abc"), 0xe71fa2190541574bULL);
}

TEST_F(UnqueuedTest, OnlyTheLatestTrustedChangeAfterTheLastSyncIsTaken) {
  struct Case {
    const char* what;
    std::vector<LegacyOpRow> rows;
    std::vector<std::string> expected;
  };
  const std::string text = R"({"contentText":"c","plainText":"p"})";
  // A payload whose own updatedAt can be set apart from the row's timestamp, for the two cases at
  // the edge of the allowed distance.
  auto at = [&](std::int64_t updated) { return R"({"contentText":"c","updatedAt":)" + std::to_string(updated) + "}"; };
  // Same page and time as the edit it follows, but with a higher seq and not local-only. It must
  // suppress the older edit and not be taken itself.
  LegacyOpRow later_sent = edit("l2", "p1", 3, 2000, text);
  later_sent.local_only = 0;
  // The sync time is 1000 throughout, so rows at 2000 or 10000 count as later and a row at 1000
  // does not. For updatedAt, 15000 - 10000 = 5000 is still within bounds and 15001 is not.
  const Case cases[] = {
      {"the later change of a page wins", {edit("a", "p1", 1, 2000, text), edit("b", "p1", 2, 2000, text)},
       {"unqueued-b"}},
      {"a later change that is not local-only hides it", {edit("l1", "p1", 1, 2000, text), later_sent}, {}},
      {"at the sync time exactly: not taken", {edit("t", "p1", 1, 1000, text)}, {}},
      {"updatedAt 5000 ms away is kept", {edit("k", "p1", 1, 10000, at(15000))}, {"unqueued-k"}},
      {"updatedAt 5001 ms away is skipped", {edit("s", "p1", 1, 10000, at(15001))}, {}},
      {"deleted true skips, false keeps",
       {edit("d1", "p1", 1, 2000, R"({"deleted":true,"plainText":"x"})"),
        edit("d2", "p2", 1, 2000, R"({"deleted":false,"plainText":"x"})")},
       {"unqueued-d2"}},
      {"no text at all, or no object", {edit("n1", "p1", 1, 2000, R"({"contentText":5})"), edit("n2", "p2", 1, 2000, "[1]")},
       {}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, since rows left from the one before would compete for
    // the same pages.
    std::filesystem::remove_all(legacy());
    LegacyDb db(legacy() / "ostrel.sqlite");
    // The blanks around the user id are deliberate: the sync time must still be found for u1, or
    // the row at exactly 1000 would be taken.
    db.sync_state(" u1 ", 1000);
    for (const auto& r : c.rows) db.op(r);
    EXPECT_EQ(ids(db), c.expected) << c.what;
  }
}

TEST_F(UnqueuedTest, PayloadKeepsOnlyTheTextsAndTheDeviceFallsBack) {
  LegacyDb db(legacy() / "ostrel.sqlite");
  db.op(edit("x", "p1", 4, 2000, R"({"contentText":7,"plainText":"plain","other":1})"));
  auto ops = unqueued_edits::read_unqueued(db.conn(), "u1", "dev-0");
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  // contentText is dropped because 7 is no string, and other because it is no text field. The page
  // id is added from the row, and the keys come out in alphabetical order.
  EXPECT_EQ((*ops)[0].data, R"({"id":"p1","plainText":"plain"})");
  // The row was given no device, so the one passed by the caller is used.
  EXPECT_EQ((*ops)[0].device_id, "dev-0");
  EXPECT_EQ((*ops)[0].user_id, "u1");
  EXPECT_EQ((*ops)[0].operation, "UPDATE");
}

TEST_F(UnqueuedTest, DraftsBecomeUpdatesWithStableIds) {
  LegacyDb db(legacy() / "ostrel.sqlite");
  // A log row with seq 41, from which the drafts go on counting.
  db.op(edit("e", "p9", 41, 2000, R"({"plainText":"x"})"));
  db.page(" pa ", 3, "abc", "plain-a");
  db.page("pb", std::nullopt, "draft b", std::nullopt, "S3");
  db.page("pc", std::nullopt, "draft c", std::nullopt, "Database");
  // A draft of blanks alone is no edit and yields no operation.
  db.page("pd", 1, "   ");
  auto ops = unqueued_edits::read_unqueued(db.conn(), "u1", std::nullopt);
  ASSERT_TRUE(ops) << ops.error().message();
  // The logged edit comes first, then the drafts of pa and pc.
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].id, "unqueued-e");
  const auto& a = (*ops)[1];
  // Built from the trimmed page id and the hash of the draft's content, "abc". Running again over
  // the same draft therefore gives the same id, which lets an import recognise the repeat.
  EXPECT_EQ(a.id, "unqueued-draft-pa-e71fa2190541574b");
  EXPECT_EQ(a.entity_id, "pa");
  EXPECT_EQ(a.data, R"({"contentText":"abc","id":"pa","plainText":"plain-a"})");
  EXPECT_EQ(a.seq, 42);
  // The page's version 3 plus one. For an update the import takes one off again, so the base
  // becomes 3, the version the draft was written on.
  EXPECT_EQ(a.version, 4);
  const auto& c = (*ops)[2];
  // pa takes 42, pb uses up 43 although it is skipped, and pc gets 44.
  EXPECT_EQ(c.seq, 44) << "the skipped draft of another storage still counts its place";
  // A page without a version gives an operation without one; no number is made up.
  EXPECT_EQ(c.version, std::nullopt);
  EXPECT_EQ(c.device_id, std::nullopt);
  auto again = unqueued_edits::read_unqueued(db.conn(), "u1", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ops) << "the same data gives the same operations";
}

TEST_F(UnqueuedTest, MissingTablesGiveNothingAndBadValuesFail) {
  {
    LegacyDb db(legacy() / "a.sqlite");
    db.page("pa", 1, "draft");
    db.exec("DROP TABLE change_log");
    EXPECT_TRUE(ids(db).empty()) << "no log: no drafts either";
  }
  {
    LegacyDb db(legacy() / "b.sqlite");
    // Takes away the sync tables and two optional page columns. The reader must treat them as
    // absent, not as an error, and still find the draft.
    db.exec("DROP TABLE local_sync_state; DROP TABLE desktop_workspace_sync_state; ALTER TABLE pages DROP COLUMN draft_plain;"
            " ALTER TABLE pages DROP COLUMN storage_type");
    db.exec("INSERT INTO pages(id, version, draft_content) VALUES('pa', 1, 'draft')");
    EXPECT_EQ(ids(db).size(), 1u);
  }
  {
    LegacyDb db(legacy() / "c.sqlite");
    db.sync_state("u1", 500);
    // The quoted '9999' goes in as text. Were it counted, it would beat the 800 below and hide
    // every edit made before it.
    db.exec("INSERT INTO local_sync_state(user_id, lastPullOkAt, lastPushOkAt) VALUES('u1', '9999', 700)");
    db.exec("INSERT INTO desktop_workspace_sync_state VALUES('u1', 800)");
    auto since = unqueued_edits::last_sync_ms(db.conn(), "u1");
    ASSERT_TRUE(since);
    EXPECT_EQ(*since, 800) << "the largest integer of every known column; text does not count";
  }
  {
    LegacyDb db(legacy() / "d.sqlite");
    // A row that would qualify as an edit but has a null id. It fails the whole read and is not
    // quietly left out, unlike the missing tables above.
    db.exec("INSERT INTO change_log(id, entityType, entityId, operation, data, seq, timestamp, local_only, synced) "
            "VALUES(NULL, 'page', 'p1', 'update', '{\"plainText\":\"x\"}', 1, 5, 1, 1)");
    auto ops = unqueued_edits::read_unqueued(db.conn(), "u1", std::nullopt);
    ASSERT_FALSE(ops);
    EXPECT_EQ(ops.error().kind(), MigrateError::Kind::ReadLegacy);
  }
}

}  // namespace
