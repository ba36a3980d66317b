// Main rows converted on several threads in small batches come out exactly as one thread converting
// each table whole gives them: entities, detail records, notes and workspaces, in the same order.
#include "migrate/local_db/constants.h"
#include "migrate/local_db/converters.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace q7::migrate::local_db {
namespace {

namespace fs = std::filesystem;

// Converts the same tables twice, once whole on the test's own thread and once through
// MainConverters in batches of seven rows, and compares the results. flatten pours either kind
// into a Flat, whose lists keep the order of arrival, so equality also demands that finish()
// returns the batches in the order they were added. Both ways read the same const context. Two
// smaller tests cover converters dropped before finish() and the choice of the thread count.
struct Flat {
  std::vector<std::tuple<int, std::string, std::string, std::string>> entities;
  std::vector<std::tuple<std::string, std::string, std::string>> details;
  std::vector<std::string> notes;
  std::vector<std::string> workspaces;
  friend bool operator==(const Flat&, const Flat&) = default;
};

// Appends to what is already there, so it must be called batch by batch in order. The notes are
// moved out, leaving the batch fit only to be dropped.
void flatten(ConvertedBatch& batch, Flat& out) {
  for (const OutputEntry& e : batch.output) out.entities.emplace_back(e.depth, e.type, e.id, e.json);
  for (const Record& d : batch.made.details) out.details.emplace_back(d.type, d.id, d.json);
  for (std::string& n : batch.made.notes) out.notes.push_back(std::move(n));
  for (const LocalWorkspace& w : batch.made.workspaces) out.workspaces.push_back(w.id + "/" + w.name);
}

class LocalDbConverters : public ::testing::Test {
 protected:
  LocalDbConverters() {
    // The process id keeps test processes running side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("q7-local-db-converters-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    db_.emplace(dir_ / "local.sqlite", false);
    db_->exec(test::kLegacyEntitySchema);
    // The entity total and the workspace count checked in the first test come from these numbers,
    // so they have to change together.
    test::fill_legacy_entity_db(*db_, {.workspaces = 3,
                                       .folders = 30,
                                       .pages = 40,
                                       .projects = 4,
                                       .sprints = 8,
                                       .tasks = 300,
                                       .statuses = 5,
                                       .task_types = 3,
                                       .priorities = 3,
                                       .tags = 10,
                                       .attachments = 0});
    // Pages whose content lies elsewhere each leave a note.
    db_->exec(
        "UPDATE pages SET storage_type = 'FILE', content_text = NULL, file_path = 'p/' || id "
        "WHERE rowid % 3 = 0");
  }
  ~LocalDbConverters() override {
    // Lets go of the database before its folder is deleted; a plain member would outlive this
    // destructor's body.
    db_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<test::LegacyDb> db_;
  // This map and the other lookups below stay empty: the test is about equal results from both
  // ways, not about resolved links.
  NodeMap nodes_;
  IdSet no_ids_;
  HierarchyData hierarchy_;
  StatusMap statuses_;
  LinkMap tags_;
  LinkMap performers_;
  ChildCounts children_;
  std::vector<DictionaryRecord> dictionary_;
  // Declared last, because members are initialised in order and this one takes the maps above.
  const MainContext context_{.maps = {.nodes = nodes_,
                                      .hierarchy = hierarchy_,
                                      .statuses = statuses_,
                                      .tags = tags_,
                                      .performers = performers_,
                                      .child_counts = children_,
                                      .dictionary = dictionary_},
                             .moved_folders = no_ids_,
                             .moved_tasks = no_ids_};
};

TEST_F(LocalDbConverters, ManyThreadsAndSmallBatchesGiveWhatOneThreadGives) {
  Flat whole;
  for (const auto& [type, table] : kMainTables) {
    auto cursor = TableCursor::open(db_->conn(), table);
    ASSERT_TRUE(cursor) << cursor.error().message();
    // Far more than any table here holds, so a single call gives the whole table; an empty table
    // gives no batch and is skipped below.
    auto all = cursor->next_rows(1'000'000);
    ASSERT_TRUE(all) << all.error().message();
    if (!*all) continue;
    ConvertedBatch batch;
    convert_main_rows(context_, type, *all, batch);
    flatten(batch, whole);
  }
  // Workspaces, folders, pages, projects, sprints and tasks make 385 entities. These checks keep
  // the comparison from passing on empty or partly filled lists.
  ASSERT_EQ(whole.entities.size(), 3u + 30 + 40 + 4 + 8 + 300);
  ASSERT_EQ(whole.workspaces.size(), 3u);
  ASSERT_FALSE(whole.notes.empty());
  ASSERT_GT(whole.details.size(), 300u);

  Flat batched;
  {
    MainConverters converters(context_, 4);
    for (const auto& [type, table] : kMainTables) {
      auto cursor = TableCursor::open(db_->conn(), table);
      ASSERT_TRUE(cursor) << cursor.error().message();
      while (true) {
        // Seven does not divide 300, so the tasks come as 42 full batches and one of six, which
        // tries the short last batch as well.
        auto batch = cursor->next_rows(7);
        ASSERT_TRUE(batch) << batch.error().message();
        if (!*batch) break;
        EXPECT_LE((*batch)->row_count(), 7u);
        converters.add(type, std::move(*batch));
      }
    }
    for (ConvertedBatch& batch : converters.finish()) flatten(batch, batched);
  }
  // Compares everything at once without printing it; the four checks after it show which list
  // differs.
  EXPECT_TRUE(batched == whole);
  EXPECT_EQ(batched.entities, whole.entities);
  EXPECT_EQ(batched.details, whole.details);
  EXPECT_EQ(batched.notes, whole.notes);
  EXPECT_EQ(batched.workspaces, whole.workspaces);
}

TEST_F(LocalDbConverters, ConvertersLeftUnfinishedStopCleanly) {
  // A read that fails half way drops its converters with batches still waiting.
  auto cursor = TableCursor::open(db_->conn(), "tasks");
  ASSERT_TRUE(cursor);
  MainConverters converters(context_, 2);
  // Ten batches of five take 50 of the 300 tasks, so each read is sure to give rows. finish() is
  // never called, so the destructor has to stop the threads and return by itself.
  for (int i = 0; i < 10; ++i) {
    auto batch = cursor->next_rows(5);
    ASSERT_TRUE(batch && *batch);
    converters.add("PROJECTTASK", std::move(*batch));
  }
}

TEST(LocalDbConverterCount, OnePerBatchUpToTheMachinesCores) {
  // No rows still give one converter, never zero.
  EXPECT_EQ(converter_count(0, 256), 1u);
  EXPECT_EQ(converter_count(10, 256), 1u);
  EXPECT_GE(converter_count(100'000, 256), 1u);
  // hardware_concurrency() may return 0 when the number is unknown, so the bound is raised to at
  // least one.
  EXPECT_LE(converter_count(100'000, 256), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(converter_count(100'000, 256), 8u);
  // 513 rows in batches of 256 make three batches, 256 + 256 + 1, and a fourth converter would
  // have nothing to do.
  EXPECT_LE(converter_count(513, 256), 3u);
}

}  // namespace
}  // namespace q7::migrate::local_db
