/*
 * Exercises the SQLite wrapper against real databases, some in memory and some as files in a
 * temporary folder that is new for each test. The tests open a Connection, run SQL through its
 * one-shot calls, a cached or prepared statement, or a Transaction, and check the values as well
 * as the kind or code of the errors. Raw sqlite3 handles come in where the wrapper's own count is
 * not enough, to see which statements are really alive. Where a test needs the state on disk, the
 * first connection is closed by the end of its scope before the file is opened again.
 */
#include "kernel/db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace q7::kernel::db {
namespace {

namespace stdfs = std::filesystem;

class DbTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and dir_
  // is taken from that buffer only after the call has succeeded.
  void SetUp() override {
    std::string tmpl = (stdfs::path(::testing::TempDir()) / "q7-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Runs after the locals of the test body are destroyed, so its connections are closed before
  // their files are removed.
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string file(const char* name) const { return (dir_ / name).string(); }

  // Uses EXPECT because ASSERT returns without a value and so needs a void function. The error
  // text is evaluated only when the check fails, which matters because a successful result has no
  // error to read.
  Connection open_ok(const std::string& path, OpenOptions options = {}) {
    auto c = Connection::open(path, options);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }

  // Walks SQLite's own list of statements that are not yet finalized: null asks for the first, and
  // the previous one asks for the next. Borrowed and cached statements both appear, so a statement
  // missing here was really finalized.
  static std::set<sqlite3_stmt*> live_statements(const Connection& c) {
    std::set<sqlite3_stmt*> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s))
      out.insert(s);
    return out;
  }

  stdfs::path dir_;
};

TEST_F(DbTest, StandardPragmasAreApplied) {
  // This has to be a file: an in-memory database cannot use WAL and would report another journal
  // mode.
  Connection c = open_ok(file("a.db"));
  EXPECT_EQ(c.query_one<std::string>("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(c.query_one<int>("PRAGMA synchronous").value(), 2);  // FULL
  EXPECT_EQ(c.query_one<int>("PRAGMA busy_timeout").value(), kBusyTimeoutMs);
  EXPECT_EQ(c.query_one<int>("PRAGMA fullfsync").value(), 1);
  EXPECT_EQ(c.query_one<int>("PRAGMA checkpoint_fullfsync").value(), 1);

  Connection plain = open_ok(file("b.db"), OpenOptions{.standard_pragmas = false});
  EXPECT_EQ(plain.query_one<std::string>("PRAGMA journal_mode").value(), "delete");
  EXPECT_EQ(plain.query_one<int>("PRAGMA busy_timeout").value(), 0);
}

// A borrowed statement is out of the cache until its handle is destroyed. The count is therefore 0
// while st lives and 1 once its scope has ended, and the next borrower of the same text must get
// it in a clean state.
TEST_F(DbTest, CachedStatementIsReusedResetAndCleared) {
  Connection c = open_ok(":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2);"));
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.cached("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
    ASSERT_TRUE(st);
    // Kept as an identity to compare with later; st will be gone by then, so it is not used to run
    // anything.
    first = st->raw();
    ASSERT_TRUE(st->bind(1, 1));
    ASSERT_TRUE(st->step().value());  // left in the middle of its rows
    EXPECT_EQ(c.cached_statements(), 0u);
  }
  EXPECT_EQ(c.cached_statements(), 1u);
  auto again = c.cached("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), first);
  // Bindings were cleared: ?1 is NULL, so nothing matches; and the run starts from the beginning.
  EXPECT_FALSE(again->step().value());
  again->reset();  // binding needs a reset statement
  // With ?1 = 2 the filter drops row 1, so the first step must already stand on row 2.
  ASSERT_TRUE(again->bind(1, 2));
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->row().get<int>(0).value(), 2);
}

// Each turn of the loop returns its statement before the next one borrows, so the cache fills in
// the order 0 to 15. After 0 is used again and 16 is added, the cache must hold 0, 2 to 15 and 16,
// which is sixteen again.
TEST_F(DbTest, CacheKeepsSixteenAndEvictsTheLeastRecentlyUsed) {
  Connection c = open_ok(":memory:");
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  std::vector<sqlite3_stmt*> stmts;
  for (int i = 0; i < 16; ++i) {
    auto st = c.cached(sql(i));
    ASSERT_TRUE(st);
    stmts.push_back(st->raw());
  }
  EXPECT_EQ(c.cached_statements(), 16u);
  { ASSERT_EQ(c.cached(sql(0))->raw(), stmts[0]); }  // touching 0 makes 1 the oldest
  { ASSERT_TRUE(c.cached(sql(16))); }
  EXPECT_EQ(c.cached_statements(), 16u);
  // The cache's count would still be 16 if the evicted statement had only been forgotten. SQLite's
  // list would then show a seventeenth.
  auto live = live_statements(c);
  EXPECT_EQ(live.size(), 16u);
  EXPECT_TRUE(live.contains(stmts[0]));
  EXPECT_FALSE(live.contains(stmts[1]));  // evicted and finalized
  for (int i = 2; i < 16; ++i) EXPECT_TRUE(live.contains(stmts[i])) << i;
}

// A statement has one set of bindings and one position, so two borrowers cannot share it. While a
// holds the first, the cache has nothing to offer b, and a second statement is prepared from the
// same text.
TEST_F(DbTest, SameTextBorrowedTwiceGivesTwoStatements) {
  Connection c = open_ok(":memory:");
  auto a = c.cached("SELECT ?1");
  auto b = c.cached("SELECT ?1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->raw(), b->raw());
  EXPECT_EQ(a->query_one<int>(1).value(), 1);
  EXPECT_EQ(b->query_one<int>(2).value(), 2);
  // Assigning an empty Statement gives up the borrowed one. Both carry the same text, and the
  // cache keeps one per text: the other must be finalized, so SQLite lists one as well.
  a = Result<Statement>(Statement());
  b = Result<Statement>(Statement());
  EXPECT_EQ(c.cached_statements(), 1u);
  EXPECT_EQ(live_statements(c).size(), 1u);
}

TEST_F(DbTest, RowsReadByColumnName) {
  Connection c = open_ok(":memory:");
  ASSERT_TRUE(
      c.exec("CREATE TABLE e(id TEXT PRIMARY KEY, version INTEGER, data TEXT, body BLOB, score REAL)"));
  // The zero byte at the front would cut the value short if it were handled as a C string, and 255
  // needs all eight bits.
  const std::vector<std::uint8_t> body{0, 1, 2, 255};
  // The expected 1 is the number of rows changed. The empty optional is stored as NULL, which the
  // read below gets back as nullopt.
  EXPECT_EQ(c.execute("INSERT INTO e(id, version, data, body, score) VALUES (?1, ?2, ?3, ?4, ?5)", "a",
                      std::int64_t{7}, std::optional<std::string>(), body, 1.5)
                .value(),
            1);
  // Here plain ints are bound for version and score. The REAL affinity of score turns 2 into 2.0
  // when it is stored.
  EXPECT_EQ(c.execute("INSERT INTO e(id, version, data, body, score) VALUES (?1, ?2, ?3, ?4, ?5)", "b", 8,
                      std::string("{}"), Blob(std::string_view("")), 2)
                .value(),
            1);
  struct E {
    std::string id;
    std::int64_t version;
    std::optional<std::string> data;
    std::vector<std::uint8_t> body;
    double score;
  };
  auto read = [](const Row& r) -> Result<E> {
    E e;
    // Columns are selected in another order than they are read.
    auto id = r.get<std::string>("id");
    auto version = r.get<std::int64_t>("version");
    // This is a Result around an optional: it tests false only when the read failed, while a NULL
    // column gives a good Result that holds nullopt.
    auto data = r.get<std::optional<std::string>>("data");
    auto body = r.get<std::vector<std::uint8_t>>("body");
    auto score = r.get<double>("score");
    // Dereferencing a failed Result is undefined, so all five are checked before any value is
    // taken.
    if (!id || !version || !data || !body || !score) return std::unexpected(DbError{});
    return E{*id, *version, *data, *body, *score};
  };
  auto all = c.query_all("SELECT score, body, data, version, id FROM e ORDER BY id", read);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "a");
  EXPECT_EQ((*all)[0].version, 7);
  EXPECT_EQ((*all)[0].data, std::nullopt);
  EXPECT_EQ((*all)[0].body, body);
  EXPECT_EQ((*all)[1].data, "{}");  // an empty object text, not NULL
  EXPECT_TRUE((*all)[1].body.empty());
  EXPECT_EQ((*all)[1].score, 2.0);  // an integer reads as a double

  // The SQL itself is valid and yields a row. The unknown name is noticed inside the callback, and
  // query_row must hand that error on to the caller.
  auto missing = c.query_row("SELECT id FROM e", [](const Row& r) { return r.get<std::string>("nope"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DbErrorKind::ColumnName);
}

// SQLite's own column functions convert without complaint, so 'x' would read as the integer 0 and
// 1.5 as 1. The wrapper must refuse instead. A value of the right class that does not fit gets a
// different kind: 4294967296 is an INTEGER but above the largest int32, and -1 is below zero for
// uint32.
TEST_F(DbTest, WrongStorageClassIsAnError) {
  Connection c = open_ok(":memory:");
  struct Case {
    const char* sql;
    DbErrorKind kind;
    std::function<Result<void>(const Row&)> read;
  };
  // The argument serves only to carry a type. The returned reader drops the value it read, so that
  // readers for different types fit the one std::function signature in the table.
  auto as = [](auto tag) {
    using T = decltype(tag);
    return [](const Row& r) -> Result<void> {
      auto v = r.get<T>(0);
      if (!v) return std::unexpected(v.error());
      return {};
    };
  };
  const Case cases[] = {
      {"SELECT NULL", DbErrorKind::ColumnType, as(std::int64_t{})},
      {"SELECT NULL", DbErrorKind::ColumnType, as(std::string{})},
      {"SELECT 'x'", DbErrorKind::ColumnType, as(std::int64_t{})},
      {"SELECT 1", DbErrorKind::ColumnType, as(std::optional<std::string>{})},
      {"SELECT 1.5", DbErrorKind::ColumnType, as(std::int64_t{})},
      {"SELECT x'00'", DbErrorKind::ColumnType, as(std::string{})},
      {"SELECT 'x'", DbErrorKind::ColumnType, as(std::vector<std::uint8_t>{})},
      {"SELECT 4294967296", DbErrorKind::Range, as(std::int32_t{})},
      {"SELECT -1", DbErrorKind::Range, as(std::uint32_t{})},
      {"SELECT 1", DbErrorKind::ColumnName,
       [](const Row& r) -> Result<void> {
         // The result has one column, index 0. Index 1 is out of range and is reported with the
         // same kind as an unknown name.
         auto v = r.get<std::int64_t>(1);
         if (!v) return std::unexpected(v.error());
         return {};
       }},
  };
  for (const auto& k : cases) {
    auto r = c.query_row(k.sql, k.read);
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(r.error().kind, k.kind) << k.sql << ": " << r.error().message;
    // The statements run without trouble in SQLite; the wrapper raises these errors, so they must
    // not count as SQLite's.
    EXPECT_FALSE(r.error().is_sqlite());
  }
  // NULL is a value when the caller asks for an optional, unlike the plain int64 read in the table
  // above.
  EXPECT_EQ(c.query_one<std::optional<std::int64_t>>("SELECT NULL").value(), std::nullopt);
  // A query that yields no row at all is an error of its own, kept apart from a row that holds
  // NULL.
  auto none = c.query_one<int>("SELECT 1 WHERE 0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_row());
}

TEST_F(DbTest, NamedParametersAndWholeRuns) {
  Connection c = open_ok(":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE t(k TEXT, v INTEGER)"));
  auto ins = c.prepare("INSERT INTO t(k, v) VALUES (:k, :v)");
  ASSERT_TRUE(ins);
  for (int i = 0; i < 3; ++i) {
    // SQLite refuses to bind to a statement that was stepped and not reset. On the first turn
    // there is nothing to undo.
    ins->reset();
    ASSERT_TRUE(ins->bind(":k", "key" + std::to_string(i)));
    ASSERT_TRUE(ins->bind(":v", i));
    // An INSERT yields no rows, so false means it ran to its end. A failure would hold no value,
    // and value() would throw.
    ASSERT_FALSE(ins->step().value());
  }
  EXPECT_FALSE(ins->bind(":missing", 1));
  EXPECT_EQ(c.last_insert_rowid(), 3);
  // The rows hold v = 0, 1 and 2, so two of them satisfy v >= 1.
  EXPECT_EQ(c.execute("UPDATE t SET v = v + 10 WHERE v >= ?1", 1).value(), 2);
  std::vector<std::string> keys;
  ASSERT_TRUE(c.for_each("SELECT k FROM t ORDER BY k",
                         [&](const Row& r) { keys.push_back(r.get<std::string>(0).value()); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"key0", "key1", "key2"}));
  int seen = 0;
  // A callback that returns bool can stop the run. The first row gives 1 < 2 and goes on, the
  // second gives 2 < 2 and stops, and the third is not visited. Stopping early still counts as
  // success.
  ASSERT_TRUE(c.for_each("SELECT k FROM t", [&](const Row&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // Nothing stays open after whole runs: the connection is back in autocommit with no busy statement.
  EXPECT_FALSE(c.in_transaction());
  // ins is still alive here, and being alive is allowed. Being busy is not: a statement left in
  // the middle of its rows keeps its read transaction open.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s))
    EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
}

// Runs inside a caller's transaction: it takes the transaction, never the bare connection.
Result<void> insert_tx(Transaction& tx, std::string_view k) {
  // The count of changed rows is dropped, so that a transaction body can return this result
  // directly.
  auto n = tx.conn().execute("INSERT INTO t(k) VALUES (?1)", k);
  if (!n) return std::unexpected(n.error());
  return {};
}

// The body's outcome decides: success commits, while an error or an exception rolls back. SQLite
// does not nest BEGIN, so a transaction left open by one step would make the next begin fail,
// which is why the state is checked after each.
TEST_F(DbTest, TransactionsCommitOrRollBack) {
  const std::string path = file("tx.db");
  {
    Connection c = open_ok(path);
    ASSERT_TRUE(c.exec("CREATE TABLE t(k TEXT UNIQUE)"));

    // Committed work persists.
    auto ok = with_transaction(c, Transaction::Kind::Immediate,
                               [](Transaction& tx) { return insert_tx(tx, "kept"); });
    ASSERT_TRUE(ok);

    // An error return rolls back everything done in the body.
    auto failed = with_transaction(c, Transaction::Kind::Deferred, [](Transaction& tx) -> Result<void> {
      // This insert succeeds, so there is work to undo when the next one fails.
      if (auto r = insert_tx(tx, "gone"); !r) return r;
      return insert_tx(tx, "kept");  // UNIQUE violation
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().extended, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_FALSE(c.in_transaction());

    // An exception unwinding through the body rolls back too.
    EXPECT_THROW((void)with_transaction(c, Transaction::Kind::Deferred,
                                        [](Transaction& tx) -> Result<void> {
                                          (void)insert_tx(tx, "thrown");
                                          throw std::runtime_error("boom");
                                        }),
                 std::runtime_error);
    EXPECT_FALSE(c.in_transaction());

    // A transaction dropped without commit rolls back.
    {
      auto tx = Transaction::begin(c);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(insert_tx(*tx, "dropped"));
      // Shows that a transaction was open, so that the check after the scope really tests the
      // destructor.
      EXPECT_TRUE(c.in_transaction());
    }
    EXPECT_FALSE(c.in_transaction());

    // Commit finishes it; a second commit is refused.
    auto tx = Transaction::begin(c, Transaction::Kind::Exclusive);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert_tx(*tx, "second"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
    // tx is still in scope but finished. Its destructor has nothing to roll back, as the stored
    // "second" proves below.
    EXPECT_FALSE(tx->commit());
  }
  // The first connection is closed by now, so this reads what reached the file: "gone", "thrown"
  // and "dropped" must not be there.
  Connection again = open_ok(path);
  auto keys =
      again.query_all("SELECT k FROM t ORDER BY k", [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"kept", "second"}));
}

// SQLite keeps the primary code in the low byte of the extended one: 1555 = 6 * 256 + 19 and 1299
// = 5 * 256 + 19, where 19 is SQLITE_CONSTRAINT. Callers can test either level.
TEST_F(DbTest, ConstraintViolationKeepsPrimaryAndExtendedCodes) {
  Connection c = open_ok(":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES ('a', 1)"));
  struct Case {
    const char* sql;
    int extended;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ('a', 2)", SQLITE_CONSTRAINT_PRIMARYKEY},  // 1555
      {"INSERT INTO t VALUES ('b', NULL)", SQLITE_CONSTRAINT_NOTNULL},  // 1299
  };
  for (const auto& k : cases) {
    auto r = c.execute(k.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT);
    EXPECT_EQ(r.error().extended, k.extended);
    EXPECT_TRUE(r.error().is_constraint());
    EXPECT_FALSE(r.error().message.empty());
  }
  ASSERT_TRUE(c.exec("CREATE UNIQUE INDEX tv ON t(v)"));
  // 'c' is a new primary key, but v = 1 already belongs to row 'a', so the index tv is what
  // refuses the row.
  auto dup = c.execute("INSERT INTO t VALUES ('c', 1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().extended, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.v");
}

TEST_F(DbTest, ReadOnlyConnectionsRefuseWrites) {
  const std::string path = file("ro.db");
  {
    Connection c = open_ok(path);
    ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  }
  // The writer has closed by now, and its close moved the WAL content into the main file.
  Connection ro = open_ok(path, OpenOptions{.read_only = true});
  EXPECT_EQ(ro.query_one<int>("SELECT x FROM t").value(), 1);
  auto w = ro.execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_readonly());

  // The immutable URI form used for a last-resort reading.
  Connection imm = open_ok("file://" + path + "?mode=ro&immutable=1", OpenOptions{.read_only = true});
  // With immutable=1 SQLite takes no locks and ignores a WAL file. The row is visible because it
  // is already in the main file.
  EXPECT_EQ(imm.query_one<int>("SELECT count(*) FROM t").value(), 1);
  EXPECT_TRUE(imm.execute("DELETE FROM t").error().is_readonly());

  // A writable connection made read-only by its authorizer: SQLITE_AUTH.
  Connection rw = open_ok(path);
  // SQLite asks the authorizer while it compiles a statement, so a denied one fails before it
  // changes anything. An UPDATE falls to the default branch.
  ASSERT_TRUE(rw.set_authorizer([](const AuthRequest& r) {
    switch (r.action) {
      case SQLITE_READ:
      case SQLITE_SELECT:
      case SQLITE_FUNCTION:
        return AuthDecision::Allow;
      case SQLITE_PRAGMA:
        return r.arg2 ? AuthDecision::Deny : AuthDecision::Allow;
      default:
        return AuthDecision::Deny;
    }
  }));
  EXPECT_EQ(rw.query_one<int>("SELECT x FROM t").value(), 1);
  EXPECT_TRUE(rw.query_one<int>("PRAGMA user_version"));
  auto denied = rw.execute("UPDATE t SET x = 5");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is_auth());
  EXPECT_EQ(denied.error().code, 23);
  EXPECT_TRUE(rw.exec("PRAGMA user_version = 3").error().is_auth());
  // The same UPDATE works once the authorizer is gone, so the refusal came from it and not from
  // how the file was opened.
  ASSERT_TRUE(rw.set_authorizer(nullptr));
  EXPECT_TRUE(rw.execute("UPDATE t SET x = 5"));
}

TEST_F(DbTest, DamagedFilesGiveNotADatabaseOrCorrupt) {
  // Garbage where the header should be.
  const std::string junk = file("junk.db");
  {
    std::ofstream out(junk, std::ios::binary);
    std::string bytes(8192, '\0');
    // A fixed pattern keeps the run repeatable. Its first byte is 7, while a SQLite header starts
    // with the letter S.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    out << bytes;
  }
  auto with_pragmas = Connection::open(junk);
  ASSERT_FALSE(with_pragmas);
  EXPECT_TRUE(with_pragmas.error().is_notadb());
  EXPECT_TRUE(with_pragmas.error().is_damage());
  EXPECT_EQ(with_pragmas.error().code, 26);

  Connection plain = open_ok(junk, OpenOptions{.standard_pragmas = false});
  auto count = plain.query_one<int>("SELECT count(*) FROM sqlite_master");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().code, SQLITE_NOTADB);

  // A valid header with a damaged table page.
  const std::string broken = file("broken.db");
  {
    // Without WAL the rows go straight to the main file, where the overwrite below can hit them.
    Connection c = open_ok(broken, OpenOptions{.standard_pragmas = false});
    // The page size must be set before the first table is created; it fixes where page 2 starts.
    ASSERT_TRUE(c.exec("PRAGMA page_size=4096; CREATE TABLE t(x TEXT);"));
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", std::string(500, 'a' + i % 26)));
  }
  {
    std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1, so page 2 starts at (2 - 1) * 4096. Page 1, with the header and the
    // schema, stays whole: the table is still found, and the count fails on its root page.
    f.seekp(4096);  // page 2: the table's root page
    std::string garbage(4096, '\xFF');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Connection c = open_ok(broken, OpenOptions{.standard_pragmas = false});
  auto rows = c.query_one<int>("SELECT count(*) FROM t");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is_corrupt()) << rows.error().code << " " << rows.error().message;
  EXPECT_TRUE(rows.error().is_damage());
}

// The last connection to close normally copies the WAL into the database and deletes it. Both
// settings are run, so the -wal file must be gone for false and still there for true.
TEST_F(DbTest, NoCheckpointOnCloseLeavesTheWal) {
  for (bool skip : {false, true}) {
    const std::string path = file(skip ? "skip.db" : "ckpt.db");
    {
      Connection c = open_ok(path);
      ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
      ASSERT_TRUE(c.db_config_no_ckpt_on_close(skip));
    }
    EXPECT_EQ(stdfs::exists(path + "-wal"), skip) << skip;
    Connection again = open_ok(path);
    // When the checkpoint was skipped, the row has to come from the log that was left behind.
    EXPECT_EQ(again.query_one<int>("SELECT x FROM t").value(), 1);
  }
}

// The low byte gives the primary code: 4618 = 18 * 256 + 10, and 10 is SQLITE_IOERR.
// SQLITE_IOERR_WRITE has the same primary code but is no shared-memory failure, so that test must
// look at the extended code.
TEST(DbError, PrimaryCodeComesFromTheExtendedCode) {
  struct Case {
    int extended;
    int code;
    bool shm;
    bool damage;
  };
  const Case cases[] = {
      {SQLITE_IOERR_SHMOPEN, SQLITE_IOERR, true, false},  // 4618
      {SQLITE_IOERR_SHMSIZE, SQLITE_IOERR, true, false},  // 4874
      {SQLITE_IOERR_SHMMAP, SQLITE_IOERR, true, false},   // 5386
      {SQLITE_IOERR_WRITE, SQLITE_IOERR, false, false},  {SQLITE_CORRUPT_INDEX, SQLITE_CORRUPT, false, true},
      {SQLITE_NOTADB, SQLITE_NOTADB, false, true},       {SQLITE_FULL, SQLITE_FULL, false, false},
  };
  for (const auto& c : cases) {
    DbError e = DbError::from_code(c.extended);
    EXPECT_EQ(e.code, c.code) << c.extended;
    EXPECT_EQ(e.is_shm_failure(), c.shm) << c.extended;
    EXPECT_EQ(e.is_damage(), c.damage) << c.extended;
    EXPECT_FALSE(e.message.empty());
  }
  EXPECT_FALSE(DbError::library(DbErrorKind::NoRow, "x").is_damage());
}

TEST_F(DbTest, LibraryErrors) {
  // The explicit length carries the NUL into the view. As a C string the path would end there and
  // name the file "a".
  auto nul = Connection::open(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, DbErrorKind::NulByte);

  auto folder = Connection::open(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is_cantopen()) << folder.error().extended << " " << folder.error().message;

  Connection c = open_ok(":memory:");
  auto bad = c.prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
  // Blank text is no error to SQLite, which reports success without a statement. The wrapper must
  // turn that into a failure, since there is nothing to step.
  EXPECT_FALSE(c.prepare("   "));
  // The first statement creates the table and so makes the second one fail; the message is that of
  // the statement that failed.
  auto batch = c.exec("CREATE TABLE a(x); CREATE TABLE a(x);");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "table a already exists");
}

}  // namespace
}  // namespace q7::kernel::db
