// The consistent copy of the earlier product's databases and the helpers under it.
#include "migrate/folders.h"
#include "migrate/migrate_fixture.h"

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace q7::migrate;
using q7::test::MigrateTest;

// The tests lay out small files with put and set_time, run one of the folder helpers and check
// both its answer and what is left on disk. The files hold plain words instead of databases, since
// these helpers go by names, times and changes, not by content. put makes the parent folders
// first, which opening a stream would not do, and replaces earlier content. Its stream closes
// within the statement, so the bytes are there for the next call.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Takes small offsets from a fixed moment, so equal offsets give exactly equal times, as the tie
// case needs. The file clock has an epoch of its own, hence the conversion from system time.
void set_time(const fs::path& p, int seconds_after_epoch_base) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{} +
                                                             std::chrono::seconds(1'700'000'000 + seconds_after_epoch_base)));
}

class FoldersTest : public MigrateTest {};

TEST_F(FoldersTest, DatabaseNamesComeNewestFirstAndEqualTimesKeepTheFixedOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> files;
    std::vector<std::string> expected;
  };
  // A database is as new as the later of itself and its log: server.sqlite at 1 with a log at 9
  // goes ahead of ostrel.sqlite at 2. The log by itself adds no name.
  const Case cases[] = {
      {"nothing there", {}, {}},
      {"a lone write-ahead log does not make its database present", {{"ostrel.sqlite-wal", 5}}, {}},
      {"equal times: fixed order",
       {{"ostrel.sqlite", 1}, {"local.sqlite", 1}, {"server.sqlite", 1}},
       {"server.sqlite", "local.sqlite", "ostrel.sqlite"}},
      {"newest first", {{"server.sqlite", 1}, {"ostrel.sqlite", 3}, {"local.sqlite", 2}},
       {"ostrel.sqlite", "local.sqlite", "server.sqlite"}},
      {"a later log makes its database newer",
       {{"server.sqlite", 1}, {"ostrel.sqlite", 2}, {"server.sqlite-wal", 9}},
       {"server.sqlite", "ostrel.sqlite"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(legacy());
    fs::create_directories(legacy());
    for (const auto& [name, time] : c.files) {
      put(legacy() / name, name);
      // Has to follow the write, which would set the time to now.
      set_time(legacy() / name, time);
    }
    EXPECT_EQ(legacy_db_names(legacy()), c.expected) << c.what;
  }
}

TEST_F(FoldersTest, CopyTakesDatabasesWithTheirCompanionsAndNothingElse) {
  put(legacy() / "ostrel.sqlite", "db");
  put(legacy() / "ostrel.sqlite-wal", "wal");
  put(legacy() / "ostrel.sqlite-shm", "shm");
  // Has no local.sqlite beside it, so it must stay behind although its name is a known one.
  put(legacy() / "local.sqlite-wal", "lonely");
  put(legacy() / "notes.txt", "no");
  // Left over from an earlier copy; the target folder has to be emptied first or this would show
  // up among the copied names.
  put(migration() / "db-copy" / "stale.sqlite", "old");
  ASSERT_TRUE(copy_consistent(legacy(), migration() / "db-copy"));
  std::set<std::string> copied;
  for (const auto& e : fs::directory_iterator(migration() / "db-copy")) copied.insert(e.path().filename().string());
  EXPECT_EQ(copied, (std::set<std::string>{"ostrel.sqlite", "ostrel.sqlite-wal", "ostrel.sqlite-shm"}));
}

TEST_F(FoldersTest, AWriteDuringTheCopyIsTheEarlierProductStillRunning) {
  struct Case {
    const char* what;
    const char* touched;  // written after the first file was copied
    bool running;
  };
  // The log in the second case did not exist when the copy began, so comparing only the files
  // already copied would miss it. A change of the shared-memory file alone does not count as a
  // write.
  const Case cases[] = {
      {"a database grows", "ostrel.sqlite", true},
      {"its log appears", "server.sqlite-wal", true},
      {"only the shared-memory file changes", "ostrel.sqlite-shm", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_ / "legacy");
    put(legacy() / "server.sqlite", "s");
    put(legacy() / "ostrel.sqlite", "o");
    put(legacy() / "ostrel.sqlite-shm", "m");
    bool once = false;
    auto r = copy_consistent(legacy(), migration() / "db-copy", [&](const fs::path&) {
      // The callback may come once per copied file; the flag keeps the write to the first call,
      // while the copy is still under way.
      if (once) return;
      once = true;
      // Longer than the one-byte original, so the size gives the write away even where file times
      // are too coarse to.
      put(legacy() / c.touched, "written meanwhile, longer");
    });
    if (c.running) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), MigrateError::Kind::LegacyRunning) << c.what;
      EXPECT_FALSE(fs::exists(migration() / "db-copy")) << c.what << ": no copy is left";
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST_F(FoldersTest, NoDatabaseIsNoLegacyData) {
  // A log alone counts as no database here too, and the result is an error of its own kind, not an
  // empty copy.
  put(legacy() / "ostrel.sqlite-wal", "w");
  auto r = copy_consistent(legacy(), migration() / "db-copy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MigrateError::Kind::NoLegacyData);
  EXPECT_EQ(r.error().message(), "старой Корвелы на этом компьютере нет");
}

TEST_F(FoldersTest, DurableCopyMakesItsFolderAndLeavesNothingBesideTheCopy) {
  put(tmp_ / "src.bin", "12345");
  const fs::path folder = tmp_ / "deep" / "er";
  auto n = copy_durable(tmp_ / "src.bin", folder / "dst.bin");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  // Shorter than the first content, so writing over the old file in place would leave "67345".
  put(tmp_ / "src.bin", "67");
  ASSERT_TRUE(copy_durable(tmp_ / "src.bin", folder / "dst.bin"));
  // The failed copy must also leave the earlier dst.bin whole, which the last check sees as "67".
  EXPECT_FALSE(copy_durable(tmp_ / "missing", folder / "dst.bin"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"dst.bin"}) << "no temporary file is left, after a failure either";
  std::ifstream copied(folder / "dst.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "67");
}

TEST_F(FoldersTest, InsideChecksResolveLinksAndServersCompareLoosely) {
  put(legacy() / "data" / "a.txt", "a");
  put(tmp_ / "outside.txt", "o");
  fs::create_symlink(tmp_ / "outside.txt", legacy() / "data" / "link.txt");
  EXPECT_TRUE(path_inside(legacy(), legacy() / "data" / "a.txt"));
  // Climbs out to a file that does exist, so it is refused for where it lies and not for being
  // absent.
  EXPECT_FALSE(path_inside(legacy(), legacy() / "data" / ".." / ".." / "outside.txt"));
  EXPECT_FALSE(path_inside(legacy(), legacy() / "data" / "link.txt"));
  EXPECT_FALSE(path_inside(legacy(), legacy() / "data" / "missing.txt"));
  EXPECT_FALSE(path_inside(tmp_ / "leg", tmp_ / "legacy" / "data" / "a.txt")) << "a prefix of a name is not a folder";

  // Letter case and trailing slashes are ignored, even two of them, but a path such as "/a" makes
  // another server.
  EXPECT_TRUE(same_server("https://Node.example//", "https://node.EXAMPLE"));
  EXPECT_FALSE(same_server("https://node.example/a", "https://node.example"));
}

TEST(MigrateErrorText, EachCaseHasItsRussianText) {
  // The count read comes first and the count accepted second; swapped, the message would still
  // look sensible.
  EXPECT_EQ(MigrateError::mismatch("очередь", 3, 2).message(), "не сошлось: очередь: прочитали 3, принято 2");
  EXPECT_EQ(MigrateError::read_legacy("x").message(), "не прочитали старую базу: x");
  EXPECT_EQ(MigrateError::write_local("y").message(), "не записали у себя: y");
  EXPECT_EQ(MigrateError::rejected("z").message(), "новая сторона не приняла данные: z");
  EXPECT_EQ(MigrateError::shutting_down().message(),
            "программа закрывается — перенос продолжится при следующем запуске");
}

}  // namespace
