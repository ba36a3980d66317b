// The serverless database imported into the serverless account's store once: entities, details,
// files, roles, the earlier local user's id changed, the report; stops, retries and the workspace
// list before and after.
#include "migrate/driver.h"
#include "migrate/local_db/constants.h"
#include "migrate/local_import.h"
#include "migrate_fixture.h"
#include "support/legacy_entity_fixture.h"
#include "sync/disk/disk.h"

#include <gtest/gtest.h>

#include <fstream>

namespace q7::migrate::local_import {
namespace {

namespace fs = std::filesystem;
using Json = kernel::json::Json;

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
    db.exec(extra_sql);
    folder.data_file("here.bin", "содержимое");
  }
  ::q7::sync::disk::Disk open_disk() {
    auto disk = ::q7::sync::disk::Disk::open(tmp_ / "store");
    EXPECT_TRUE(disk) << disk.error().message();
    return std::move(*disk);
  }
};

TEST_F(LocalImportTest, ImportsOnceWithTheUserRemappedAndReportsIt) {
  make_legacy();
  auto disk = open_disk();
  EXPECT_TRUE(local_needed(legacy(), migration()));
  auto report = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(*report);
  EXPECT_EQ((*report)->workspaces, (std::vector<LocalWorkspaceRef>{{"w2", "Два"}, {"w1", "Один"}, {"w3", "Удалён"}}));
  EXPECT_EQ((*report)->entities, 7u);
  EXPECT_EQ((*report)->files, 1u);
  EXPECT_EQ((*report)->old_user_id, "old");
  ASSERT_EQ((*report)->missing.size(), 1u);
  EXPECT_EQ((*report)->missing[0].attachment_id, "a-later");
  EXPECT_EQ((*report)->missing[0].path, (legacy() / "data" / "later.bin").string());
  EXPECT_EQ(local_report(migration()), *report);
  EXPECT_FALSE(fs::exists(migration() / "local"));
  EXPECT_FALSE(local_needed(legacy(), migration()));

  auto& store = *disk.store();
  auto w1 = store.entity("WORKSPACE", "w1");
  ASSERT_TRUE(w1 && *w1);
  EXPECT_EQ((*w1)->data["createdBy"], "new-user");
  EXPECT_EQ((*w1)->workspace_id, "w1");
  EXPECT_EQ((*store.entity("WORKSPACE", "w2"))->data["createdBy"], "other");
  EXPECT_TRUE((*store.entity("WORKSPACE", "w3"))->deleted);
  EXPECT_EQ((*store.entity("PAGE", "p1"))->version, 7);
  EXPECT_EQ((*store.entity("PAGE", "p2"))->version, 3);  // a stored Real is read as an integer
  EXPECT_EQ((*store.entity("PAGE", "p1"))->workspace_id, "w1");
  EXPECT_EQ(store.role("w2").value(), "mO");
  auto content = store.content("a-here");
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(store.content("a-later").value(), std::nullopt);
  EXPECT_EQ(store.detail("PAGE_MEETING", "p1").value(), Json(nullptr));
  ASSERT_TRUE(store.detail("PAGE", "p1").value());

  // A second start, even after the earlier database changed, does nothing.
  test::LegacyDb(legacy() / "local.sqlite", false).exec("INSERT INTO pages(id, title) VALUES('p9', 'Новая')");
  auto again = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(store.entity("PAGE", "p9").value(), std::nullopt);
}

TEST_F(LocalImportTest, RemapTouchesOnlyTheSixKeys) {
  Json value = Json::parse(R"({"ownerId":"old","performerIds":["old","x",5,{"ownerId":"old"}],
    "nested":[{"authorId":"old","title":"old"}],"createdBy":{"id":"old"},"updatedBy":"older","other":"old"})");
  remap_user_ids(value, "old", "new");
  EXPECT_EQ(value, Json::parse(R"({"ownerId":"new","performerIds":["new","x",5,{"ownerId":"old"}],
    "nested":[{"authorId":"new","title":"old"}],"createdBy":{"id":"old"},"updatedBy":"older","other":"old"})"));
}

TEST_F(LocalImportTest, TheOldIdFromTheLocalUserFile) {
  const struct {
    std::string file;
    std::optional<std::string> old;
  } cases[] = {{"  file-user \r\nmore", "file-user"}, {"\nlater-line", std::nullopt}, {"new-user\n", "new-user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    test::LegacyDb db(legacy() / "local.sqlite", false);
    db.exec(test::kLegacyEntitySchema);
    db.exec("INSERT INTO workspaces(id, name, created_by) VALUES('w1', 'Один', 'file-user')");
    std::ofstream(legacy() / ".local_user_id", std::ios::binary) << c.file;
    auto disk = open_disk();
    auto report = migrate_local(legacy(), migration(), disk, "new-user");
    ASSERT_TRUE(report && *report) << (report ? "none" : report.error().message());
    EXPECT_EQ((*report)->old_user_id, c.old);
    const Json created = (*disk.store()->entity("WORKSPACE", "w1"))->data["createdBy"];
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
  EXPECT_EQ(find_legacy_file(legacy(), legacy() / "elsewhere" / "a.bin"), legacy() / "data" / "a.bin");
  EXPECT_EQ(find_legacy_file(legacy(), tmp_ / "outside" / "b.bin"), std::nullopt);
  EXPECT_EQ(find_legacy_file(legacy(), legacy() / "data" / "link.bin"), std::nullopt);
  EXPECT_EQ(find_legacy_file(legacy(), legacy() / "data"), std::nullopt);
}

TEST_F(LocalImportTest, AStopBetweenBatchesWritesNoReportAndTheNextRunEndsTheSame) {
  std::string sql = "INSERT INTO folders(id, name, parentId) VALUES";
  for (int i = 0; i < 4500; ++i) sql += (i ? ",('f" : "('f") + std::to_string(i) + "','Папка','w1')";
  sql += ";INSERT INTO sprints(id, name, parentId) SELECT 's' || id, 'Спринт', 'w1' FROM folders;";
  make_legacy(sql);
  auto disk = open_disk();
  SHUTDOWN = true;
  auto stopped = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), MigrateError::Kind::ShuttingDown);
  EXPECT_FALSE(local_report(migration()));
  SHUTDOWN = false;
  auto done = migrate_local(legacy(), migration(), disk, "new-user");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->details, 4500u + 2u);  // the sprints' and the two pages' records
  EXPECT_TRUE(disk.store()->detail("SPRINT", "sf4499").value());
}

TEST_F(LocalImportTest, MissingFilesAreRetriedLater) {
  make_legacy();
  auto disk = open_disk();
  ASSERT_TRUE(migrate_local(legacy(), migration(), disk, "new-user"));
  const auto before = local_report(migration());
  EXPECT_EQ(retry_missing_files(legacy(), migration(), disk).value(), 0u);
  EXPECT_EQ(local_report(migration()), before);

  test::LegacyFolder(legacy()).data_file("later.bin", "позже");
  EXPECT_EQ(retry_missing_files(legacy(), migration(), disk).value(), 1u);
  const auto after = local_report(migration());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->missing.empty());
  EXPECT_EQ(after->files, 2u);
  EXPECT_TRUE(disk.store()->content("a-later").value());
}

TEST_F(LocalImportTest, WorkspacesBeforeAndAfterTheImport) {
  make_legacy();
  auto before = legacy_workspaces(legacy(), migration());
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(*before, (std::vector<LocalWorkspaceRef>{{"w2", "Два"}, {"w1", "Один"}}));
  EXPECT_FALSE(fs::exists(migration() / "local"));
  auto disk = open_disk();
  ASSERT_TRUE(migrate_local(legacy(), migration(), disk, "new-user"));
  EXPECT_EQ(legacy_workspaces(legacy(), migration()).value().size(), 3u);
  EXPECT_EQ(legacy_workspaces(tmp_ / "nowhere", tmp_ / "no-migration").value(), std::vector<LocalWorkspaceRef>{});
}

}  // namespace
}  // namespace q7::migrate::local_import
