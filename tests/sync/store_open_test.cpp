// Opening `sync.db`: folders, schema steps from every earlier version (frozen files under
// tests/sync/schema), a newer schema read-only, the reset of interrupted sends, read-only paths, and
// the reader connection that read scopes use.
#include "store_fixture.h"
#include "sync/store/limits.h"
#include "sync/store/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace q7::sync::test {
namespace {

using store::Mode;
using store::OpenOptions;

OpenOptions plenty_of_space() {
  return OpenOptions{.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); }};
}

std::vector<std::string> column_names(kernel::db::Connection& conn, const std::string& table) {
  auto names = conn.query_all(fmt::format("PRAGMA table_info(\"{}\")", table),
                              [](const kernel::db::Row& row) { return row.get<std::string>(1); });
  EXPECT_TRUE(names.has_value());
  return names ? *names : std::vector<std::string>{};
}

// type, name, sql of every schema object, by name.
std::map<std::string, std::string> schema_of(kernel::db::Connection& conn) {
  std::map<std::string, std::string> out;
  auto rows = conn.for_each(
      "SELECT type, name, coalesce(sql,'') FROM sqlite_master", [&](const kernel::db::Row& row) {
        out[*row.get<std::string>(1)] = *row.get<std::string>(0) + ": " + *row.get<std::string>(2);
      });
  EXPECT_TRUE(rows.has_value());
  return out;
}

// The schema an earlier program left at version `step`, as checked in under tests/sync/schema: frozen
// text, so that changing an old step of today's program cannot go unnoticed here.
std::string frozen_schema(int step) {
  const char* root = std::getenv("Q7_TEST_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "Q7_TEST_SOURCE_DIR is not set";
  const fs::path file =
      fs::path(root ? root : ".") / "tests" / "sync" / "schema" / ("v" + std::to_string(step) + ".sql");
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << "no frozen schema " << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds a file at schema version `step` (0: an empty file) as an earlier program left it, with a
// few rows that must survive the upgrade.
void make_file_at_step(const fs::path& path, int step) {
  auto conn = raw_open(path);
  raw_exec(conn, "PRAGMA journal_mode=WAL");
  if (step >= 1) raw_exec(conn, frozen_schema(step));
  if (step >= 1) {
    raw_exec(conn,
             "INSERT INTO entities(entity_type,id,data,updated_at) VALUES('PAGE','p1','{\"name\":\"P\"}',1);"
             "INSERT INTO ops(op_id,entity_type,entity_id,operation,state,next_try_at,created_at) "
             "VALUES('op1','PAGE','p1','UPDATE','inflight',99,1);"
             "INSERT INTO meta(key,value) VALUES('user_id','u1');");
  }
}

TEST(StoreOpen, NewFolderGetsEveryStep) {
  TempDir dir;
  const auto path = dir / "accounts" / "abc" / "sync.db";
  auto store = open_store(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_EQ(store->mode(), Mode::Normal);
  EXPECT_FALSE(store->read_only());
  EXPECT_TRUE(store->has_reader());
  EXPECT_FALSE(store->newer_schema());
  EXPECT_FALSE(store->salvage_record());

  auto lock = main_conn(*store);
  auto& conn = lock.conn();
  EXPECT_EQ(raw_one<std::int64_t>(conn, "PRAGMA user_version"), store::kSchemaVersion);
  EXPECT_EQ(raw_one<std::string>(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw_one<std::int64_t>(conn, "PRAGMA synchronous"), 2);
  EXPECT_EQ(raw_one<std::int64_t>(conn, "PRAGMA foreign_keys"), 1);

  const std::map<std::string, std::vector<std::string>> want = {
      {"meta", {"key", "value"}},
      {"entities",
       {"entity_type", "id", "workspace_id", "parent_id", "name_lc", "version", "data", "deleted",
        "local_dirty", "updated_at", "server_data"}},
      {"contents", {"attachment_id", "version_key", "blob", "size", "local", "last_access_at"}},
      {"ops",
       {"seq", "op_id", "entity_type", "entity_id", "operation", "data", "base_version", "blob",
        "workspace_id", "state", "attempts", "next_try_at", "last_error", "transfer", "created_at",
        "device_id"}},
      {"conflicts",
       {"id", "op_seq", "entity_type", "entity_id", "kind", "local_data", "local_blob", "server_version",
        "server_data", "server_blob", "created_at", "resolved_at", "resolution"}},
      {"perms", {"workspace_id", "role", "updated_at"}},
      {"idmap", {"local_id", "server_id"}},
      {"details", {"entity_type", "id", "version", "json", "fetched_at", "task_members"}},
      {"legacy_temp", {"entity_type", "id", "stamp"}},
      {"served", {"entity_type", "id", "json", "at"}},
  };
  for (const auto& [table, columns] : want) EXPECT_EQ(column_names(conn, table), columns) << table;

  auto schema = schema_of(conn);
  for (std::string_view index : {"entities_parent", "entities_ws", "entities_name", "ops_entity",
                                 "entities_id", "entities_parent_any", "ops_state", "search_docs_rank",
                                 "search_docs_name"}) {
    EXPECT_TRUE(schema.contains(std::string(index))) << index;
  }
}

TEST(StoreOpen, EveryEarlierStepReachesTheCurrentSchema) {
  TempDir dir;
  std::map<std::string, std::string> fresh;
  {
    auto store = open_store(dir / "fresh" / "sync.db");
    ASSERT_TRUE(store);
    fresh = schema_of(main_conn(*store).conn());
  }
  for (int step = 0; step < store::kSchemaVersion; ++step) {
    SCOPED_TRACE(step);
    const auto path = dir / ("step" + std::to_string(step)) / "sync.db";
    fs::create_directories(path.parent_path());
    make_file_at_step(path, step);
    auto store = open_store(path, plenty_of_space());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->mode(), Mode::Normal);
    auto lock = main_conn(*store);
    auto& conn = lock.conn();
    EXPECT_EQ(raw_one<std::int64_t>(conn, "PRAGMA user_version"), store::kSchemaVersion);
    EXPECT_EQ(schema_of(conn), fresh);
    if (step >= 1) {
      EXPECT_EQ(raw_one<std::string>(conn, "SELECT data FROM entities WHERE id='p1'"), "{\"name\":\"P\"}");
      EXPECT_EQ(raw_one<std::string>(conn, "SELECT state FROM ops WHERE op_id='op1'"), "pending");
      EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT next_try_at FROM ops WHERE op_id='op1'"), 0);
      EXPECT_EQ(raw_one<std::string>(conn, "SELECT value FROM meta WHERE key='user_id'"), "u1");
    }
  }
}

// The search index's rows as text: every row of the index's table and of the full-text table.
std::vector<std::string> search_rows(kernel::db::Connection& conn) {
  auto rows = conn.query_all(
      "SELECT 'd|' || doc || '|' || entity_type || '|' || id || '|' || coalesce(entity_rowid,'-') || '|' || "
      "coalesce(updated_at,'-') || '|' || coalesce(live,'-') || '|' || coalesce(name_lc,'-') || '|' || "
      "coalesce(deleted,'-') FROM search_docs "
      "UNION ALL SELECT 'f|' || rowid || '|' || coalesce(name,'-') || '|' || coalesce(key,'-') FROM search_fts "
      "ORDER BY 1",
      [](const kernel::db::Row& row) { return *row.get<std::string>(0); });
  EXPECT_TRUE(rows.has_value());
  return rows ? *rows : std::vector<std::string>{};
}

// A later step rewrote the search triggers (one upsert of the index's row where they inserted a bare row
// and then updated it): the same writes must leave the same index rows, numbers included, as the
// triggers of the step before did.
TEST(StoreOpen, TheSearchTriggersWriteWhatTheStepBeforeWrote) {
  TempDir dir;
  const auto earlier = dir / "earlier" / "sync.db";
  fs::create_directories(earlier.parent_path());
  make_file_at_step(earlier, 14);
  const auto current = dir / "current" / "sync.db";
  ASSERT_TRUE(open_store(current));
  // The writes the program makes, each waking a different road: new rows, rows stored again through an
  // upsert, a salvage's insert that skips rows it has, a renamed and a re-keyed row, a deletion flag, a
  // row deleted and stored again, a system folder, a row whose data is no JSON.
  const std::vector<std::string_view> writes = {
      "INSERT INTO entities(entity_type,id,name_lc,data,updated_at) VALUES"
      "('FOLDER','a','alpha','{\"key\":\"AK-1\"}',10),('PAGE','b','beta','{}',11),"
      "('FOLDER','s','_system.trash','{}',12),('PAGE','x',NULL,'not json',13)",
      "INSERT INTO entities(entity_type,id,name_lc,data,updated_at) VALUES('FOLDER','a','alpha two','{\"key\":\"AK-2\"}',"
      "14),('PAGE','c','delta','{}',14) ON CONFLICT(entity_type,id) DO UPDATE SET name_lc=excluded.name_lc, "
      "data=excluded.data, updated_at=excluded.updated_at",
      "INSERT OR IGNORE INTO entities(entity_type,id,name_lc,data,updated_at) VALUES('PAGE','c','epsilon','{}',15),"
      "('PAGE','d','zeta','{}',15)",
      "UPDATE entities SET name_lc='gamma', data='{\"key\":\"G-7\"}', updated_at=15 WHERE id='b'",
      "UPDATE entities SET id='b2' WHERE id='b'",
      "UPDATE entities SET deleted=1, updated_at=16 WHERE id='s'",
      "DELETE FROM entities WHERE id='x'",
      "INSERT INTO entities(entity_type,id,name_lc,data,deleted,updated_at) VALUES('PAGE','x','back','{}',1,17)",
      "UPDATE entities SET data='{\"key\":\"AK-3\"}' WHERE id='a'",
  };
  std::vector<std::vector<std::string>> seen;
  for (const fs::path& path : {earlier, current}) {
    auto conn = raw_open(path);
    // The earlier file holds the row every file at an earlier step is made with.
    if (path == current) raw_exec(conn, "INSERT INTO entities(entity_type,id,data,updated_at) VALUES('PAGE','p1','{\"name\":\"P\"}',1)");
    for (std::string_view sql : writes) raw_exec(conn, sql);
    seen.push_back(search_rows(conn));
  }
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_GE(seen[0].size(), 10u);
}

TEST(StoreOpen, AFailingStepLeavesTheFileAsItWas) {
  TempDir dir;
  const auto path = dir / "sync.db";
  make_file_at_step(path, 3);
  {
    auto conn = raw_open(path);
    // Step 6 creates this table: with it already there, step 6 fails after steps 4 and 5 ran.
    raw_exec(conn, "CREATE TABLE legacy_temp(x)");
  }
  auto store = store::Store::open(path, plenty_of_space());
  ASSERT_FALSE(store.has_value());
  ASSERT_TRUE(store.error().is<error::Db>()) << store.error().message();
  EXPECT_NE(store.error().message().find("legacy_temp"), std::string::npos) << store.error().message();

  auto conn = raw_open(path);
  EXPECT_EQ(raw_one<std::int64_t>(conn, "PRAGMA user_version"), 3);
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM sqlite_master WHERE name='details'"), 0);
  EXPECT_EQ(column_names(conn, "ops").back(), "created_at");
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT state FROM ops WHERE op_id='op1'"), "inflight");
}

TEST(StoreOpen, InterruptedSendsGoBackToTheQueue) {
  TempDir dir;
  const auto path = dir / "sync.db";
  {
    auto store = open_store(path);
    raw_exec(
        main_conn(*store).conn(),
        "INSERT INTO ops(op_id,entity_type,entity_id,operation,state,next_try_at,attempts,created_at) VALUES"
        "('a','PAGE','p','UPDATE','inflight',500,2,1),('b','PAGE','p','UPDATE','failed',700,3,1)");
  }
  auto store = open_store(path);
  auto& conn = main_conn(*store).conn();
  EXPECT_EQ(
      raw_one<std::string>(conn, "SELECT state||':'||next_try_at||':'||attempts FROM ops WHERE op_id='a'"),
      "pending:0:2");
  EXPECT_EQ(raw_one<std::string>(conn, "SELECT state||':'||next_try_at FROM ops WHERE op_id='b'"),
            "failed:700");
}

// Another connection may hold the file for a moment as the account starts (the program's own import
// closing its store, a reader): opening waits for it, from the first read of the file on, instead of
// failing and leaving the account without its store.
TEST(StoreOpen, WaitsForAnotherConnectionsLock) {
  TempDir dir;
  const auto path = dir / "sync.db";
  ASSERT_TRUE(open_store(path));
  auto opened = kernel::db::Connection::open(path.native(), kernel::db::OpenOptions{.standard_pragmas = false});
  ASSERT_TRUE(opened);
  std::optional<kernel::db::Connection> other(std::move(*opened));
  raw_exec(*other, "PRAGMA locking_mode=EXCLUSIVE");
  raw_exec(*other, "BEGIN EXCLUSIVE");
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw_exec(*other, "COMMIT");
    other.reset();
  });
  auto store = store::Store::open(path, plenty_of_space());
  release.get();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->mode(), Mode::Normal);
}

class NewerSchema : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(NewerSchema, OpensReadOnlyAndRefusesWritesWithItsOwnError) {
  TempDir dir;
  const auto path = dir / "sync.db";
  {
    auto store = open_store(path);
    put_all(*store, {entity("PAGE", "p1", Json::parse(R"({"name":"Страница"})"))});
  }
  {
    auto conn = raw_open(path);
    raw_exec(conn, fmt::format("PRAGMA user_version={}", GetParam()));
  }
  auto store = open_store(path, plenty_of_space());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->mode(), Mode::ReadOnly);
  EXPECT_TRUE(store->read_only());
  EXPECT_EQ(store->newer_schema(), GetParam());
  EXPECT_FALSE(store->has_reader());

  auto page = store->entities().entity("PAGE", "p1");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_TRUE(page->has_value());
  EXPECT_EQ((*page)->data["name"], "Страница");

  const std::string want =
      fmt::format("копия записана более новой версией программы: схема {}, эта версия знает {}", GetParam(),
                  store::kSchemaVersion);
  auto meta = store->set_meta("k", "v");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().message(), want);
  auto tx = store->with_tx([&](store::Tx& t) { return store->entities().put_remote_entity_tx(t, entity("PAGE", "p2")); });
  ASSERT_FALSE(tx.has_value());
  ASSERT_TRUE(tx.error().is<error::NewerSchema>());
  EXPECT_EQ(tx.error().message(), want);
  store.reset();

  auto conn = raw_open(path);
  EXPECT_EQ(raw_one<std::int64_t>(conn, "PRAGMA user_version"), GetParam());
  EXPECT_EQ(raw_one<std::int64_t>(conn, "SELECT count(*) FROM entities"), 1);
}

// A negative user_version counts as newer too (compared as unsigned).
INSTANTIATE_TEST_SUITE_P(Versions, NewerSchema, ::testing::Values(store::kSchemaVersion + 1, 42, -1));

TEST(StoreReadOnly, OlderSchemaStillOpensAndWritesReadAsFullDisk) {
  TempDir dir;
  const auto path = dir / "sync.db";
  make_file_at_step(path, 5);
  auto store = store::Store::open_read_only(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->mode(), Mode::ReadOnly);
  EXPECT_FALSE((*store)->newer_schema());
  auto page = (*store)->entities().entity("PAGE", "p1");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->has_value());
  auto write = (*store)->set_meta("k", "v");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "на диске не хватает места: нужно 0 байт, свободно 0");
  // Temporary objects stay allowed.
  auto temp = main_conn(**store)->exec(
      "CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES(1); DROP TABLE scratch");
  EXPECT_TRUE(temp.has_value()) << temp.error().message;
}

TEST(StoreReadOnly, PathsWithUriCharacters) {
  TempDir dir;
  const auto path = dir / "a#b?c%d e" / "sync.db";
  {
    auto store = open_store(path);
    ASSERT_TRUE(store);
    put_all(*store, {entity("PAGE", "p1")});
  }
  auto store = store::Store::open_read_only(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto page = (*store)->entities().entity("PAGE", "p1");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->has_value());
}

TEST(StoreReadOnly, CommittedRowsStillInTheLogAreVisible) {
  TempDir dir;
  const auto path = dir / "sync.db";
  { open_store(path); }
  {
    // A program that stopped without a checkpoint leaves its last commits only in the log.
    auto conn = raw_open(path);
    raw_exec(conn, "PRAGMA journal_mode=WAL");
    ASSERT_TRUE(conn.db_config_no_ckpt_on_close(true).has_value());
    raw_exec(conn, "INSERT INTO entities(entity_type,id,data,updated_at) VALUES('PAGE','queued','{}',1)");
  }
  ASSERT_TRUE(fs::exists(path.native() + "-wal"));
  {
    // The fixture means something: a reader that ignores the log does not see the row.
    auto immutable =
        kernel::db::Connection::open("file://" + path.native() + "?mode=ro&immutable=1",
                                     kernel::db::OpenOptions{.read_only = true, .standard_pragmas = false});
    ASSERT_TRUE(immutable.has_value());
    EXPECT_EQ(raw_one<std::int64_t>(*immutable, "SELECT count(*) FROM entities WHERE id='queued'"), 0);
  }
  auto store = store::Store::open_read_only(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto row = (*store)->entities().entity("PAGE", "queued");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_TRUE(row->has_value());
}

TEST(StoreReading, WithoutAReaderReadsUseMain) {
  TempDir dir;
  const auto path = dir / "sync.db";
  { put_all(*open_store(path), {entity("PAGE", "p1")}); }
  auto store = store::Store::open_read_only(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_FALSE((*store)->has_reader());
  auto page = (*store)->reading([](const store::ReadScope& scope) { return scope.entities().entity("PAGE", "p1"); });
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->has_value());
}

// A writer on another thread that has put page "new" and holds the main connection's transaction open
// until `release` (at the latest when the writer goes); `done` is its transaction's result.
struct HeldWriter {
  explicit HeldWriter(store::Store& store) {
    result = std::async(std::launch::async, [&store, this] {
      return store.with_tx([&](store::Tx& tx) -> store::Result<void> {
        if (auto ok = store.entities().put_remote_entity_tx(tx, entity("PAGE", "new")); !ok) return ok;
        inside.set_value();
        released.get_future().wait();
        return {};
      });
    });
    inside.get_future().wait();
  }
  ~HeldWriter() {
    if (!let_go) release();
  }
  void release() {
    let_go = true;
    released.set_value();
  }
  store::Result<void> done() { return result.get(); }

  std::promise<void> inside;
  std::promise<void> released;
  bool let_go = false;
  std::future<store::Result<void>> result;
};

TEST(StoreReading, ReadsDoNotWaitForAWriterOnMain) {
  TempDir dir;
  auto store = open_store(dir / "sync.db");
  ASSERT_TRUE(store);
  put_all(*store, {entity("PAGE", "old")});

  HeldWriter writer(*store);

  // Main is held by the writer's transaction; the reader answers with the last committed state.
  auto pages = store->reading([&](const store::ReadScope& scope) {
    EXPECT_TRUE(store->reading([](const store::ReadScope&) { return true; }));  // nests
    return scope.entities().list("PAGE", std::nullopt);
  });
  writer.release();
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  EXPECT_EQ(ids_of(*pages), std::vector<std::string>{"old"});
  ASSERT_TRUE(writer.done().has_value());

  auto after = store->entities().list("PAGE", std::nullopt);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 2u);
}

// A scope handed to a job on another thread (as a blocking-pool job or a coroutine that moved gets
// it) still reads on the reader connection: the job answers while a writer holds main, and sees the
// last committed state, not the writer's open transaction.
TEST(StoreReading, AScopeReadsOnTheReaderFromAnotherThread) {
  TempDir dir;
  auto store = open_store(dir / "sync.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->has_reader());
  put_all(*store, {entity("PAGE", "old")});

  HeldWriter writer(*store);

  auto job = store->reading([&](const store::ReadScope& scope) {
    return std::async(std::launch::async, [scope] { return scope.entities().list("PAGE", std::nullopt); });
  });
  // A read that went to main would wait for the writer, which waits for this test: release it after
  // a long grace either way so a fault fails the test instead of hanging it.
  const auto status = job.wait_for(std::chrono::minutes(2));
  writer.release();
  ASSERT_EQ(status, std::future_status::ready) << "the scoped read waited for the main connection";
  auto pages = job.get();
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  EXPECT_EQ(ids_of(*pages), std::vector<std::string>{"old"});
  ASSERT_TRUE(writer.done().has_value());
}

TEST(StoreTransactions, AnErrorRollsBack) {
  TempDir dir;
  auto store = open_store(dir / "sync.db");
  auto failed = store->with_tx([&](store::Tx& tx) -> store::Result<int> {
    if (auto ok = store->entities().put_remote_entity_tx(tx, entity("PAGE", "p1")); !ok) return std::unexpected(ok.error());
    return std::unexpected(Error(error::BadRequest{"стоп"}));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "неверный запрос: стоп");
  auto page = store->entities().entity("PAGE", "p1");
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->has_value());

  auto value = store->with_tx([&](store::Tx& tx) -> store::Result<int> {
    if (auto ok = store->entities().put_remote_entity_tx(tx, entity("PAGE", "p1")); !ok) return std::unexpected(ok.error());
    return 5;
  });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 5);
  EXPECT_TRUE(store->entities().entity("PAGE", "p1")->has_value());
}

TEST(StoreTransactionsDeathTest, ALockingCallInsideATransactionStopsInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto store = open_store(dir / "sync.db");
  EXPECT_DEATH(
      {
        // The dying copy of the test leaves no folder behind (nothing below touches the file).
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        (void)store->with_tx([&](store::Tx&) -> store::Result<void> {
          (void)store->meta("user_id");
          return {};
        });
      },
      "q7_sync::store");
}

}  // namespace
}  // namespace q7::sync::test
