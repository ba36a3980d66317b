// Damaged-database recovery: damage tests, moving aside, salvaging readable rows past a broken page,
// the record in meta, and finishing an interrupted salvage.
#include "sync/store/salvage.h"
#include "faulty_vfs.h"
#include "kernel/fs.h"
#include "store_fixture.h"
#include "sync/store/limits.h"
#include "sync/store/schema.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using store::salvage::Recovery;
using store::OpenOptions;

// The queue must spread over at least five leaves, which middle_leaf insists on, so that breaking
// one leaf leaves readable rows on both sides of it.
constexpr int kOps = 2000;
// Enough that the entities table has leaves to spare at the store's page size (16 KiB).
constexpr int kEntities = 2000;

// The free space is reported as 1 TiB (2^40 bytes) whatever the disk really has, so no result
// depends on the machine's room. `checked` asks for the quick check at opening, which finds damage
// in pages that a plain opening would not read.
OpenOptions checked() {
  return OpenOptions{.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); },
                     .checked = true};
}

// Bytes come back untranslated. A file that cannot be opened gives an empty string, so a
// comparison with the expected content also proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Whatever the file held before is dropped, so the same path can be reused for the next fake
// database.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store with entities, a long queue (the first operation was being sent) and exchange keys.
void build_store(const fs::path& path) {
  // The store is closed on return, so callers can then overwrite bytes of the file directly. A
  // failed ASSERT leaves just this function; the calling test goes on.
  auto store = open_store(path);
  ASSERT_TRUE(store);
  std::vector<store::Entity> entities;
  for (int i = 0; i < kEntities; ++i) {
    entities.push_back(entity("PAGE", fmt::format("page-{:04}", i),
                              Json{{"name", fmt::format("Страница {}", i)}}, "folder", "ws", i));
  }
  put_all(*store, entities);
  auto& conn = main_conn(*store).conn();
  // One transaction for the whole queue, since otherwise the 2000 inserts would be committed one
  // by one.
  raw_exec(conn, "BEGIN");
  for (int i = 1; i <= kOps; ++i) {
    // The modulo keeps the entity ids within those written above: operation 2000 belongs to
    // page-0000. Operation 1 is the one left in flight, which lets the tests see what a salvage
    // does with an operation whose sending was cut short.
    auto done = conn.execute(
        "INSERT INTO ops(seq,op_id,entity_type,entity_id,operation,data,state,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
        i, fmt::format("op-{:05}", i), "PAGE", fmt::format("page-{:04}", i % kEntities), "UPDATE",
        fmt::format(R"({{"title":"правка номер {} с текстом подлиннее, чтобы строки заняли место"}})", i),
        i == 1 ? "inflight" : "pending", i);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  raw_exec(conn, "COMMIT");
  // The cursor, the snapshot keys and legacy_node_copy are planted to be found gone after a
  // salvage, while user_id has to survive it.
  raw_exec(conn,
           "INSERT INTO meta(key,value) VALUES('user_id','u1'),('cursor','c9'),('snapshot_offset','5'),"
           "('snapshot_after','a'),('snapshot_baseline','b'),('legacy_node_copy','1')");
}

// Page numbers count from 1, as SQLite's do, so the byte offset of a page is (number - 1) * size.
struct Page {
  std::int64_t number = 0;
  std::int64_t size = 0;
};

// A leaf page of `table` from the middle of its tree (in key order).
Page middle_leaf(const fs::path& path, std::string_view table) {
  // Ordering by dbstat's path gives the leaves in key order, not in file order. With 9 leaves the
  // result is the one at index 4, so the first and last keys of the table lie on other pages. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  auto conn = raw_open(path);
  auto leaves = conn.query_all(
      "SELECT pageno FROM dbstat WHERE name=?1 AND pagetype='leaf' ORDER BY path",
      [](const kernel::db::Row& row) { return row.get<std::int64_t>(0); }, table);
  EXPECT_TRUE(leaves.has_value()) << (leaves ? "" : leaves.error().message);
  EXPECT_GE(leaves->size(), 5u);
  return Page{(*leaves)[leaves->size() / 2], raw_one<std::int64_t>(conn, "PRAGMA page_size")};
}

void break_page(const fs::path& path, Page page) {
  // The whole page goes, its type byte included, so SQLite can no longer take it for a tree page.
  // Page 7 of 16384 bytes, for example, is overwritten from offset 98304.
  scribble(path, static_cast<std::uint64_t>((page.number - 1) * page.size),
           static_cast<std::size_t>(page.size), '\xAB');
}

// Points the page's first free block far outside the page: the tree still reads, the quick check
// reports the page.
void break_free_space(const fs::path& path, Page page) {
  // Bytes 1 and 2 of a leaf's header hold the offset of its first free block. Both become 0xFF,
  // giving 65535, which lies beyond the end of a 16384-byte page. The offset used here holds for
  // pages other than page 1, where the file header comes first.
  scribble(path, static_cast<std::uint64_t>((page.number - 1) * page.size + 1), 2, '\xFF');
}

// The log files that move along with a database are left out, so one move counts as one entry. The
// order is whatever the directory gives; the tests that take front() first check that there is
// exactly one.
std::vector<fs::path> moved_aside(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(path.filename().string() + ".bitaya-") && !name.ends_with("-shm") &&
        !name.ends_with("-wal")) {
      out.push_back(entry.path());
    }
  }
  return out;
}

// The same stamp is used for three moves, so the names collide and the counter has to tell them
// apart. The milliseconds (.006) do not appear in the name.
TEST(SalvageMoveAside, StampedNamesWithCounterAndLogFiles) {
  TempDir dir;
  const auto path = dir / "sync.db";
  write_file(path, "main");
  write_file(path.native() + "-wal", "wal");
  write_file(path.native() + "-shm", "shm");
  const std::int64_t stamp = 1704164645006;  // 2024-01-02T03:04:05.006Z

  auto first = store::salvage::move_aside_at(path, stamp);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->native(), path.native() + ".bitaya-20240102-030405Z");
  EXPECT_EQ(read_file(*first), "main");
  EXPECT_EQ(read_file(first->native() + "-wal"), "wal");
  EXPECT_EQ(read_file(first->native() + "-shm"), "shm");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.native() + "-wal"));

  // The path is free again after the first move, so a new file can stand there. It has no log
  // files this time, and the second move must not produce any.
  write_file(path, "second");
  auto second = store::salvage::move_aside_at(path, stamp);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->native(), path.native() + ".bitaya-20240102-030405Z-2");
  EXPECT_EQ(read_file(*second), "second");
  EXPECT_FALSE(fs::exists(second->native() + "-wal"));

  write_file(path, "third");
  auto third = store::salvage::move_aside_at(path, stamp);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->native(), path.native() + ".bitaya-20240102-030405Z-3");

  // With nothing to move, the result is an error and not a name that leads nowhere.
  auto missing = store::salvage::move_aside_at(dir / "nothing.db", stamp);
  EXPECT_FALSE(missing.has_value());
}

TEST(SalvageRecord, WrittenInFieldOrderAndReadStrictly) {
  Recovery r;
  r.at = 5;
  r.moved_to = "/x/sync.db.bitaya-1";
  r.reason = "причина";
  // Filled in with ops first, yet the text below has entities first: the counts are written in key
  // order, which keeps the text the same for equal records.
  r.saved = {{"ops", 3}, {"entities", 2}};
  r.ops_saved = 1;
  r.ops_complete = true;
  r.message = "m";
  r.in_progress = false;
  auto text = store::salvage::recovery_json(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"at":5,"movedTo":"/x/sync.db.bitaya-1","reason":"причина","saved":{"entities":2,"ops":3},)"
            R"("opsSaved":1,"opsComplete":true,"message":"m","inProgress":false})");
  EXPECT_EQ(store::salvage::parse_recovery(*text), r);

  // An unknown member is ignored, so a record with additions still reads, while the loop below
  // shows that the absence of any one of the eight listed members makes the whole record
  // unreadable.
  auto extra = Json::parse(*text);
  extra["other"] = 1;
  EXPECT_EQ(store::salvage::parse_recovery(extra.dump()), r);
  for (const char* key :
       {"at", "movedTo", "reason", "saved", "opsSaved", "opsComplete", "message", "inProgress"}) {
    auto missing = Json::parse(*text);
    missing.erase(key);
    EXPECT_FALSE(store::salvage::parse_recovery(missing.dump()).has_value()) << key;
  }
  EXPECT_FALSE(store::salvage::parse_recovery("{").has_value());

  // Operations kept aside add a member of their own at the end; without it they are not.
  r.ops_kept_aside = true;
  auto kept = store::salvage::recovery_json(r);
  ASSERT_TRUE(kept.has_value());
  // The expected text is the earlier one without its closing brace, then the new member. The flag
  // is written just when it is true, so a record without it still parses.
  EXPECT_EQ(*kept, text->substr(0, text->size() - 1) + R"(,"opsKeptAside":true})");
  EXPECT_EQ(store::salvage::parse_recovery(*kept), r);

  // The byte 0xFF cannot occur in UTF-8, so the path cannot be put into JSON. The answer is an
  // empty result, which the caller has to handle.
  r.moved_to = "/x/\xff";
  EXPECT_FALSE(store::salvage::recovery_json(r).has_value());
}

TEST(SalvageCheck, Verdicts) {
  TempDir dir;
  const std::string_view tables[] = {"meta", "entities", "ops", "contents"};

  auto conn = raw_open(dir / "foreign.db");
  raw_exec(conn, "CREATE TABLE meta(k); CREATE TABLE entities(x); CREATE TABLE contents(y)");
  EXPECT_FALSE(store::salvage::is_blank(conn));
  // Three of the four required tables are there, and the reason names the one that is not. The
  // quick check is off, so this verdict comes from the table list alone.
  auto foreign = store::salvage::check(conn, tables, false);
  ASSERT_TRUE(std::holds_alternative<store::salvage::Damaged>(foreign));
  EXPECT_EQ(std::get<store::salvage::Damaged>(foreign).reason, "чужой формат: нет таблицы ops");

  // A table called ops with a single unrelated column is enough: the check looks for the tables by
  // name and does not compare their columns.
  raw_exec(conn, "CREATE TABLE ops(z)");
  EXPECT_TRUE(std::holds_alternative<store::salvage::Healthy>(store::salvage::check(conn, tables, true)));

  auto blank = raw_open(dir / "blank.db");
  EXPECT_TRUE(store::salvage::is_blank(blank));
}

TEST(SalvageCheck, QuickCheckLinesMakeTheReason) {
  TempDir dir;
  const auto path = dir / "sync.db";
  build_store(path);
  break_free_space(path, middle_leaf(path, "entities"));

  auto conn = raw_open(path);
  std::vector<std::string> lines;
  // The expected reason is taken from the file itself, because the wording and page numbers depend
  // on how SQLite laid the file out.
  ASSERT_TRUE(conn.for_each("PRAGMA quick_check(5)",
                            [&](const kernel::db::Row& row) { lines.push_back(*row.get<std::string>(0)); })
                  .has_value());
  ASSERT_FALSE(lines.empty());
  // Makes sure the damage was noticed at all; otherwise the comparison below would be made against
  // "ok".
  ASSERT_NE(lines.front(), "ok");
  std::string joined;
  // Lines are joined by "; " with none in front, so lines A and B make the reason "quick_check: A;
  // B".
  for (const auto& line : lines) joined += (joined.empty() ? "" : "; ") + line;

  const std::string_view tables[] = {"meta", "entities", "ops", "contents"};
  auto verdict = store::salvage::check(conn, tables, true);
  ASSERT_TRUE(std::holds_alternative<store::salvage::Damaged>(verdict));
  EXPECT_EQ(std::get<store::salvage::Damaged>(verdict).reason, "quick_check: " + joined);
  // Unchecked, the same file is judged by its tables alone.
  EXPECT_TRUE(std::holds_alternative<store::salvage::Healthy>(store::salvage::check(conn, tables, false)));
}

TEST(SalvageCopy, UncheckedOpeningIgnoresADamagedInnerPage) {
  TempDir dir;
  const auto path = dir / "sync.db";
  build_store(path);
  // The broken leaf holds entity rows, which this opening does not read, so the store opens in its
  // normal mode and the damage stays unnoticed. The same kind of damage under checked() leads to a
  // salvage in the BrokenQueue tests.
  break_page(path, middle_leaf(path, "entities"));
  auto store = open_store(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->mode(), store::Mode::Normal);
  EXPECT_FALSE(store->salvage_record());
  EXPECT_TRUE(moved_aside(path).empty());
}

TEST(SalvageCopy, GarbageFirstPageGivesAFreshStoreAndTheUnreadableMessage) {
  TempDir dir;
  const auto path = dir / "sync.db";
  // There is no SQLite header and no table behind it, so nothing can be copied. The default
  // options suffice here, since the file fails as soon as SQLite reads its start.
  write_file(path, std::string(8192, 'x'));
  auto store = open_store(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->salvage_record());
  const auto& r = *store->salvage_record();
  auto moved = moved_aside(path);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(r.moved_to, moved.front().string());
  EXPECT_EQ(read_file(moved.front()), std::string(8192, 'x'));
  EXPECT_TRUE(r.saved.empty());
  EXPECT_EQ(r.ops_saved, 0u);
  // A queue that could not be read is not reported as whole, even though zero operations were
  // carried over. Compare the foreign file below, where zero operations do count as complete.
  EXPECT_FALSE(r.ops_complete);
  EXPECT_FALSE(r.in_progress);
  EXPECT_EQ(r.reason, "file is not a database");
  EXPECT_EQ(r.message,
            fmt::format("Локальная база Диска не читалась (file is not a database). Она сохранена рядом "
                        "как «{}» и не удалена; копия заново загрузится с узла. Неотправленные правки из "
                        "неё прочитать не удалось.",
                        moved.front().filename().string()));
  // The store in the damaged file's place is a full one at the current schema, not an empty file.
  EXPECT_EQ(raw_one<std::int64_t>(main_conn(*store).conn(), "PRAGMA user_version"), store::kSchemaVersion);
  EXPECT_EQ(store->recovery(), r);
  EXPECT_TRUE(store->has_reader());
}

TEST(SalvageCopy, ADamagedHeadIsReadBehindItAndEveryRowKept) {
  TempDir dir;
  const auto path = dir / "sync.db";
  build_store(path);
  // Only the 16-byte signature at the start of the file is overwritten. The schema and the rows
  // behind it are intact, so the reason is the same as for pure garbage but the whole content can
  // be recovered.
  scribble(path, 0, 16, '\xAB');
  const std::string damaged = read_file(path);
  auto store = open_store(path, checked());
  ASSERT_TRUE(store && store->salvage_record());
  const auto& r = *store->salvage_record();
  auto moved = moved_aside(path);
  ASSERT_EQ(moved.size(), 1u) << "nothing but the kept file is left beside the store";
  // The contents are compared inside EXPECT_TRUE so that a failure prints the short message and
  // not two whole binary files.
  EXPECT_TRUE(read_file(moved.front()) == damaged) << "the kept file is not changed";
  EXPECT_EQ(r.reason, "file is not a database");
  EXPECT_TRUE(r.ops_complete);
  EXPECT_EQ(r.ops_saved, static_cast<std::uint64_t>(kOps));
  EXPECT_EQ(r.saved.at("entities"), static_cast<std::uint64_t>(kEntities));
  auto& conn = main_conn(*store).conn();
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT value FROM meta WHERE key='user_id'"), "u1");
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT op_id FROM ops WHERE seq=2000"), "op-02000");
}

TEST(SalvageCopy, ForeignFileIsMovedAsideAndWhatItHasIsKept) {
  TempDir dir;
  const auto path = dir / "sync.db";
  {
    // The inner scope closes this connection before the store opens the file and moves it aside.
    auto conn = raw_open(path);
    raw_exec(conn,
             "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO meta "
             "VALUES('user_id','u7');"
             "CREATE TABLE entities(x); CREATE TABLE contents(y)");
  }
  auto store = open_store(path);
  ASSERT_TRUE(store && store->salvage_record());
  const auto& r = *store->salvage_record();
  EXPECT_EQ(r.reason, "чужой формат: нет таблицы ops");
  EXPECT_TRUE(r.ops_complete);  // the copy never had a queue: nothing of it was lost
  EXPECT_EQ(r.saved.at("meta"), 1u);
  // The foreign entities table is empty. A table that was read and had no rows is listed with 0,
  // not left out.
  EXPECT_EQ(r.saved.at("entities"), 0u);
  EXPECT_EQ(store->meta("user_id").value(), "u7");
  EXPECT_EQ(r.message,
            fmt::format("Локальная база Диска была повреждена (чужой формат: нет таблицы ops). Она сохранена "
                        "рядом как «{}»; все неотправленные правки (0) перенесены в новую, копия заново "
                        "сверится с узлом.",
                        fs::path(r.moved_to).filename().string()));
}

// The damage is in the middle of the queue while the entities stay intact, so a test can tell a
// partly lost table from one that was copied whole.
class BrokenQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "sync.db";
    build_store(path_);
    break_page(path_, middle_leaf(path_, "ops"));
  }
  TempDir dir_;
  fs::path path_;
};

TEST_F(BrokenQueue, ReadableRowsAreSalvagedAroundTheBrokenPage) {
  // Taken before the opening so that the record's time can be bounded from below.
  const auto before = store::now_ms();
  auto store = open_store(path_, checked());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->salvage_record());
  const Recovery r = *store->salvage_record();

  auto moved = moved_aside(path_);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(r.moved_to, moved.front().string());
  // The quick check itself stops at the garbage page: its error is the reason.
  EXPECT_EQ(r.reason, "database disk image is malformed");
  EXPECT_GE(r.at, before);
  EXPECT_FALSE(r.in_progress);
  EXPECT_FALSE(r.ops_complete);

  auto& conn = main_conn(*store).conn();
  const auto ops = raw_one<std::int64_t>(conn, "SELECT count(*) FROM ops");
  // Just the rows of the one broken leaf are lost. How many that is depends on the page layout, so
  // the test gives a range: some are missing, but fewer than 300.
  EXPECT_GT(ops, kOps - 300);
  EXPECT_LT(ops, kOps);
  EXPECT_EQ(r.saved.at("ops"), static_cast<std::uint64_t>(ops));
  EXPECT_EQ(r.ops_saved, static_cast<std::uint64_t>(ops));
  // The first and last operations lie on either side of the broken leaf; having both proves that
  // reading goes on after the gap and does not stop at it.
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM ops WHERE seq IN (1, 2000)"), 2);
  // Operation 1 was in flight in the damaged store. It comes over as pending with no waiting time,
  // so it will be sent again and not wait for an answer to a sending that has ended.
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT state||':'||next_try_at FROM ops WHERE seq=1"), "pending:0");
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT op_id FROM ops WHERE seq=2000"), "op-02000");

  EXPECT_EQ(r.saved.at("entities"), static_cast<std::uint64_t>(kEntities));
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM entities"), kEntities);
  EXPECT_EQ(r.saved.at("legacy_temp"), 0u);
  // Nine tables are counted, those with no rows included, such as legacy_temp.
  EXPECT_EQ(r.saved.size(), 9u);

  // The exchange with the node starts anew; the account's own keys stay.
  EXPECT_EQ(raw_one<std::int64_t>(
                conn,
                "SELECT count(*) FROM meta WHERE key IN ('cursor','snapshot_offset','snapshot_after',"
                "'snapshot_baseline','legacy_node_copy')"),
            0);
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT value FROM meta WHERE key='user_id'"), "u1");

  EXPECT_EQ(
      r.message,
      fmt::format(
          "Локальная база Диска была повреждена ({}). Она сохранена рядом как «{}»; спасено "
          "неотправленных правок: {}, часть очереди прочитать не удалось. Копия заново сверится с узлом.",
          r.reason, moved.front().filename().string(), ops));
  // The record must be the same by each way of reaching it: returned by the opening, stored as
  // text in meta, and given by recovery().
  auto stored = raw_one<std::string>(conn, "SELECT value FROM meta WHERE key='recovered'");
  EXPECT_EQ(store::salvage::parse_recovery(stored), r);
  EXPECT_EQ(store->recovery(), r);
}

TEST_F(BrokenQueue, AnInterruptedSalvageIsFinishedWithoutDuplicates) {
  std::int64_t full = 0;
  Recovery first;
  {
    auto store = open_store(path_, checked());
    ASSERT_TRUE(store && store->salvage_record());
    first = *store->salvage_record();
    auto& conn = main_conn(*store).conn();
    full = raw_one<std::int64_t>(conn, "SELECT count(*) FROM ops");
    // As if the program stopped after the first batches: the later rows are not there yet and the
    // record still says the salvage runs.
    raw_exec(conn, "DELETE FROM ops WHERE seq > 700; DELETE FROM entities WHERE id >= 'page-0300'");
    Recovery running = first;
    // The running flag is what makes the next opening resume, and moved_to, kept from the first
    // record, tells it which file to read from.
    running.in_progress = true;
    running.message.clear();
    store::salvage::save_recovery(conn, running);
  }
  // Holds because the broken leaf, in the middle of the queue, lies above operation 700, so the
  // first 700 rows are all there.
  const auto missing_ops = full - 700;

  auto store = open_store(path_, checked());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->salvage_record());
  const auto& r = *store->salvage_record();
  EXPECT_FALSE(r.in_progress);
  EXPECT_EQ(r.moved_to, first.moved_to);
  EXPECT_EQ(r.reason, first.reason);
  // `saved` counts what this run inserted, while `ops_saved` below counts the unsent operations
  // now in the store. If 1900 operations were readable, the second run reports 1200 in the first
  // and 1900 in the second.
  EXPECT_EQ(r.saved.at("ops"), static_cast<std::uint64_t>(missing_ops));
  EXPECT_EQ(r.saved.at("entities"), static_cast<std::uint64_t>(kEntities - 300));
  EXPECT_EQ(moved_aside(path_).size(), 1u);  // no second move

  auto& conn = main_conn(*store).conn();
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM ops"), full);
  // Rows copied before the interruption are met again when the kept file is read a second time; as
  // many distinct ids as rows shows that none went in twice.
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(DISTINCT op_id) FROM ops"), full);
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM entities"), kEntities);
  EXPECT_EQ(r.ops_saved, static_cast<std::uint64_t>(full));
}

TEST_F(BrokenQueue, ARecordWhoseCopyIsGoneStartsNoSalvage) {
  {
    auto store = open_store(path_, checked());
    ASSERT_TRUE(store && store->salvage_record());
    Recovery running = *store->salvage_record();
    running.in_progress = true;
    store::salvage::save_recovery(main_conn(*store).conn(), running);
    // The record still says that a salvage is running, but the file it names is gone. The next
    // opening must then give a usable store and not fail or look for the rows again.
    fs::remove(running.moved_to);
  }
  auto store = open_store(path_, checked());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->salvage_record());
}

TEST(SalvageCopy, AnOlderCopyGivesWhatItHas) {
  TempDir dir;
  const auto old_path = dir / "old.db";
  {
    // Schema step 4: no device ids, no legacy_temp and no served tables yet.
    auto conn = raw_open(old_path);
    // The steps are applied in order and the loop ends at the first number above 4, so the file
    // has the older schema and a matching user_version.
    for (const auto& s : store::schema_steps()) {
      if (s.number > 4) break;
      raw_exec(conn, s.batch);
      raw_exec(conn, s.set_user_version);
    }
    // One operation in each of four states, to tell rows that are merely copied from those that
    // count as unsent.
    raw_exec(conn,
             "INSERT INTO ops(op_id,entity_type,entity_id,operation,state,created_at) VALUES"
             "('a','PAGE','p','UPDATE','pending',1),('b','PAGE','p','DELETE','failed',2),"
             "('c','PAGE','p','UPDATE','done',3),('d','PAGE','q','CREATE','inflight',4)");
  }
  auto store = open_store(dir / "fresh" / "sync.db");
  ASSERT_TRUE(store);
  auto& conn = main_conn(*store).conn();

  // The copying functions read the damaged side under the schema name b, so the old file has to be
  // attached by that name.
  raw_exec(conn, fmt::format("ATTACH DATABASE '{}' AS b", old_path.string()));
  auto legacy = store::salvage::copy_table(conn, "legacy_temp");
  // A table the old copy does not have counts as completely copied with no rows, since nothing of
  // it was lost.
  EXPECT_TRUE(legacy.complete);
  EXPECT_EQ(legacy.inserted, 0u);
  EXPECT_TRUE(store::salvage::columns(conn, "b", "legacy_temp").empty());
  // The current table has one column more than the old one. Copied rows leave device_id NULL, as
  // the count further down shows.
  EXPECT_EQ(store::salvage::columns(conn, "b", "ops").size(), 15u);
  EXPECT_EQ(store::salvage::columns(conn, "main", "ops").size(), 16u);
  // The statement cache is emptied first, so that no statement prepared against b outlives the
  // attachment.
  conn.clear_cache();
  raw_exec(conn, "DETACH DATABASE b");

  auto salvaged = store::salvage::salvage(conn, old_path, "проверка");
  ASSERT_TRUE(salvaged) << salvaged.error().message;
  const Recovery& r = *salvaged;
  EXPECT_TRUE(r.ops_complete);
  // All four rows are copied, the finished one too, but that one is not an unsent edit: 4 in
  // `saved`, 3 in `ops_saved` and in the message.
  EXPECT_EQ(r.saved.at("ops"), 4u);
  EXPECT_EQ(r.ops_saved, 3u);  // pending, failed and the one that was being sent
  EXPECT_EQ(r.saved.at("legacy_temp"), 0u);
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM ops WHERE device_id IS NULL"), 4);
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT state FROM ops WHERE op_id='d'"), "pending");
  EXPECT_EQ(r.message,
            "Локальная база Диска была повреждена (проверка). Она сохранена рядом как «old.db»; все "
            "неотправленные правки (3) перенесены в новую, копия заново сверится с узлом.");
}

// A store whose first bytes are garbage: every row still reads behind them.
class DamagedHead : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "sync.db";
    build_store(path_);
    {
      // The address is added and the connection closed before the head is overwritten, since
      // SQLite would refuse the file afterwards. The snapshot in damaged_ is taken last, so it
      // shows the file as the salvage will find it.
      auto conn = raw_open(path_);
      raw_exec(conn, "INSERT INTO meta(key,value) VALUES('node_url','https://a.example')");
    }
    scribble(path_, 0, 16, '\xAB');
    damaged_ = read_file(path_);
  }
  // The store as the next opening finds it, with room again: the damaged file is named by the
  // record, kept as it was, and its whole queue carried over.
  void expect_carried_whole() {
    auto store = open_store(path_, checked());
    ASSERT_TRUE(store);
    EXPECT_FALSE(store::salvage::read_marker(path_)) << "the marker goes once the record names the file";
    auto moved = moved_aside(path_);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(read_file(moved.front()) == damaged_) << "the kept file is not changed";
    auto record = store->recovery();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->moved_to, moved.front().string());
    EXPECT_FALSE(record->in_progress);
    EXPECT_TRUE(record->ops_complete);
    EXPECT_EQ(record->ops_saved, static_cast<std::uint64_t>(kOps));
    auto& conn = main_conn(*store).conn();
    EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM ops"), kOps);
    EXPECT_EQ(raw_one<std::string>(conn, "SELECT value FROM meta WHERE key='user_id'"), "u1");
    EXPECT_EQ(raw_one<std::string>(conn, "SELECT value FROM meta WHERE key='node_url'"), "https://a.example");
  }
  TempDir dir_;
  fs::path path_;
  std::string damaged_;
};

TEST_F(DamagedHead, AFullDiskWhileTheFreshStoreIsMadeLeavesTheKeptFileNamed) {
  {
    // The full disk lasts as long as this object, so the opening in expect_carried_whole, after
    // the scope, has room again.
    FaultyVfs vfs;
    vfs.faults().writes_full = true;
    auto store = store::Store::open(path_, checked());
    EXPECT_FALSE(store.has_value()) << "no store opens in the damaged one's place";
    // No fresh store was made that could hold a record, so the marker is what still ties the path
    // to the moved file. Without it the next opening could not know that there is a queue to carry
    // over.
    auto marker = store::salvage::read_marker(path_);
    ASSERT_TRUE(marker);
    auto moved = moved_aside(path_);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(marker->moved_to, moved.front());
  }
  expect_carried_whole();
}

// The moments a kill can cut a salvage at, each left as the kill leaves it: the name written down
// and nothing moved yet; the file moved; the fresh store made and nothing in it yet.
struct KillCase {
  std::string name;
  bool moved;
  // Makes sense only together with `moved`: the fresh store is renamed onto the original path and
  // would otherwise replace the damaged file.
  bool fresh_store;
};

class SalvageKilled : public DamagedHead, public ::testing::WithParamInterface<KillCase> {};

TEST_P(SalvageKilled, TheNextOpeningCarriesTheQueueOver) {
  const KillCase& c = GetParam();
  const fs::path target = kernel::fs::damaged_aside_name(path_, store::now_ms());
  // The order is the point: the name is written down before the file is moved, so a kill between
  // the two steps leaves a marker whose target does not exist yet, which is the first case below.
  ASSERT_TRUE(store::salvage::write_marker(path_, {target, "file is not a database"}));
  if (c.moved) {
    ASSERT_TRUE(kernel::fs::move_damaged_to(path_, target));
  }
  if (c.fresh_store) {
    // A store made as a fresh one is, in a folder of its own, then put in the damaged one's place.
    ASSERT_TRUE(open_store(dir_ / "fresh" / "sync.db"));
    fs::rename(dir_ / "fresh" / "sync.db", path_);
  }
  expect_carried_whole();
}

// The case names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Moments, SalvageKilled,
                         ::testing::Values(KillCase{"NameWrittenNothingMoved", false, false},
                                           KillCase{"Moved", true, false},
                                           KillCase{"MovedFreshStoreMade", true, true}),
                         [](const auto& info) { return info.param.name; });

// The disk fills at some write of the salvage: no copied operation stands in the fresh store without
// the damaged copy's server stamp beside it, a record that says the queue is whole has every
// operation in the store, and the next opening with room carries the rest over.
TEST(SalvageFullDisk, TheCarriedCountIsWhatWasWrittenAndTheServerGoesInFirst) {
  // Several batches are needed for a cut to fall between them; the last one holds just ten rows.
  constexpr int kQueue = 3 * store::kSalvageBatchRows + 10;  // four batches
  TempDir dir;
  const fs::path damaged = dir / "damaged.db";
  {
    auto store = open_store(damaged);
    ASSERT_TRUE(store);
    auto& conn = main_conn(*store).conn();
    raw_exec(conn, "BEGIN");
    for (int i = 1; i <= kQueue; ++i) {
      auto done = conn.execute(
          "INSERT INTO ops(seq,op_id,entity_type,entity_id,operation,data,state,created_at) "
          "VALUES(?1,?2,'PAGE','p1','UPDATE','{\"title\":\"t\"}','pending',?1)",
          i, fmt::format("op-{:05}", i));
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
    raw_exec(conn, "COMMIT");
    raw_exec(conn, "INSERT INTO meta(key,value) VALUES('user_id','u1'),('node_url','https://a.example')");
  }
  scribble(damaged, 0, 16, '\xAB');

  int run = 0;
  // One salvage of a fresh copy that finds room for `budget` writes; the operations it left in the file.
  auto salvage_with_room_for = [&](int budget) -> std::int64_t {
    // A new folder for every run, so no run sees what another left behind. After the call `run`
    // still names the folder, and the loop at the end uses it to open the same store again.
    const fs::path path = dir / std::to_string(++run) / "sync.db";
    fs::create_directories(path.parent_path());
    fs::copy_file(damaged, path);
    {
      FaultyVfs vfs;
      vfs.faults().writes_left = budget;
      // The opening may succeed or fail, depending on where the room ran out. Both are acceptable;
      // what is checked is that whatever remains is consistent.
      auto store = store::Store::open(path, checked());
      if (store && (*store)->salvage_record()) {
        const auto& r = *(*store)->salvage_record();
        const auto in_file = raw_one<std::int64_t>(main_conn(**store).conn(), "SELECT count(*) FROM ops");
        if (r.ops_complete) {
          EXPECT_EQ(in_file, kQueue) << "a queue counted whole is whole, room for " << budget;
        }
        // The record may count fewer operations than the file holds, but not more, or it would
        // claim edits that were never written.
        EXPECT_LE(r.saved.at("ops"), static_cast<std::uint64_t>(in_file));
      }
    }
    std::int64_t ops = 0;
    // The damaged file may have been moved with no store made in its place yet; that counts as no
    // operations, and so does a store without an ops table.
    if (fs::exists(path)) {
      auto conn = raw_open(path);
      ops = conn.query_one<std::int64_t>("SELECT count(*) FROM ops").value_or(0);
      // Operations without node_url would be edits with no sign of which server they belong to, so
      // the address has to be in the store before the first batch of operations.
      if (ops > 0) {
        auto stamp = conn.query_one<std::string>("SELECT value FROM meta WHERE key='node_url'");
        EXPECT_EQ(stamp.value_or("<none>"), "https://a.example") << ops << " operations copied, room for " << budget;
      }
    }
    return ops;
  };
  // With room enough, the whole salvage and how many writes it takes.
  int all = 0;
  {
    FaultyVfs vfs;
    const fs::path path = dir / "whole" / "sync.db";
    fs::create_directories(path.parent_path());
    fs::copy_file(damaged, path);
    ASSERT_TRUE(open_store(path, checked()));
    // Read after the temporary store is closed, so the writes made on closing are counted too.
    // This is the upper end of the search below.
    all = vfs.faults().writes.load();
  }
  // The least room in which some operation is written: there the first batch went in, the rest not.
  int lo = 0;
  int hi = all;
  // Binary search: from `hi` writes on, operations get into the store; below `lo` none do. With 40
  // writes in all, the first try is 20; if operations were written, the next is 10, and if none
  // were then, the search goes on from 11. It relies on more room not leading to fewer operations.
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (salvage_with_room_for(mid) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // The cut is made at the first possible point and slightly later, to hit other moments of the
  // copying.
  for (int budget : {lo, lo + 2, lo + 5}) {
    SCOPED_TRACE(budget);
    // Run anew even for `lo`, because the last run of the search may have had a different budget
    // and `run` must name this one's folder.
    const std::int64_t ops = salvage_with_room_for(budget);
    // Only the smallest budget is sure to stop partway; with a few writes more the queue may
    // already be whole.
    if (budget == lo) {
      EXPECT_LT(ops, kQueue) << "the room ran out while the queue was copied";
    }
    // The next opening, with room again.
    const fs::path path = dir / std::to_string(run) / "sync.db";
    auto store = open_store(path, checked());
    ASSERT_TRUE(store);
    EXPECT_EQ(raw_one<std::int64_t>(main_conn(*store).conn(), "SELECT count(*) FROM ops"), kQueue);
    auto record = store->recovery();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->ops_complete);
    EXPECT_FALSE(record->in_progress);
    // A failed read is treated as a missing value, so either one fails the comparison.
    EXPECT_EQ(store->meta("node_url").value_or(std::nullopt), std::optional<std::string>("https://a.example"));
  }
}

TEST(SalvageRecovery, ShownForAWeek) {
  TempDir dir;
  auto store = open_store(dir / "sync.db");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->recovery());
  Recovery r;
  r.moved_to = "/m";
  r.reason = "r";
  // One millisecond past the time for which a record is shown.
  r.at = store::now_ms() - store::kRecoveryShownMs - 1;
  store::salvage::save_recovery(main_conn(*store).conn(), r);
  EXPECT_FALSE(store->recovery());
  EXPECT_TRUE(store->meta("recovered").value().has_value());  // it stays in meta
  // The minute to spare keeps a slow run from crossing the limit between saving and reading.
  r.at = store::now_ms() - store::kRecoveryShownMs + 60'000;
  store::salvage::save_recovery(main_conn(*store).conn(), r);
  EXPECT_EQ(store->recovery(), r);
  // Text that does not parse counts as no record, so a spoiled value in meta does not cause an
  // error.
  ASSERT_TRUE(store->set_meta("recovered", "{not json").has_value());
  EXPECT_FALSE(store->recovery());
}

}  // namespace
}  // namespace q7::sync::test
