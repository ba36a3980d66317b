// The serverless database imported into the serverless account's store once: entities, details,
// files, roles, the earlier local user's id changed, the report; stops, retries and the workspace
// list before and after.
#include "migrate/driver.h"
#include "migrate/local_db/constants.h"
#include "migrate/local_import.h"
#include "migrate_fixture.h"
#include "support/legacy_entity_fixture.h"
#include "sync/disk/disk.h"
#include "sync/store_access.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <span>
#include <system_error>
#include <latch>
#include <thread>

namespace q7::migrate::local_import {
namespace {

namespace fs = std::filesystem;
using Json = kernel::json::Json;

// Drives migrate_local from an SQLite source into a store opened through Disk, then examines the
// store, the report and the folders. Tests fill legacy(), usually with make_legacy, open a store,
// import for new-user and read back what was written. The report in local-done.json marks the
// import as finished, so tests read, remove or replace it to steer the next run. SHUTDOWN is
// shared by the whole process, so the fixture clears it before and after each test.
class LocalImportTest : public test::MigrateTest {
 protected:
  LocalImportTest() { SHUTDOWN = false; }
  ~LocalImportTest() override { SHUTDOWN = false; }

  // A serverless database: the local user, two workspaces (one deleted), pages, attachments.
  void make_legacy(std::string_view extra_sql = "") {
    test::LegacyFolder folder(legacy());
    test::LegacyDb db(legacy() / "local.sqlite", false);
    db.exec(test::kLegacyEntitySchema);
    db.exec("INSERT INTO users(id, email, active_workspace_id) VALUES('old', '" +
            std::string(local_db::kLegacyPlaceholderLogin) + "', 'w2');"
            "INSERT INTO workspaces(id, name, created_by) VALUES('w1', 'Один', 'old'), ('w2', 'Два', 'other');"
            "INSERT INTO workspaces(id, name, is_deleted) VALUES('w3', 'Удалён', 1);"
            "INSERT INTO pages(id, title, parentId, version) VALUES('p1', 'Страница', 'w1', 7), ('p2', 'Вторая', 'w1', 3.0);"
            "INSERT INTO attachments(id, parentId, fileName, storageType, version) VALUES"
            "  ('a-here', 'p1', 'docs/here.bin', 'LOCAL', 4), ('a-later', 'p1', 'later.bin', 'LOCAL', NULL);");
    // Runs after the base rows, so a test can also delete some of them.
    db.exec(extra_sql);
    // The attachment row says docs/here.bin while the file lies in the data folder, so it has to
    // be found by its name. later.bin is not written, which makes a-later the missing file.
    folder.data_file("here.bin", "содержимое");
  }
  ::q7::sync::disk::Disk open_disk() {
    auto disk = ::q7::sync::disk::Disk::open(tmp_ / "store");
    EXPECT_TRUE(disk) << disk.error().message();
    return std::move(*disk);
  }
};

// Counts, per committed transaction of a store's main connection, the rows of "details" it wrote
// (transactions that wrote none are left out), and runs `after_commit` after each counted one.
class DetailCommits {
 public:
  explicit DetailCommits(::q7::sync::store::Store& store) : store_(store) {
    // The hooks belong to the store's main connection, so its lock is held while they are set.
    // SQLite keeps one hook of each sort per connection, so two counters on one store would
    // displace each other.
    auto lock = ::q7::sync::test::main_conn(store_);
    sqlite3* db = lock.conn().raw();
    sqlite3_update_hook(db, &DetailCommits::on_update, this);
    sqlite3_commit_hook(db, &DetailCommits::on_commit, this);
    sqlite3_rollback_hook(db, &DetailCommits::on_rollback, this);
  }
  ~DetailCommits() {
    // The hooks carry a pointer to this object and must be gone before it is. The store has to
    // outlive the counter, which a test gets by declaring the counter after the disk.
    auto lock = ::q7::sync::test::main_conn(store_);
    sqlite3* db = lock.conn().raw();
    sqlite3_update_hook(db, nullptr, nullptr);
    sqlite3_commit_hook(db, nullptr, nullptr);
    sqlite3_rollback_hook(db, nullptr, nullptr);
  }
  // A copy's destructor would take away the hooks that still serve the first object.
  DetailCommits(const DetailCommits&) = delete;
  DetailCommits& operator=(const DetailCommits&) = delete;

  // One entry per counted transaction, in commit order; tests clear it between runs.
  std::vector<std::size_t> rows;
  std::function<void()> after_commit;

 private:
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64) {
    // SQLite calls this once for each row inserted, updated or deleted, so rows written over again
    // in a second run count as well. They stay pending until the transaction ends.
    if (std::string_view(table) == "details") ++static_cast<DetailCommits*>(self)->pending_;
  }
  // SQLite calls this just before the commit completes. Returning 0 lets it go through; another
  // value would turn it into a rollback. after_commit runs inside this call, so it must not use
  // the connection.
  static int on_commit(void* self) {
    auto& me = *static_cast<DetailCommits*>(self);
    if (me.pending_ != 0) {
      me.rows.push_back(me.pending_);
      if (me.after_commit) me.after_commit();
    }
    me.pending_ = 0;
    return 0;
  }
  // Rows of a transaction that was undone must not be added to the next one's count.
  static void on_rollback(void* self) { static_cast<DetailCommits*>(self)->pending_ = 0; }

  ::q7::sync::store::Store& store_;
  // Rows of the transaction still open; back to 0 on commit and on rollback.
  std::size_t pending_ = 0;
};

// What an import leaves in a store, without the times of writing.
std::vector<std::string> store_rows(::q7::sync::store::Store& store) {
  // The lock is held over all the queries, so the lines describe one state of the store.
  auto lock = ::q7::sync::test::main_conn(store);
  std::vector<std::string> out;
  // In SQL, joining text with NULL gives NULL, so ifnull keeps one empty column from wiping out
  // the whole line. The fixed order lets two stores filled in different ways be compared line by
  // line.
  for (std::string_view sql :
       {"SELECT entity_type || '|' || id || '|' || ifnull(workspace_id, '') || '|' || ifnull(parent_id, '') || '|' || "
        "ifnull(version, '') || '|' || data || '|' || deleted FROM entities ORDER BY entity_type, id",
        "SELECT entity_type || '|' || id || '|' || json FROM details ORDER BY entity_type, id",
        "SELECT workspace_id || '|' || role FROM perms ORDER BY workspace_id",
        "SELECT attachment_id || '|' || ifnull(version_key, '') || '|' || blob || '|' || local FROM contents "
        "ORDER BY attachment_id"}) {
    auto rows = lock.conn().query_all(sql, [](const ::q7::kernel::db::Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows) << sql;
    if (rows) out.insert(out.end(), rows->begin(), rows->end());
  }
  return out;
}

TEST_F(LocalImportTest, ImportsOnceWithTheUserRemappedAndReportsIt) {
  make_legacy();
  auto disk = open_disk();
  EXPECT_TRUE(local_needed(legacy(), migration()));
  auto report = migrate_local(legacy(), migration(), disk, "new-user");
  // The result says whether the run failed; the optional inside says whether an import took place.
  // A run with nothing to do is a success without a report.
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(*report);
  // The active workspace w2 leads, and the deleted w3 is listed too.
  EXPECT_EQ((*report)->workspaces, (std::vector<LocalWorkspaceRef>{{"w2", "Два"}, {"w1", "Один"}, {"w3", "Удалён"}}));
  // Three workspaces, two pages and two attachments make 7. The attachment whose file is missing
  // still counts as an entity.
  EXPECT_EQ((*report)->entities, 7u);
  EXPECT_EQ((*report)->files, 1u);
  EXPECT_EQ((*report)->old_user_id, "old");
  ASSERT_EQ((*report)->missing.size(), 1u);
  EXPECT_EQ((*report)->missing[0].attachment_id, "a-later");
  EXPECT_EQ((*report)->missing[0].path, (legacy() / "data" / "later.bin").string());
  // What is read back from the migration folder equals what the call returned.
  EXPECT_EQ(local_report(migration()), *report);
  EXPECT_FALSE(fs::exists(migration() / "local"));
  EXPECT_FALSE(local_needed(legacy(), migration()));

  auto& store = *disk.store();
  auto w1 = store.entities().entity("WORKSPACE", "w1");
  ASSERT_TRUE(w1 && *w1);
  // w1 was created by the local user "old" and gets the new id; w2 was created by someone else and
  // keeps its creator.
  EXPECT_EQ((*w1)->data["createdBy"], "new-user");
  EXPECT_EQ((*w1)->workspace_id, "w1");
  EXPECT_EQ((*store.entities().entity("WORKSPACE", "w2"))->data["createdBy"], "other");
  EXPECT_TRUE((*store.entities().entity("WORKSPACE", "w3"))->deleted);
  EXPECT_EQ((*store.entities().entity("PAGE", "p1"))->version, 7);
  EXPECT_EQ((*store.entities().entity("PAGE", "p2"))->version, 3);  // a stored Real is read as an integer
  EXPECT_EQ((*store.entities().entity("PAGE", "p1"))->workspace_id, "w1");
  EXPECT_EQ(store.entities().role("w2").value(), "mO");
  auto content = store.caches().content("a-here");
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(store.caches().content("a-later").value(), std::nullopt);
  // A stored record whose value is null, which is not the same as no record at all.
  EXPECT_EQ(store.caches().detail("PAGE_MEETING", "p1").value(), Json(nullptr));
  ASSERT_TRUE(store.caches().detail("PAGE", "p1").value());

  // A second start, even after the earlier database changed, does nothing.
  test::LegacyDb(legacy() / "local.sqlite", false).exec("INSERT INTO pages(id, title) VALUES('p9', 'Новая')");
  auto again = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(store.entities().entity("PAGE", "p9").value(), std::nullopt);
}

// A report that is there but cannot be looked at (here: a link to itself in its place) is not an
// import to do again: a second import would write the earlier product's data over what changed since.
TEST_F(LocalImportTest, AReportThatCannotBeLookedAtIsNoImportToDoAgain) {
  make_legacy();
  auto disk = open_disk();
  ASSERT_TRUE(migrate_local(legacy(), migration(), disk, "new-user"));
  // The name is changed in the store only, so a second import would show itself by bringing the
  // earlier name back.
  ASSERT_TRUE(::q7::sync::test::main_conn(*disk.store())
                  .conn()
                  .exec("UPDATE entities SET data=json_set(data, '$.name', 'changed since') WHERE id='w1'"));
  const fs::path done = migration() / "local-done.json";
  fs::rename(done, migration() / "aside.json");
  // The relative target is looked up in the link's own folder and so leads to the link itself.
  // Following it ends in an error and not in "not found", and that error must not be taken for a
  // missing report.
  fs::create_symlink("local-done.json", done);

  EXPECT_FALSE(local_needed(legacy(), migration()));
  auto again = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ((*disk.store()->entities().entity("WORKSPACE", "w1"))->data["name"], "changed since");
}

TEST_F(LocalImportTest, RemapTouchesOnlyTheSixKeys) {
  // Covers the limits of the change: strings directly in performerIds are replaced, but an object
  // inside that list is left alone; createdBy holding an object is left as it is; "older" only
  // begins with the old id; other keys keep the value "old".
  Json value = Json::parse(R"({"ownerId":"old","performerIds":["old","x",5,{"ownerId":"old"}],
    "nested":[{"authorId":"old","title":"old"}],"createdBy":{"id":"old"},"updatedBy":"older","other":"old"})");
  remap_user_ids(value, "old", "new");
  EXPECT_EQ(value, Json::parse(R"({"ownerId":"new","performerIds":["new","x",5,{"ownerId":"old"}],
    "nested":[{"authorId":"new","title":"old"}],"createdBy":{"id":"old"},"updatedBy":"older","other":"old"})"));

  // The change made on the serialized text gives, byte for byte, the text of the changed tree.
  const struct {
    std::string_view json;
    std::string_view old_id;
    std::string_view new_id;
  } cases[] = {
      {R"({"ownerId":"old","performerIds":["old","x",5,{"ownerId":"old"}],"nested":[{"authorId":"old",
        "title":"old"}],"createdBy":{"id":"old"},"updatedBy":"older","other":"old"})", "old", "new"},
      {R"([{"performerId":"o\"ld"},{"performerId":"o\\\"ld","text":"a \"quoted\" \\ ownerId"}])", "o\"ld", "n\"ew"},
      {R"({"createdBy":"Пользователь","tags":[],"x":{},"y":[[{"updatedBy":"Пользователь"}]],"z":null})",
       "Пользователь", "new-user"},
      {R"({"performerIds":[],"ownerId":null,"authorId":1.5,"performerId":true,"updatedBy":"old"})", "old", ""},
      {R"({"title":"no id here"})", "old", "new"},
      {R"("old")", "old", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json tree = Json::parse(c.json);
    // The text is taken before the tree is changed, so both ways start from the same content.
    std::string text = kernel::json::dump(tree);
    remap_user_ids(tree, c.old_id, c.new_id);
    UserIdRemap(c.old_id, c.new_id).apply(text);
    EXPECT_EQ(text, kernel::json::dump(tree));
  }
}

TEST_F(LocalImportTest, TheOldIdFromTheLocalUserFile) {
  // Only the first line of the file counts, trimmed. A blank first line gives no id even if more
  // text follows, and an id equal to the new user's is no old id, as there is nothing to change.
  const struct {
    std::string file;
    std::optional<std::string> old;
  } cases[] = {{"  file-user \r\nmore", "file-user"}, {"\nlater-line", std::nullopt}, {"new-user\n", "new-user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case needs a store and a migration folder without a report, or the import would be
    // passed over. The database and the disk of the case before were closed at the end of its
    // pass.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    test::LegacyDb db(legacy() / "local.sqlite", false);
    db.exec(test::kLegacyEntitySchema);
    // There is no row in users, so the old id can come from the file alone.
    db.exec("INSERT INTO workspaces(id, name, created_by) VALUES('w1', 'Один', 'file-user')");
    std::ofstream(legacy() / ".local_user_id", std::ios::binary) << c.file;
    auto disk = open_disk();
    auto report = migrate_local(legacy(), migration(), disk, "new-user");
    ASSERT_TRUE(report && *report) << (report ? "none" : report.error().message());
    EXPECT_EQ((*report)->old_user_id, c.old);
    const Json created = (*disk.store()->entities().entity("WORKSPACE", "w1"))->data["createdBy"];
    // The creator changes only where the file gave the id file-user; in the other two cases it
    // stays as stored.
    EXPECT_EQ(created, c.old == "file-user" ? "new-user" : "file-user");
  }
}

TEST_F(LocalImportTest, FilesAreTakenOnlyInsideTheLegacyFolderAndNotThroughLinks) {
  test::LegacyFolder folder(legacy());
  const fs::path inside = folder.data_file("a.bin", "a");
  fs::create_directories(tmp_ / "outside");
  std::ofstream(tmp_ / "outside" / "b.bin") << "b";
  fs::create_symlink(tmp_ / "outside" / "b.bin", legacy() / "data" / "link.bin");
  EXPECT_EQ(find_legacy_file(legacy(), inside), inside);
  // Nothing exists at this path, so the file of the same name in the data folder is taken.
  EXPECT_EQ(find_legacy_file(legacy(), legacy() / "elsewhere" / "a.bin"), legacy() / "data" / "a.bin");
  // The file exists and can be read, but lies outside the folder.
  EXPECT_EQ(find_legacy_file(legacy(), tmp_ / "outside" / "b.bin"), std::nullopt);
  // The link's own path is inside the folder, so looking at the path alone would let the outside
  // file in.
  EXPECT_EQ(find_legacy_file(legacy(), legacy() / "data" / "link.bin"), std::nullopt);
  // A folder is not a file to copy.
  EXPECT_EQ(find_legacy_file(legacy(), legacy() / "data"), std::nullopt);
}

TEST_F(LocalImportTest, DetailsGoInBatchesAndAStopBetweenThemWritesNoReportAndTheNextRunEndsTheSame) {
  // 4500 sprints, each with its detail record, and no pages (so no meeting records).
  std::string sql = "DELETE FROM pages; INSERT INTO sprints(id, name, parentId) VALUES";
  // All rows go into one INSERT, with a comma before each but the first.
  for (int i = 0; i < 4500; ++i) sql += (i ? ",('s" : "('s") + std::to_string(i) + "','Спринт','w1')";
  make_legacy(sql);

  // The same import in one go, into a store of its own, is what the stopped one must end as.
  auto whole = ::q7::sync::disk::Disk::open(tmp_ / "whole-store");
  ASSERT_TRUE(whole);
  ASSERT_TRUE(migrate_local(legacy(), tmp_ / "whole-migration", *whole, "new-user"));

  auto disk = open_disk();
  // Declared after the disk, so the hooks are taken off before the store closes.
  DetailCommits commits(*disk.store());
  commits.after_commit = [&] { SHUTDOWN = true; };  // the stop comes right after the first batch
  auto stopped = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), MigrateError::Kind::ShuttingDown);
  // The stop is seen between batches: the first 2000 rows stay committed and the second batch is
  // not written.
  EXPECT_EQ(commits.rows, (std::vector<std::size_t>{2000}));
  EXPECT_FALSE(local_report(migration()));
  // Without the report the next run takes up the import again, which it must, since 2500 details
  // are still to come.
  EXPECT_FALSE(fs::exists(migration() / "local-done.json"));
  EXPECT_TRUE(disk.store()->entities().entity("SPRINT", "s4499").value()) << "the entities stay written";

  SHUTDOWN = false;
  // The flag was cleared above, and the callback would set it again at the first batch of this
  // run.
  commits.after_commit = nullptr;
  commits.rows.clear();
  auto done = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->details, 4500u);
  // The second run starts over instead of going on after row 2000: 2000 + 2000 + 500 = 4500.
  // Writing the first batch again must leave the same rows, as the comparison with the undisturbed
  // store shows.
  EXPECT_EQ(commits.rows, (std::vector<std::size_t>{2000, 2000, 500})) << "three transactions of the details";
  EXPECT_EQ(store_rows(*disk.store()), store_rows(*whole->store()));
}

TEST_F(LocalImportTest, PageMeetingRecordsAreAddedOnlyWhereNoneIs) {
  make_legacy();
  auto disk = open_disk();
  auto& store = *disk.store();
  // This record is in the store before the import starts; p2 has none and so gets null.
  ASSERT_TRUE(store.caches().put_detail("PAGE_MEETING", "p1", std::nullopt, Json{{"room", "kept"}}));
  ASSERT_TRUE(migrate_local(legacy(), migration(), disk, "new-user"));
  EXPECT_EQ(store.caches().detail("PAGE_MEETING", "p1").value(), (Json{{"room", "kept"}}));
  EXPECT_EQ(store.caches().detail("PAGE_MEETING", "p2").value(), Json(nullptr));
  EXPECT_EQ(store.caches().detail("PAGE_MEETING", "w1").value(), std::nullopt) << "pages only";
  EXPECT_EQ(store.caches().detail("PAGE_MEETING", "a-here").value(), std::nullopt);

  // With the report gone the import runs again, and still leaves a meeting record written since alone.
  ASSERT_TRUE(store.caches().put_detail("PAGE_MEETING", "p2", std::nullopt, Json{{"room", "later"}}));
  // Removing the report is what makes the import run once more.
  fs::remove(migration() / "local-done.json");
  auto again = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(store.caches().detail("PAGE_MEETING", "p1").value(), (Json{{"room", "kept"}}));
  EXPECT_EQ(store.caches().detail("PAGE_MEETING", "p2").value(), (Json{{"room", "later"}}));
}

TEST_F(LocalImportTest, TwoImportsAtOnceMakeOne) {
  make_legacy();
  auto disk = open_disk();
  // Counts three arrivals: both threads and the test itself.
  std::latch start(3);
  // Both elements exist before the threads start and the vector is not resized, so each thread's
  // reference stays valid and each writes to an element of its own.
  std::vector<Result<std::optional<LocalReport>>> results(2, std::optional<LocalReport>());
  std::vector<std::thread> threads;
  {
    // Both wait for the lock the test holds; neither can have imported before it is let go.
    std::unique_lock held(IMPORT_LOCK);
    for (auto& r : results) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        r = migrate_local(legacy(), migration(), disk, "new-user");
      });
    }
    // Passes once both threads have started. The test still holds the lock then, so no report can
    // be there yet.
    start.arrive_and_wait();
    EXPECT_FALSE(fs::exists(migration() / "local-done.json"));
  }
  // The block above has let the lock go; joining while holding it would wait forever.
  for (auto& t : threads) t.join();
  std::size_t imported = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    // Both calls succeed, but only the one that did the import carries a report.
    imported += r->has_value() ? 1 : 0;
  }
  EXPECT_EQ(imported, 1u) << "the second finds the first one's report and does nothing";
  EXPECT_TRUE(local_report(migration()));
  EXPECT_FALSE(fs::exists(migration() / "local"));
}

TEST_F(LocalImportTest, MissingFilesAreRetriedLater) {
  make_legacy();
  auto disk = open_disk();
  ASSERT_TRUE(migrate_local(legacy(), migration(), disk, "new-user"));
  const auto before = local_report(migration());
  // later.bin is still not there: nothing is taken, that is no error, and the report stays as it
  // was.
  EXPECT_EQ(retry_missing_files(legacy(), migration(), disk).value(), 0u);
  EXPECT_EQ(local_report(migration()), before);

  test::LegacyFolder(legacy()).data_file("later.bin", "позже");
  // The file now exists, so its content is stored and the report rewritten: the entry leaves the
  // missing list and files goes from 1 to 2.
  EXPECT_EQ(retry_missing_files(legacy(), migration(), disk).value(), 1u);
  const auto after = local_report(migration());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->missing.empty());
  EXPECT_EQ(after->files, 2u);
  EXPECT_TRUE(disk.store()->caches().content("a-later").value());
}

TEST_F(LocalImportTest, CopiedFilesAreMadeDurableBeforeAnyRowNamesThem) {
  make_legacy();
  // The flush of the copied files sees the store as it is at that moment, and may be made to fail.
  bool fail_flush = true;
  // One entry per flush: no value if the look-up failed, false if page p1 was not in the store
  // yet, true if it was.
  std::vector<std::optional<bool>> page_at_flush;
  // The callback is made before the disk exists, so it captures this pointer by reference. It has
  // to be set before the import, since the callback follows it.
  std::shared_ptr<::q7::sync::store::Store> seen;
  ::q7::sync::blobs::BlobOptions options;
  options.flush_batch = [&](std::span<const fs::path> files) -> ::q7::sync::blobs::Result<void> {
    // One file, here.bin; the missing later.bin is not copied and so not flushed.
    EXPECT_EQ(files.size(), 1u);
    auto page = seen->entities().entity("PAGE", "p1");
    page_at_flush.push_back(page ? std::optional<bool>(page->has_value()) : std::nullopt);
    if (fail_flush) return std::unexpected(::q7::sync::Error::from_io(std::make_error_code(std::errc::io_error)));
    return {};
  };
  auto disk = ::q7::sync::disk::Disk::open(tmp_ / "store", options);
  ASSERT_TRUE(disk) << disk.error().message();
  seen = disk->store();

  auto failed = migrate_local(legacy(), migration(), *disk, "new-user");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), MigrateError::Kind::Rejected);
  EXPECT_FALSE(failed.error().message().empty());
  // The failed flush ends the import before its first row, so no entity, detail, role or content
  // is left behind.
  EXPECT_EQ(store_rows(*disk->store()), std::vector<std::string>{}) << "no row without durable files";
  EXPECT_FALSE(local_report(migration()));
  EXPECT_TRUE(local_needed(legacy(), migration()));
  EXPECT_TRUE(fs::exists(legacy() / "data" / "here.bin")) << "the earlier product's file stays";

  fail_flush = false;
  auto done = migrate_local(legacy(), migration(), *disk, "new-user");
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().message());
  // One entry from the failed run and one from the run that succeeded. In both, the page was not
  // yet written when the files were flushed.
  EXPECT_EQ(page_at_flush, (std::vector<std::optional<bool>>{false, false})) << "the flush comes before the rows";
  auto content = disk->store()->caches().content("a-here");
  ASSERT_TRUE(content && *content);
  ASSERT_TRUE((*content)->blob);
  // The content row names a blob that the blob store really has.
  EXPECT_TRUE(disk->blobs().has(*(*content)->blob));
}

TEST_F(LocalImportTest, WorkspacesBeforeAndAfterTheImport) {
  make_legacy();
  auto before = legacy_workspaces(legacy(), migration());
  ASSERT_TRUE(before) << before.error().message();
  // Before the import the list comes in the same order, active workspace first, but leaves out the
  // deleted w3.
  EXPECT_EQ(*before, (std::vector<LocalWorkspaceRef>{{"w2", "Два"}, {"w1", "Один"}}));
  // Listing the workspaces leaves no working folder behind.
  EXPECT_FALSE(fs::exists(migration() / "local"));
  auto disk = open_disk();
  ASSERT_TRUE(migrate_local(legacy(), migration(), disk, "new-user"));
  // After the import w3 is in the list as well, as it is in the report.
  EXPECT_EQ(legacy_workspaces(legacy(), migration()).value().size(), 3u);
  // With neither an earlier database nor a report the answer is an empty list and not an error.
  EXPECT_EQ(legacy_workspaces(tmp_ / "nowhere", tmp_ / "no-migration").value(), std::vector<LocalWorkspaceRef>{});
}

}  // namespace
}  // namespace q7::migrate::local_import
