// One read of the earlier product's folder: owners, read-only work, files and their copies.
#include "migrate/constants.h"
#include "migrate/folders.h"
#include "migrate/migrate_fixture.h"
#include "migrate/snapshot.h"

#include <sqlite3.h>
#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace q7::migrate;
using q7::test::LegacyDb;
using q7::test::LegacyFolder;
using q7::test::LegacyOpRow;
using q7::test::MigrateTest;

// Fills a legacy folder with databases, attachment files and cached copies, calls read_snapshot
// once or more and checks how the content was sorted: operations to hand over or keep read-only,
// files copied into the migration folder, files kept read-only and files missing. Databases are
// written in an inner block, so the LegacyDb is gone before the folder is read. The rows made here
// all target p1 and have a small JSON payload, and the tests change single fields to reach a rule.
// The last test checks the naming helpers alone.
LegacyOpRow queued(std::string id, std::optional<std::string> user, std::int64_t seq,
                   std::optional<std::int64_t> ts = std::nullopt) {
  LegacyOpRow r;
  r.id = std::move(id);
  r.entity_id = "p1";
  r.user_id = std::move(user);
  r.seq = seq;
  r.timestamp = ts;
  r.data = R"({"title":"x"})";
  return r;
}

std::vector<std::string> ids_of(const std::vector<LegacyOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(op.id);
  return out;
}

// Sets a fixed modification time, where more seconds mean a newer file, so the order of two
// databases does not depend on how fast the test wrote them. from_sys is needed because the file
// clock may count from another epoch than the system clock.
void set_age(const fs::path& p, int seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{} +
                                                             std::chrono::seconds(1'700'000'000 + seconds)));
}

class SnapshotTest : public MigrateTest {};

TEST_F(SnapshotTest, OwnersDecideWhatIsHandedOverAndWhatStaysReadOnly) {
  LegacyFolder folder(legacy());
  folder.device_id("  dev-1 \n");
  {
    LegacyDb db(folder.db_path());
    // Only alice has both a token and authenticated 1. Bob lacks the sign-in and carol the token,
    // so their operations become read-only, yet all three accounts are reported.
    db.account({"https://node/", "alice", "u1", "tok", 1, std::nullopt});
    db.account({"https://other", "bob", "u2", "tok2", 0, std::nullopt});
    db.account({"https://third", "carol", "u3", std::nullopt, 1, std::nullopt});
    // Added out of order on purpose: o1 has seq 1, while o2 and o3 share seq 2 and are told apart
    // by timestamps 1 and 5.
    db.op(queued("o3", "u1", 2, 5));
    db.op(queued("o1", "u1", 1));
    db.op(queued("o2", "u1", 2, 1));
    db.op(queued("n0", std::nullopt, 0));
    db.op(queued("b1", "u2", 4));
    db.op(queued("c1", "u3", 5));
    auto local = queued("lo", "u1", 6);
    // A local-only operation lands in neither list and is just counted, while the synced one below
    // is dropped without being counted there.
    local.local_only = 1;
    db.op(local);
    auto sent = queued("done", "u1", 7);
    sent.synced = 1;
    db.op(sent);
  }
  auto snap = read_snapshot(legacy(), migration());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(ids_of(snap->ops), (std::vector<std::string>{"o1", "o2", "o3"})) << "by seq, then timestamp";
  EXPECT_EQ(ids_of(snap->read_only_ops), (std::vector<std::string>{"n0", "b1", "c1"}))
      << "no author, not signed in, no token";
  EXPECT_EQ(snap->local_only_skipped, 1u);
  EXPECT_EQ(snap->device_id, "dev-1");
  EXPECT_EQ(snap->accounts.size(), 3u);
  // An operation without its own device id stays without one; the folder's dev-1 is not filled in.
  EXPECT_EQ(snap->ops[0].device_id, std::nullopt);
}

TEST_F(SnapshotTest, OneIdInTwoDatabasesIsTakenOnceFromTheNewest) {
  LegacyFolder folder(legacy());
  {
    LegacyDb older(folder.db_path("server.sqlite"));
    older.account({"https://node", "alice", "u1", "tok", 1, std::nullopt});
    auto op = queued("same", "u1", 1);
    op.data = R"({"from":"older"})";
    older.op(op);
    older.op(queued("ro", std::nullopt, 2));
    // The same id has the signed-in author u1 here and u9, who has no account, in the newer
    // database. Being handed over from one database wins over being read-only in the other, even
    // when the read-only row is the newer.
    older.op(queued("both", "u1", 3));
  }
  {
    LegacyDb newer(folder.db_path("ostrel.sqlite"));
    newer.account({"https://node", "alice", "u1", "tok", 1, std::nullopt});
    auto op = queued("same", "u1", 1);
    op.data = R"({"from":"newer"})";
    newer.op(op);
    newer.op(queued("ro", std::nullopt, 2));
    newer.op(queued("both", "u9", 3));
  }
  // The times are set after both databases are finished, because a later write would replace them.
  // ostrel.sqlite is one second newer, so its payload is taken for the id \"same\".
  set_age(folder.db_path("server.sqlite"), 1);
  set_age(folder.db_path("ostrel.sqlite"), 2);
  auto snap = read_snapshot(legacy(), migration());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(ids_of(snap->ops), (std::vector<std::string>{"same", "both"}));
  EXPECT_EQ(snap->ops[0].data, R"({"from":"newer"})");
  EXPECT_EQ(ids_of(snap->read_only_ops), (std::vector<std::string>{"ro"}))
      << "read-only once; an id handed over elsewhere is not read-only";
  EXPECT_EQ(snap->accounts.size(), 1u);
}

TEST_F(SnapshotTest, FilesAreCopiedFromInsideTheLegacyFolderOnly) {
  LegacyFolder folder(legacy());
  folder.data_file("up.bin", "pending bytes");
  folder.data_file("store/deep.bin", "deep bytes");
  folder.data_file("made.bin", "made in the queue");
  folder.cache_file("ws/c1.bin", "cached bytes");
  folder.cache_file("ws/c3.bin", "other cached");
  fs::create_directories(tmp_ / "outside");
  std::ofstream(tmp_ / "outside" / "secret.bin") << "not yours";
  fs::create_symlink(tmp_ / "outside" / "secret.bin", legacy() / "data" / "linked.bin");
  {
    LegacyDb db(folder.db_path());
    db.account({"https://node", "alice", "u1", "tok", 1, std::nullopt});
    // Pending uploads.
    db.pending_upload("a1", "https://node/");
    db.attachment("a1", "dir/up.bin", "DATABASE", std::nullopt, 7);
    db.pending_upload("a2", "https://node");
    db.attachment("a2", "deep.bin", "LOCAL", "store/deep.bin");
    db.pending_upload("a3", "https://node");
    db.attachment("a3", "x.bin", "LOCAL", (tmp_ / "outside" / "secret.bin").string());
    db.pending_upload("a4", "https://node");
    db.attachment("a4", "linked.bin", "DATABASE", std::nullopt);
    // The id names the folder of the copy, so \"..\" would lead out of the files folder. It is
    // left out altogether and is not listed as missing either.
    db.pending_upload("..", "https://node");
    db.pending_upload("a6", "https://elsewhere");
    db.attachment("a6", "up.bin", std::nullopt, std::nullopt);
    // Created in the queue.
    auto create = queued("cr", "u1", 9);
    create.entity_type = "Attachment";
    create.entity_id = "a7";
    create.operation = "create";
    db.op(create);
    db.attachment("a7", "made.bin", std::nullopt, std::nullopt);
    // Cached copies.
    db.cached("c1", "https://anywhere", "c1.bin", "ws//./c1.bin", "v3");
    db.exec("INSERT INTO desktop_attachment_catalog VALUES('c1', 'https://anywhere', 'w-1')");
    db.cached("c2", "https://anywhere", "c2.bin", "../outside/secret.bin");
    db.cached("c3", "https://anywhere", "", "/ws/c3.bin");
    // Uses the same cached file as c3. That c4 is copied shows the file can be read, so c3 is
    // refused for its leading slash.
    db.cached("c4", "https://anywhere", "   ", "ws/c3.bin");
  }
  auto snap = read_snapshot(legacy(), migration());
  ASSERT_TRUE(snap) << snap.error().message();
  std::map<std::string, LegacyFile> by_id;
  for (const auto& f : snap->files) by_id[f.attachment_id] = f;
  ASSERT_TRUE(by_id.contains("a1"));
  EXPECT_EQ(by_id["a1"].path, migration() / "files" / "a1" / "up.bin");
  EXPECT_EQ(by_id["a1"].version, "7");
  EXPECT_EQ(by_id["a1"].size, 13u);
  EXPECT_EQ(by_id["a2"].file_name, "deep.bin");
  EXPECT_TRUE(by_id.contains("a7")) << "a file created in the queue is pending too";
  EXPECT_EQ(by_id["c1"].role, LegacyFileRole::CachedCopy);
  EXPECT_EQ(by_id["c1"].workspace_id, "w-1");
  EXPECT_EQ(by_id["c1"].path, migration() / "files" / "cache" / "c1" / "c1.bin");
  EXPECT_TRUE(by_id.contains("c4")) << "a blank name gives the id as the copy's name";
  EXPECT_EQ(by_id["c4"].file_name, "c4");
  EXPECT_FALSE(by_id.contains("c2")) << "a path leaving the cache is skipped";
  EXPECT_FALSE(by_id.contains("c3")) << "a rooted path is skipped";
  EXPECT_FALSE(by_id.contains("a3"));
  EXPECT_FALSE(by_id.contains("a4")) << "a link out of the legacy folder is not followed";
  EXPECT_FALSE(by_id.contains(".."));
  ASSERT_EQ(snap->read_only_files.size(), 1u);
  EXPECT_EQ(snap->read_only_files[0].attachment_id, "a6") << "another server's pending file";
  std::vector<std::string> missing;
  for (const auto& m : snap->missing) missing.push_back(m.attachment_id);
  EXPECT_EQ(missing, (std::vector<std::string>{"a3", "a4"}));
  ASSERT_EQ(snap->missing[0].tried.size(), 2u) << "the outside path, then the data folder";
  for (const auto& f : snap->files) {
    EXPECT_TRUE(path_inside(migration() / "files", f.path)) << f.path;
  }
}

TEST_F(SnapshotTest, UnqueuedEditsJoinTheQueueOncePerId) {
  LegacyFolder folder(legacy());
  {
    LegacyDb db(folder.db_path());
    // Both accounts are signed in, so the one edited page is considered for two owners. Both
    // arrive at the same id, and the id keeps the queue at one operation.
    db.account({"https://a", "alice", "u1", "tok", 1, std::nullopt});
    db.account({"https://b", "bob", "u2", "tok", 1, std::nullopt});
    db.page("pa", 2, "abc");
  }
  auto snap = read_snapshot(legacy(), migration());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->unqueued_edits, 1u) << "the second owner makes the same id";
  ASSERT_EQ(snap->ops.size(), 1u);
  EXPECT_EQ(snap->ops[0].id, "unqueued-draft-pa-e71fa2190541574b");
}

TEST_F(SnapshotTest, ABrokenDatabaseIsAReadErrorAndAMissingOneNoData) {
  auto none = read_snapshot(legacy(), migration());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), MigrateError::Kind::NoLegacyData);

  LegacyFolder folder(legacy());
  {
    LegacyDb db(folder.db_path());
    db.account({"https://node", "alice", "u1", "tok", 1, std::nullopt});
    // SQLite keeps text that is no number as text even in an integer column, so the insert
    // succeeds and the fault shows only on reading. Raw SQL is needed because seq in LegacyOpRow
    // is an integer.
    db.exec("INSERT INTO change_log(id, seq, userId, local_only, synced) VALUES('x', 'not a number', 'u1', 0, 0)");
    db.op(queued("good", "u1", 1));
  }
  // One row of the wrong kind is kept back alone, with its reason; the rest is read.
  auto one_bad = read_snapshot(legacy(), migration());
  ASSERT_TRUE(one_bad) << one_bad.error().message();
  EXPECT_EQ(ids_of(one_bad->ops), std::vector<std::string>{"good"});
  ASSERT_EQ(ids_of(one_bad->read_only_ops), std::vector<std::string>{"x"});
  EXPECT_NE(one_bad->read_only_ops[0].refused.value_or("").find("seq"), std::string::npos);

  // A file that is no database at all is a read error.
  {
    std::ofstream broken(folder.db_path(), std::ios::binary | std::ios::trunc);
    broken << std::string(8192, 'x');
  }
  auto bad = read_snapshot(legacy(), migration());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), MigrateError::Kind::ReadLegacy);
}

TEST_F(SnapshotTest, RowsLeftInTheWriteAheadLogAreRead) {
  LegacyFolder folder(legacy());
  {
    LegacyDb db(folder.db_path());
    db.keep_wal();
    db.account({"https://a", "alice", "u1", "tok", 1, std::nullopt});
    db.op(queued("in-wal", "u1", 1));
  }
  // Guards the test itself: without a log file left behind, the row would already be in the main
  // database and reading it would prove nothing about the log.
  ASSERT_TRUE(fs::exists(legacy() / "ostrel.sqlite-wal"));
  const std::string before = q7::test::folder_digest(legacy());
  auto snap = read_snapshot(legacy(), migration());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(ids_of(snap->ops), (std::vector<std::string>{"in-wal"}));
  EXPECT_EQ(q7::test::folder_digest(legacy()), before) << "the legacy folder is never written";
}

TEST_F(SnapshotTest, AQueueLargerThanSqlitesSortMemoryWritesNoTemporaryFile) {
  LegacyFolder folder(legacy());
  {
    LegacyDb db(folder.db_path());
    db.account({"https://node", "alice", "u1", "tok", 1, std::nullopt});
    db.exec("BEGIN");
    // Forty payloads of about 100,000 bytes come to some 4 MB, and seq runs down from 40 to 1, so
    // the rows are stored in reverse and have to be sorted. That makes o39, with seq 1, the first
    // operation.
    for (int i = 0; i < 40; ++i) {
      LegacyOpRow r = queued("o" + std::to_string(i), "u1", 40 - i);
      r.data = R"({"title":")" + std::string(100'000, static_cast<char>('a' + i % 26)) + R"("})";
      db.op(r);
    }
    db.exec("COMMIT");
  }
  // SQLite's temporary files (created and unlinked at once) land here, as they would in /var/tmp.
  const fs::path temp = tmp_ / "sqlite-temp";
  fs::create_directories(temp);
  char* const earlier = sqlite3_temp_directory;
  // The variable is shared by the whole process and must hold memory from SQLite's own allocator,
  // hence sqlite3_mprintf here and sqlite3_free afterwards.
  sqlite3_temp_directory = sqlite3_mprintf("%s", temp.c_str());
  // A directory listing would miss a file unlinked at once, but the watch keeps its creation event
  // until it is read, so it has to be in place before the snapshot. With IN_NONBLOCK the read
  // gives -1 when nothing happened instead of waiting; a positive result means a file was created.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, temp.c_str(), IN_CREATE), 0);

  auto snap = read_snapshot(legacy(), migration());

  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  ::close(watch);
  // Put back before the ASSERT checks below, since a failing one leaves the test at once.
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = earlier;
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(snap->ops.size(), 40u);
  EXPECT_EQ(snap->ops.front().id, "o39") << "in queue order";
  // The 12 extra bytes are the JSON around the title: 10 before the text and 2 after it.
  EXPECT_EQ(snap->ops.front().data->size(), 100'000u + 12u);
  EXPECT_LE(got, 0) << "SQLite made a temporary file while reading the queue";
}

TEST_F(SnapshotTest, ARowOverTheSizeLimitIsKeptBackWithItsReason) {
  LegacyFolder folder(legacy());
  {
    LegacyDb db(folder.db_path());
    db.account({"https://node", "alice", "u1", "tok", 1, std::nullopt});
    db.op(queued("small", "u1", 1));
    // Starts with the small payload and is enlarged by the update below. hex writes two digits for
    // each zero byte, so half the limit gives the limit in digits, and the leading quote adds one:
    // a limit of 100 would give 50 bytes, 100 digits and 101 characters.
    db.op(queued("huge", "u1", 2));
    // A payload one byte over the limit, made by SQLite itself.
    db.exec("update change_log set data = '\"' || hex(zeroblob(" + std::to_string(kMaxLegacyRowBytes / 2) +
            ")) where id = 'huge'");
  }
  auto snap = read_snapshot(legacy(), migration());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(ids_of(snap->ops), std::vector<std::string>{"small"});
  ASSERT_EQ(ids_of(snap->read_only_ops), std::vector<std::string>{"huge"});
  EXPECT_EQ(snap->read_only_ops[0].data, std::nullopt) << "the payload stays in the earlier product's database";
  EXPECT_NE(snap->read_only_ops[0].refused.value_or("").find("data"), std::string::npos);
}

TEST_F(SnapshotTest, PayloadsAreReadAsTheirTextWhateverTheDatabaseEncoding) {
  const std::string texts[] = {R"({"title":"Заголовок","content":"<p>😀 текст</p>"})", "", "не JSON"};
  for (std::string_view encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    fs::remove_all(legacy());
    fs::remove_all(migration());
    LegacyFolder folder(legacy());
    {
      LegacyDb db(folder.db_path(), /*schema=*/false);
      db.exec("PRAGMA encoding = '" + std::string(encoding) + "'");
      db.exec(q7::test::kLegacySchema);
      db.account({"https://node", "alice", "u1", "tok", 1, std::nullopt});
      for (std::size_t i = 0; i < std::size(texts); ++i) {
        LegacyOpRow row = queued("o" + std::to_string(i), "u1", static_cast<std::int64_t>(i));
        row.data = texts[i];
        db.op(row);
      }
    }
    auto snap = read_snapshot(legacy(), migration());
    ASSERT_TRUE(snap) << encoding << ": " << snap.error().message();
    ASSERT_EQ(snap->ops.size(), std::size(texts)) << encoding;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      // An empty payload must come back as an empty text and not as a missing value, because an
      // empty optional does not equal \"\". Text that is not JSON also passes unchanged.
      EXPECT_EQ(snap->ops[i].data, texts[i]) << encoding << " #" << i;
    }
  }
}

TEST(LegacyNames, FolderNamesAndFileNames) {
  EXPECT_TRUE(usable_folder_name("abc-1"));
  EXPECT_TRUE(usable_folder_name(std::string(200, 'a')));
  // The length limit lies between 200, accepted above, and 201. The bytes c2 85 are a control
  // character in UTF-8, refused like the newline. The literal is split before \"b\" because b is a
  // hex digit and would join the escape.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a:b"),
                          std::string("a\\b"), std::string("a\nb"), std::string("a\xc2\x85" "b"), std::string(201, 'a')}) {
    EXPECT_FALSE(usable_folder_name(bad)) << bad;
  }
  EXPECT_EQ(legacy_file_name("dir/sub/name.txt", "id"), "name.txt");
  // Blanks around a real name are kept; the id steps in when the name is missing or blank, or when
  // its last part is empty or \"..\".
  EXPECT_EQ(legacy_file_name(" x ", "id"), " x ");
  EXPECT_EQ(legacy_file_name("  ", "id"), "id");
  EXPECT_EQ(legacy_file_name("/", "id"), "id");
  EXPECT_EQ(legacy_file_name("a/..", "id"), "id");
  EXPECT_EQ(legacy_file_name(std::nullopt, "id"), "id");
}

}  // namespace
