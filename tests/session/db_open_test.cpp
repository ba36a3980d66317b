// Opening desktop.db: new and existing files, damaged files moved aside and salvaged, and the
// read-only fallback.
#include "kernel/db.h"
#include "kernel/time.h"
#include "session/db.h"
#include "session_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace q7::session::db {
namespace {

using kernel::db::Connection;
using kernel::db::OpenOptions;
using test::TempDir;
namespace fs = std::filesystem;

// A plain connection of the test's own, to build files and look into them.
Connection raw(const fs::path& p) {
  auto c = Connection::open(p.string(), OpenOptions{.standard_pragmas = false});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return std::move(*c);
}

// A failed query yields -1, which matches no version the tests expect, so a broken file shows up
// as a mismatch.
std::int64_t user_version(const fs::path& p) {
  auto c = raw(p);
  return c.query_one<std::int64_t>("PRAGMA user_version").value_or(-1);
}

// The result is sorted by name and compares directly with a sorted list. The automatic indexes
// behind the primary keys have type 'index' and stay out. A failed query gives an empty list,
// which no test expects.
std::vector<std::string> tables(const fs::path& p) {
  auto c = raw(p);
  return c
      .query_all("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                 [](const kernel::db::Row& r) { return r.get<std::string>(0); })
      .value_or(std::vector<std::string>{});
}

// Builds the UTC stamp used in the names of moved files, with every field padded to a fixed width:
// 0 gives "19700101-000000Z".
std::string stamp_at(std::int64_t secs) {
  const auto t = kernel::utc_from_ms(secs * 1000);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}Z", t.date.year, t.date.month, t.date.day, t.hour,
                     t.minute, t.second);
}

// Collects the databases that were moved aside in a folder. The -wal and -shm companions are
// skipped, so one moved database counts once. Directory order is unspecified, so don't compare the
// result with an ordered list.
std::vector<fs::path> moved_aside(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name.find(".bitaya-") != std::string::npos && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Must stay in name order, because tables() sorts by name and the tests compare whole vectors.
const std::vector<std::string> kSchemaTables = {"account", "local_session", "response_cache", "settings"};

// SQLite takes a file of zero length for an empty database, so both rounds must end alike: schema
// in place, version 1, no recovery report and nothing moved aside.
TEST(DbOpen, MissingOrEmptyFileGetsTheSchema) {
  for (bool empty_file : {false, true}) {
    TempDir dir;
    const auto path = dir / "desktop.db";
    if (empty_file) test::write_file(path, "");
    auto db = Db::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_FALSE((*db)->read_only());
    EXPECT_FALSE((*db)->recovery().has_value());
    EXPECT_TRUE((*db)->ping());
    // The arrow reaches the shared_ptr inside the result, so this drops the handle before raw
    // connections look at the file.
    db->reset();
    EXPECT_EQ(user_version(path), 1);
    EXPECT_EQ(tables(path), kSchemaTables);
    EXPECT_TRUE(moved_aside(dir.path()).empty());
  }
}

// Each setup is opened once and must be kept in place: no recovery report, no moved file, and the
// version and tables listed in its row.
TEST(DbOpen, ExistingFilesThatCountAsIntact) {
  struct Case {
    const char* name;
    const char* setup;
    std::int64_t version_after;
    std::vector<std::string> tables_after;
  };
  // A file at version 2 that has an account table keeps its version and gains no tables. Files at
  // version 0 are brought to 1, and whichever of the four tables they lack are added beside what
  // is there.
  const std::vector<Case> cases = {
      {"later schema left alone",
       "CREATE TABLE account (server_url TEXT PRIMARY KEY); PRAGMA user_version=2;",
       2,
       {"account"}},
      {"all tables at version 0",
       "CREATE TABLE account (server_url TEXT PRIMARY KEY, user_id TEXT, login TEXT, access_expires_at "
       "INTEGER,"
       " active INTEGER NOT NULL DEFAULT 0, last_ok_at INTEGER);"
       "CREATE TABLE local_session (id_hash TEXT PRIMARY KEY, server_url TEXT NOT NULL, created_at INTEGER "
       "NOT NULL);"
       "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE response_cache (account TEXT NOT NULL, path TEXT NOT NULL, status INTEGER NOT NULL,"
       " content_type TEXT, body BLOB NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (account, path));",
       1, kSchemaTables},
      {"foreign tables at version 0 get ours beside them",
       "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);",
       1,
       {"account", "local_session", "notes", "response_cache", "settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "desktop.db";
    // The temporary connection closes at the end of this statement, so Db::open meets a file
    // nobody else holds.
    ASSERT_TRUE(raw(path).exec(c.setup).has_value());
    auto db = Db::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_FALSE((*db)->recovery().has_value());
    EXPECT_FALSE((*db)->read_only());
    db->reset();
    EXPECT_EQ(user_version(path), c.version_after);
    EXPECT_EQ(tables(path), c.tables_after);
    EXPECT_TRUE(moved_aside(dir.path()).empty());
  }
}

// The same notes table was accepted at version 0 in the cases above. Here the version is 3 and
// there is no account table, so the file is replaced instead of extended.
TEST(DbOpen, ForeignFormatIsMovedAsideWithNothingToSave) {
  TempDir dir;
  const auto path = dir / "desktop.db";
  ASSERT_TRUE(raw(path).exec("CREATE TABLE notes (x); INSERT INTO notes VALUES (1); PRAGMA user_version=3;"));
  auto db = Db::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  const auto& rec = (*db)->recovery();
  ASSERT_TRUE(rec.has_value());
  // An exact match, so the wording is part of the contract. It says that the format is foreign,
  // the account table is missing and the version found is 3.
  EXPECT_EQ(rec->reason, "чужой формат: нет таблицы account, user_version=3");
  EXPECT_EQ(rec->accounts, 0u);
  EXPECT_EQ(rec->settings, 0u);
  EXPECT_FALSE(rec->profile_cached);
  EXPECT_TRUE(fs::exists(rec->moved));
  EXPECT_EQ(tables(rec->moved), std::vector<std::string>{"notes"});  // the old file is kept as it was
  db->reset();
  EXPECT_EQ(tables(path), kSchemaTables);
}

TEST(DbOpen, RandomBytesAreNotADatabase) {
  TempDir dir;
  const auto path = dir / "desktop.db";
  std::string junk(8192, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& c : junk) c = static_cast<char>(rng());
  test::write_file(path, junk);
  test::write_file(fs::path(path.string() + "-wal"), "stale log");

  auto db = Db::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  const auto& rec = (*db)->recovery();
  ASSERT_TRUE(rec.has_value());
  // This is SQLite's own message for a file whose header it doesn't recognise, passed on without a
  // prefix, unlike the quick_check reason further down.
  EXPECT_EQ(rec->reason, "file is not a database");
  EXPECT_EQ(test::read_file(rec->moved), junk);
  // The log went with its file; the new file starts without it.
  EXPECT_EQ(test::read_file(fs::path(rec->moved.string() + "-wal")), "stale log");
  EXPECT_NE(test::read_file(fs::path(path.string() + "-wal")), "stale log");
  // 18 is the length of the expected prefix: 10 characters for "desktop.db" and 8 for ".bitaya-".
  // What follows is the time stamp, which the test leaves open.
  EXPECT_EQ(rec->moved.filename().string().substr(0, 18), "desktop.db.bitaya-");
}

// The bare stamped name comes first and numbering starts at 2, so with both of those taken the
// next file must get "-3".
TEST(DbOpen, MovedAsideNameTakesTheNextFreeNumber) {
  TempDir dir;
  const auto path = dir / "desktop.db";
  // A page full of 'x' has no SQLite header, which is enough to have the file moved aside.
  test::write_file(path, std::string(4096, 'x'));
  // The stamp may tick over while the test runs: occupy the names of this second and the next.
  const auto now = kernel::unix_seconds_now();
  for (auto s : {now, now + 1}) {
    test::write_file(fs::path(path.string() + ".bitaya-" + stamp_at(s)), "older");
    test::write_file(fs::path(path.string() + ".bitaya-" + stamp_at(s) + "-2"), "older");
  }
  auto db = Db::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  const auto name = (*db)->recovery()->moved.filename().string();
  EXPECT_TRUE(name == "desktop.db.bitaya-" + stamp_at(now) + "-3" ||
              name == "desktop.db.bitaya-" + stamp_at(now + 1) + "-3")
      << name;
}

// 300 bodies of 1500 bytes come to about 450 KB, spread over enough leaf pages that losing one
// leaves most rows readable.
constexpr int kFillerRows = 300;

// A file with accounts, settings, sessions and answers, and one leaf page of the cache overwritten so
// the damage sits among readable rows.
void make_damaged(const fs::path& path, bool none_active) {
  {
    // The block ends this handle before the damage is done. Cached answers may still be held in
    // memory, and the end of the handle writes them to the file.
    auto db = Db::open(path);
    ASSERT_TRUE(db.has_value());
    auto& d = **db;
    // The order matters: each upsert takes the active flag, so a.example, stored second, ends up
    // active while b.example does not.
    ASSERT_TRUE(d.upsert_active({.server_url = "https://b.example", .user_id = "ub", .login = "bob"}));
    ASSERT_TRUE(d.upsert_active({.server_url = "https://a.example", .user_id = "ua", .login = "ann"}));
    for (int i = 0; i < 3; ++i) d.set_setting(fmt::format("key{}", i), "v");
    d.add_local_session("h1", "https://a.example");
    // The profile answer belongs to a.example, the server that is active after a salvage in both
    // tests, so both can expect profile_cached.
    d.cache_put("https://a.example", "/v1/me",
                {.status = 200, .content_type = "application/json", .body = "{}"});
    for (int i = 0; i < kFillerRows; ++i) {
      d.cache_put("https://a.example", fmt::format("/v1/items/{:04}", i),
                  {.status = 200, .content_type = std::nullopt, .body = std::string(1500, 'a' + i % 26)});
    }
  }
  auto c = raw(path);
  if (none_active) {
    ASSERT_TRUE(c.exec("UPDATE account SET active = 0"));
  }
  const auto page_size = c.query_one<std::int64_t>("PRAGMA page_size").value();
  // Takes the eleventh leaf page of the cache table counting from the end of the file, so that
  // leaves remain on both sides of it. dbstat is an optional part of SQLite; where it is not built
  // in, the query fails and the next line picks a page by count.
  auto page = c.query_one<std::int64_t>(
      "SELECT pageno FROM dbstat WHERE name='response_cache' AND pagetype='leaf' ORDER BY pageno DESC "
      "LIMIT 1 OFFSET 10");
  const std::int64_t pageno = page ? *page : c.query_one<std::int64_t>("PRAGMA page_count").value() - 10;
  // Opening for both reading and writing keeps the existing contents; an output stream alone would
  // truncate the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so page n starts at (n - 1) * page_size. With pages of 4096
  // bytes, page 3 starts at 8192.
  f.seekp((pageno - 1) * page_size);
  const std::string junk(static_cast<std::size_t>(page_size), '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(DbOpen, DamagedPageRebuiltWithAccountsSavedAndTheReport) {
  TempDir dir;
  const auto path = dir / "desktop.db";
  make_damaged(path, false);
  auto db = Db::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  auto& d = **db;
  EXPECT_FALSE(d.read_only());

  // What the READY line reports.
  const auto& rec = d.recovery();
  ASSERT_TRUE(rec.has_value());
  // The rest of the reason is quick_check's own description of the damage, which depends on the
  // page hit, so the test compares the beginning.
  EXPECT_TRUE(rec->reason.starts_with("quick_check: ")) << rec->reason;
  EXPECT_EQ(rec->accounts, 2u);
  EXPECT_EQ(rec->settings, 3u);
  EXPECT_TRUE(rec->profile_cached);
  EXPECT_EQ(rec->moved.parent_path(), dir.path());
  EXPECT_TRUE(fs::exists(rec->moved));

  // The accounts came over with their flags; the profile answer and most of the cache too.
  const auto accounts = d.accounts();
  // accounts() returns rows by server URL, so a.example comes first although b.example was stored
  // first.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0], (Account{"https://a.example", "ua", "ann", std::nullopt, true}));
  EXPECT_EQ(accounts[1], (Account{"https://b.example", "ub", "bob", std::nullopt, false}));
  EXPECT_EQ(d.local_session_server("h1"), "https://a.example");
  EXPECT_EQ(d.cache_get("https://a.example", "/v1/me")->body, "{}");
  int rows = 0;
  for (int i = 0; i < kFillerRows; ++i) {
    if (d.cache_get("https://a.example", fmt::format("/v1/items/{:04}", i))) ++rows;
  }
  // The rows of the overwritten page are lost; the row-by-row copy got past it to the later ones.
  EXPECT_LT(rows, kFillerRows);
  // One page holds few rows of this size, so at most nine may be missing: 291 of 300 is the lowest
  // count that passes.
  EXPECT_GT(rows, kFillerRows - 10);
  EXPECT_TRUE(d.cache_get("https://a.example", fmt::format("/v1/items/{:04}", kFillerRows - 1)).has_value());

  // The new file is whole.
  db->reset();
  auto c = raw(path);
  EXPECT_EQ(c.query_one<std::string>("PRAGMA quick_check").value(), "ok");
}

// Both flags are cleared before the damage, so the salvage has to choose. It takes the smaller
// URL, a.example, although b.example was inserted first.
TEST(DbOpen, SalvageMakesTheSmallestServerActiveWhenNoneWas) {
  TempDir dir;
  const auto path = dir / "desktop.db";
  make_damaged(path, true);
  auto db = Db::open(path);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->recovery().has_value());
  EXPECT_EQ((*db)->active_account()->server_url, "https://a.example");
  EXPECT_TRUE((*db)->recovery()->profile_cached);
}

// A folder can't be opened as a database, nor is it moved aside to make room for a new file: the
// caller gets the cantopen error.
TEST(DbOpen, PathThatIsAFolderFailsWithoutFallback) {
  TempDir dir;
  fs::create_directory(dir / "desktop.db");
  auto db = Db::open(dir / "desktop.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is_cantopen()) << db.error().message;
}

TEST(DbOpen, NulByteInThePathIsRefused) {
  TempDir dir;
  // The NUL is appended as a counted string because a plain literal would end at it. A C interface
  // would likewise read this path as ending in "desk" and open a different file.
  const auto path = fs::path((dir / "desk").string() + std::string(1, '\0') + "top.db");
  auto db = Db::open(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, kernel::db::DbErrorKind::NulByte);
}

// --- Read-only fallback ----------------------------------------------------------------------------

// Another program holding desktop.db open: a child process that runs `sql` on its own connection and
// keeps it open (so the log is neither checkpointed nor removed) until told to go.
class OtherWriter {
 public:
  OtherWriter(const fs::path& path, const char* sql) {
    int ready[2], stop[2];
    // If a pipe can't be made, pid_ and stop_ keep -1 and ok_ stays false, so SetUp fails on ok()
    // and the destructor has nothing to do.
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    // Each process then closes the pipe ends it doesn't use. If the child kept stop[1], its read
    // on stop[0] would never reach end of file.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      auto c = Connection::open(path.string());
      const char ok = c && c->exec(sql) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // The child blocks here with its connection open. It then leaves through _exit, which runs
      // no destructors, so the connection gets no orderly close that could checkpoint the log.
      char b;
      (void)!::read(stop[0], &b, 1);  // returns at end of file: the test is done
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char ok = 'n';
    // Waits until the child has run its SQL. If the child dies without writing, the read returns 0
    // because no writer is left, and ok_ becomes false.
    ok_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~OtherWriter() {
    // Closing the pipe is the signal to leave, so it must come before waitpid; the other way round
    // both processes would wait for each other.
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool ok_ = false;
};

// A data folder whose desktop.db another writer holds open; it made https://b.example active, and
// that change sits in the write-ahead log, not yet in the main file. Nobody may write the folder.
class ReadOnlyFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a file: URL '?' starts the query, '#' the fragment and '%' an escape, so unescaped they
    // would change which file is named.
    folder_ = dir_ / "data #1?%";  // the read-only URL must keep these as part of the path
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms(0755));
    path_ = folder_ / "desktop.db";
    {
      // This handle closes at the end of the block, before the writer starts, which leaves
      // a.example active in the main file. The second test below relies on that.
      auto db = Db::open(path_);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE((*db)->upsert_active({.server_url = "https://a.example", .user_id = "ua"}));
      (*db)->set_setting("k", "v");
    }
    // With automatic checkpoints off, the commits stay in the log. The UPDATE sets each flag to
    // the result of the comparison, 1 for b.example and 0 for a.example, so exactly one account is
    // active.
    writer_.emplace(path_,
                    "PRAGMA wal_autocheckpoint=0;"
                    "INSERT INTO account (server_url, user_id, active) VALUES ('https://b.example', 'ub', 0);"
                    "UPDATE account SET active = (server_url = 'https://b.example');");
    ASSERT_TRUE(writer_->ok());
    ASSERT_TRUE(fs::exists(path_.string() + "-wal"));
    // All three files exist because the writer still has the database open. Mode 0555 on the
    // folder then lets them be reached but no file be created, renamed or removed there.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::permissions(path_.string() + suffix, fs::perms(0444));
    fs::permissions(folder_, fs::perms(0555));
  }
  void TearDown() override {
    // The child is ended first, then the folder becomes writable again, without which the
    // temporary directory couldn't delete the files in it.
    writer_.reset();
    fs::permissions(folder_, fs::perms(0755));
  }

  TempDir dir_;
  fs::path folder_;
  fs::path path_;
  std::optional<OtherWriter> writer_;
};

TEST_F(ReadOnlyFallback, OpensReadOnlyAndSeesTheWriteAheadLog) {
  // Each failed check returns its own number, so rc tells which step went wrong; 0 means that all
  // of them passed.
  const int rc = test::run_without_write_access([&] {
    auto db = Db::open(path_);
    if (!db) return 1;
    auto& d = **db;
    if (!d.read_only()) return 2;
    if (d.recovery()) return 3;
    const auto active = d.active_account();
    if (!active) return 4;
    if (active->server_url != "https://b.example") return 5;  // read through the log
    // Writes fail and change nothing; reads go on.
    if (d.upsert_active({.server_url = "https://c.example"})) return 6;
    // set_setting reports nothing here, so the test reads the value back: it must still be the "v"
    // stored by SetUp.
    d.set_setting("k", "changed");
    if (d.setting("k") != "v") return 7;
    if (!d.activate("https://a.example")) return 8;  // known server: true, though nothing changes
    if (d.active_account()->server_url != "https://b.example") return 9;
    if (d.activate("https://nowhere.example")) return 10;
    if (!d.ping()) return 11;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(ReadOnlyFallback, WithoutSharedMemoryOnlyTheMainFileIsSeen) {
  // Readers of a write-ahead log find its pages through the index in the -shm file. With that file
  // unreadable, the open must still succeed and show the main file alone, where a.example is
  // active.
  fs::permissions(path_.string() + "-shm", fs::perms(0000));
  const int rc = test::run_without_write_access([&] {
    auto db = Db::open(path_);
    if (!db) return 1;
    if (!(*db)->read_only()) return 2;
    const auto active = (*db)->active_account();
    if (!active) return 4;
    if (active->server_url != "https://a.example") return 5;  // the log could not be read
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace q7::session::db
