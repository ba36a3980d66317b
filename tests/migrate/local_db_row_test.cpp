// Column access on the earlier product's rows: alternatives, NULLs, value kinds and conversions,
// and reading whole tables.
#include "migrate/local_db/row.h"
#include "support/legacy_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace q7::migrate::local_db {
namespace {

namespace fs = std::filesystem;
using std::int64_t;

// Checks how column values become text, integers, flags, timestamps and Json, first on rows built
// in memory, then on tables read from SQLite. one puts a single Value into a Row under the name v,
// so the lists of cases can send different kinds through one accessor. The LocalDbRows tests write
// a database with LegacyDb and read it through rows, TableCursor or task_links; the whole read by
// rows is the measure for what the cursor gives. They share one directory per process, so each
// test has a file name of its own.
Row one(Value v) {
  return Row{{"v", std::move(v)}};
}

TEST(LocalDbColumns, AlternativesSkipNullButNotEmptyText) {
  const Row null_first{{"parent_id", Null{}}, {"parentId", Text{"p1"}}};
  EXPECT_EQ(text(null_first, {"parent_id", "parentId"}), "p1");
  const Row empty_first{{"parent_id", Text{""}}, {"parentId", Text{"p1"}}};
  EXPECT_EQ(text(empty_first, {"parent_id", "parentId"}), "");
  // The caller's letter case does not matter either.
  EXPECT_EQ(text(null_first, {"PARENT_ID", "PARENTID"}), "p1");
  EXPECT_EQ(text(null_first, {"missing"}), std::nullopt);
  // The column is there, but with nothing other than NULL to offer column gives a null pointer,
  // the same as for a name that is not found.
  EXPECT_EQ(column(Row{{"a", Null{}}}, {"a"}), nullptr);
}

TEST(LocalDbColumns, TwoColumnsFoldingToOneKeyKeepTheRightOne) {
  // Both names fold to parentid, so the row holds one cell, and the later column's value replaces
  // the earlier one.
  const Row row{{"parentId", Text{"left"}}, {"PARENTID", Text{"right"}}};
  EXPECT_EQ(row.size(), 1u);
  EXPECT_EQ(text(row, {"parentid"}), "right");
}

TEST(LocalDbColumns, ANameBufferRewrittenBetweenLookUpsFindsItsNewColumn) {
  const Row row{{"parent_id", Text{"p1"}}, {"root_id", Text{"r1"}}};
  std::string name = "parent_id";
  EXPECT_EQ(text(row, {name}), "p1");
  // Both names have nine characters, so the text is rewritten in place. A look-up remembered by
  // address and length would answer p1 here.
  name = "root_id__";  // the same address and length, another name
  EXPECT_EQ(text(row, {name}), std::nullopt);
  // Cutting the two underscores off leaves root_id at the same address with a new length.
  name.resize(7);
  EXPECT_EQ(text(row, {name}), "r1");
  // Another table with the same column names in another order.
  const Row other{{"root_id", Text{"r2"}}, {"parent_id", Text{"p2"}}};
  EXPECT_EQ(text(other, {name}), "r2");
  EXPECT_EQ(text(other, {"parent_id"}), "p2");
  // parent_id was just found second in the other row; here it is first, so a position remembered
  // for one set of columns must not serve another.
  EXPECT_EQ(text(row, {"parent_id"}), "p1");
}

TEST(LocalDbColumns, Text) {
  // A whole Real loses its fraction, and a large one is written out in digits rather than with an
  // exponent. Stored text comes back untrimmed, and bytes count as text only when they are valid
  // UTF-8.
  const struct {
    Value value;
    std::optional<std::string> want;
  } cases[] = {
      {int64_t{-42}, "-42"},
      {2.0, "2"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-2.5, "-2.5"},
      {Text{" as stored "}, " as stored "},
      {Text{""}, ""},
      {Bytes{"plain"}, "plain"},
      {Bytes{"\xff\xfe"}, std::nullopt},
      {Null{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(one(c.value), {"v"}), c.want) << c.want.value_or("(absent)");
  }
  // The Json form turns an absent value into null and keeps a number as text, "7" and not 7.
  EXPECT_EQ(text_or_null(one(Null{}), {"v"}), nullptr);
  EXPECT_EQ(text_or_null(one(int64_t{7}), {"v"}), "7");
}

TEST(LocalDbColumns, Integer) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Text may have outer white space and one sign, then digits only; one past either end of the
  // range gives nothing instead of wrapping. A Real is cut towards zero, so -2.7 gives -2, is held
  // at the limits when too large, and gives 0 for NaN.
  const struct {
    Value value;
    std::optional<int64_t> want;
  } cases[] = {
      {int64_t{12}, 12},
      {Text{"  -17 \t"}, -17},
      {Text{"+5"}, 5},
      {Text{"5.0"}, std::nullopt},
      {Text{"-"}, std::nullopt},
      {Text{"+"}, std::nullopt},
      {Text{""}, std::nullopt},
      {Text{"+-5"}, std::nullopt},
      {Text{"1 2"}, std::nullopt},
      {Text{"99999999999999999999"}, std::nullopt},
      {Text{"9223372036854775807"}, kMax},
      {Text{"9223372036854775808"}, std::nullopt},
      {Text{"-9223372036854775808"}, kMin},
      {Text{"-9223372036854775809"}, std::nullopt},
      {Text{"\xd9\xa1"}, std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
      {-2.7, -2},
      {2.7, 2},
      {1e30, kMax},
      {-1e30, kMin},
      {std::nan(""), 0},
      {Bytes{"12"}, std::nullopt},
      {Null{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The message names the kind by its index in the variant, as the value itself may hold
    // unprintable bytes.
    EXPECT_EQ(integer(one(c.value), {"v"}), c.want) << testing::PrintToString(c.value.index());
  }
  EXPECT_EQ(integer_or_null(one(Text{"x"}), "v"), nullptr);
  EXPECT_EQ(integer_or_null(one(Text{" 3 "}), "v"), 3);
}

TEST(LocalDbColumns, Flag) {
  // After trimming and folding case, the texts true, t and 1 mean true and other text means false,
  // even "yes". An integer is true unless it is 0. Reals and bytes give no answer, so 1.0 is
  // absent and not true.
  const struct {
    Value value;
    std::optional<bool> want;
  } cases[] = {
      {Text{"true"}, true}, {Text{"TrUe"}, true},  {Text{" t "}, true},    {Text{"1"}, true},
      {int64_t{7}, true},   {int64_t{0}, false},   {Text{"yes"}, false},   {Text{"0"}, false},
      {Text{""}, false},    {1.0, std::nullopt},   {0.0, std::nullopt},    {Bytes{"1"}, std::nullopt},
      {Null{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flag(one(c.value), {"v"}), c.want);
}

TEST(LocalDbColumns, Timestamp) {
  // Numbers, and text that is a whole number, are milliseconds since 1970, so 1.9 gives .001.
  // Other text is trimmed, a space between date and time becomes T, and Z is added unless a zone
  // is there already. The dashes of the date must not pass for an offset: "2024-03-05" still gets
  // its Z, while "-05:00" after the time keeps it away.
  const struct {
    Value value;
    Json want;
  } cases[] = {
      {int64_t{0}, "1970-01-01T00:00:00.000Z"},
      {int64_t{1700000000000}, "2023-11-14T22:13:20.000Z"},
      {Text{" 1700000000000 "}, "2023-11-14T22:13:20.000Z"},
      {Text{"-1"}, "1969-12-31T23:59:59.999Z"},
      {1.9, "1970-01-01T00:00:00.001Z"},
      {Text{"2024-03-05 10:20:30"}, "2024-03-05T10:20:30Z"},
      {Text{"2024-03-05T10:20:30Z"}, "2024-03-05T10:20:30Z"},
      {Text{"2024-03-05T10:20:30.5"}, "2024-03-05T10:20:30.5Z"},
      {Text{"2024-03-05T10:20:30+03:00"}, "2024-03-05T10:20:30+03:00"},
      {Text{"2024-03-05T10:20:30-05:00"}, "2024-03-05T10:20:30-05:00"},
      {Text{"2024-03-05"}, "2024-03-05Z"},
      {Text{" 2024-03-05 10:20 "}, "2024-03-05T10:20Z"},
      {Text{"2024-03-05X"}, "2024-03-05XZ"},
      {Text{"2024-03-05\xd0\xb9-"}, "2024-03-05\xd0\xb9-Z"},  // byte 11 continues a character
      {int64_t{253402300800000}, "1970-01-01T00:00:00.000Z"},
      {Bytes{"2024-03-05"}, nullptr},
      {Null{}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp(one(c.value), {"v"}), c.want) << c.want.dump();
}

TEST(LocalDbColumns, IsoFromMillis) {
  EXPECT_EQ(iso_from_millis(0), "1970-01-01T00:00:00.000Z");
  // Days have to be rounded down for negative input: -1 is the last millisecond of the day before,
  // not a negative part of the first day.
  EXPECT_EQ(iso_from_millis(-1), "1969-12-31T23:59:59.999Z");
  // The last value that fits a four-digit year; one more gives the epoch. The lower end works
  // alike, with year -9999 as the last one written.
  EXPECT_EQ(iso_from_millis(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(iso_from_millis(253402300800000), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_from_millis(-377705116800000), "-9999-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_from_millis(-377705116800001), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_from_millis(-62135596800000), "0001-01-01T00:00:00.000Z");
  // The smallest integer has no positive counterpart, so negating it on the way would overflow; it
  // must come out as the epoch like other values out of range.
  EXPECT_EQ(iso_from_millis(std::numeric_limits<int64_t>::min()), "1970-01-01T00:00:00.000Z");
}

TEST(LocalDbColumns, Filters) {
  // White space only decides whether the text counts as blank; text that passes keeps its spaces.
  EXPECT_EQ(non_blank(std::string(" a ")), " a ");
  EXPECT_EQ(non_blank(std::string(" \t\xe2\x80\x83")), std::nullopt);  // EM SPACE is white space
  EXPECT_EQ(non_blank(std::nullopt), std::nullopt);
  EXPECT_EQ(absolute_path(std::string("/x/y")), "/x/y");
  EXPECT_EQ(absolute_path(std::string("x/y")), std::nullopt);
  EXPECT_EQ(absolute_path(std::string("")), std::nullopt);
  // The one invalid byte becomes U+FFFD, three bytes in UTF-8, and its neighbours stay.
  EXPECT_EQ(lossy_text(std::string_view("a\xff" "b")), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(lossy_text(std::nullopt), std::nullopt);
}

class LocalDbRows : public ::testing::Test {
 protected:
  LocalDbRows() {
    dir_ = fs::temp_directory_path() / ("q7-local-db-rows-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~LocalDbRows() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LocalDbRows, ReadsEveryKindTheCaseOfTheNameAsideAndMissingTablesAsEmpty) {
  test::LegacyDb db(dir_ / "e.sqlite", false);
  // The table and its columns are created with capitals and read by lower-case names. The cast
  // puts a byte that is not UTF-8 into a text value, which a plain literal would not show as
  // clearly.
  db.exec("CREATE TABLE \"Workspaces\"(ID, Name, n, r, b);"
          "INSERT INTO Workspaces VALUES('w1', CAST(X'61FF62' AS TEXT), NULL, 2.5, X'00FF');"
          "INSERT INTO Workspaces VALUES('w2', 'Второе', 3, NULL, NULL);");
  auto read = rows(db.conn(), "workspaces");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  const Row& first = (*read)[0];
  EXPECT_EQ(*first.find("id"), Value(Text{"w1"}));
  EXPECT_EQ(*first.find("name"), Value(Text{"a\xef\xbf\xbd" "b"}));  // invalid bytes decoded once
  // A NULL cell is found and holds Null, which differs from a column that is not there.
  EXPECT_EQ(*first.find("n"), Value(Null{}));
  EXPECT_EQ(*first.find("r"), Value(2.5));
  // The length is given because the first byte is a NUL and would end the literal.
  EXPECT_EQ(*first.find("b"), Value(Bytes{std::string("\x00\xff", 2)}));
  EXPECT_EQ(text((*read)[1], {"name"}), "Второе");
  EXPECT_EQ(integer((*read)[1], {"N"}), 3);

  auto missing = rows(db.conn(), "folders");
  // A table that is not there is a successful read of no rows; the error side is kept for failures
  // of the database.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(table_exists(db.conn(), "WORKSPACES"), true);
  EXPECT_EQ(table_exists(db.conn(), "folders"), false);
}

TEST_F(LocalDbRows, TheCursorGivesTheRowsOfAWholeReadLongTextsIncluded) {
  test::LegacyDb db(dir_ / "c.sqlite", false);
  // Texts of every size around the storage blocks: empty, short, one far longer than a block's
  // quarter, many that together fill several blocks, invalid bytes and a blob.
  db.exec("CREATE TABLE pages(id, body, b);"
          "INSERT INTO pages VALUES('p0', '', X'01');"
          "INSERT INTO pages VALUES('p1', hex(zeroblob(300000)), NULL);"
          "INSERT INTO pages VALUES('p2', CAST(X'6162FF' AS TEXT), X'');"
          "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
          "  INSERT INTO pages SELECT 'p' || i, hex(zeroblob(20000 + i)) || i, zeroblob(i) FROM n;");
  auto whole = rows(db.conn(), "pages");
  ASSERT_TRUE(whole) << whole.error().message();
  // p0, p1 and p2, then 58 rows for i from 3 to 60, make 61.
  ASSERT_EQ(whole->size(), 61u);
  // hex writes two digits for each byte, so 300000 zero bytes give 600000 characters.
  EXPECT_EQ(text((*whole)[1], {"body"})->size(), 600000u);
  EXPECT_EQ(*(*whole)[2].find("body"), Value(Text{"ab\xef\xbf\xbd"}));

  auto cursor = TableCursor::open(db.conn(), "pages");
  ASSERT_TRUE(cursor) << cursor.error().message();
  for (const Row& expected : *whole) {
    auto next = cursor->next();
    // Two levels are tested: the result says whether the read worked, and a null pointer inside it
    // says that the rows are over.
    ASSERT_TRUE(next && *next);
    for (std::string_view name : {"id", "body", "b"}) EXPECT_EQ(*(*next)->find(name), *expected.find(name)) << name;
  }
  auto end = cursor->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);

  // In batches the rows are the same, and they outlive their cursor.
  std::vector<std::shared_ptr<const Cells>> batches;
  {
    // The block ends the cursor's life before the batches are looked at, so their cells must own
    // their text rather than point into the cursor.
    auto batched = TableCursor::open(db.conn(), "pages");
    ASSERT_TRUE(batched) << batched.error().message();
    while (true) {
      auto batch = batched->next_rows(7);
      ASSERT_TRUE(batch) << batch.error().message();
      // A null batch marks the end; an empty one is never expected.
      if (!*batch) break;
      batches.push_back(std::move(*batch));
    }
  }
  // 61 rows by sevens: eight full batches and one of 5.
  ASSERT_EQ(batches.size(), 9u);
  std::size_t seen = 0;
  for (const auto& batch : batches) {
    // For the ninth batch seen is 56, and 56 + 7 is past 61, so 61 - 56 = 5 rows are expected.
    EXPECT_EQ(batch->row_count(), seen + 7 <= 61 ? 7u : 61 - seen);
    // i starts again with each batch while seen runs on, which pairs every batch row with its row
    // in the whole read.
    for (std::size_t i = 0; i < batch->row_count(); ++i, ++seen) {
      const Row row(batch, i);
      for (std::string_view name : {"id", "body", "b"})
        EXPECT_EQ(*row.find(name), *(*whole)[seen].find(name)) << name;
    }
  }
  EXPECT_EQ(seen, 61u);

  // Opening a cursor on a missing table works, and both ways of reading give the end at once, also
  // when asked again.
  auto none = TableCursor::open(db.conn(), "folders");
  ASSERT_TRUE(none);
  auto first = none->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, nullptr);
  auto no_batch = none->next_rows(7);
  ASSERT_TRUE(no_batch);
  EXPECT_EQ(*no_batch, nullptr);
}

TEST_F(LocalDbRows, ACursorOfSomeColumnsReadsOnlyThoseWhateverTheirCase) {
  test::LegacyDb db(dir_ / "n.sqlite", false);
  db.exec(
      "CREATE TABLE tasks(ID, title, Parent_Id, description, \"id\"\"x\");"
      "INSERT INTO tasks VALUES('t1', 'T', 'p1', 'long', 'q');");
  // "missing" has no column and is passed over without an error. The last name holds a double
  // quote, which SQL writes doubled inside a quoted name.
  constexpr std::string_view wanted[] = {"id", "parent_id", "missing", "id\"x"};
  auto cursor = TableCursor::open(db.conn(), "tasks", wanted);
  ASSERT_TRUE(cursor) << cursor.error().message();
  auto row = cursor->next();
  ASSERT_TRUE(row && *row);
  // Three of the four wanted names exist; title and description are not among the cells, so asking
  // for description below gives nothing although the table has it.
  EXPECT_EQ((*row)->size(), 3u);
  EXPECT_EQ(text(**row, {"id"}), "t1");
  EXPECT_EQ(text(**row, {"parentId", "parent_id"}), "p1");
  EXPECT_EQ(text(**row, {"id\"x"}), "q");
  EXPECT_EQ(text(**row, {"description"}), std::nullopt);

  // None of them there: the rows keep every column, so nothing is lost either way.
  constexpr std::string_view none[] = {"missing"};
  auto all = TableCursor::open(db.conn(), "tasks", none);
  ASSERT_TRUE(all);
  auto whole = all->next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), 5u);
  auto absent = TableCursor::open(db.conn(), "folders", wanted);
  ASSERT_TRUE(absent);
  // The missing table ends at once here too, whatever columns were asked for.
  EXPECT_EQ(*absent->next(), nullptr);
}

TEST_F(LocalDbRows, ALinkTableGroupsByTaskKeepingDuplicatesAndSkippingHalfRows) {
  test::LegacyDb db(dir_ / "l.sqlite", false);
  // Columns without a declared type keep 5 and 6 as integers, so this row also checks that both
  // ids are turned into text.
  db.exec("CREATE TABLE task_tags(task_id, tag_id);"
          "INSERT INTO task_tags VALUES('t1','a'),('t2','b'),('t1','c'),('t1','a'),(NULL,'x'),('t3',NULL),(5,6);");
  auto links = task_links(db.conn(), "task_tags", "tag_id");
  ASSERT_TRUE(links) << links.error().message();
  // The tasks t1, t2 and 5; t3 gets no empty list, because its only row has no tag.
  EXPECT_EQ(links->size(), 3u);
  EXPECT_EQ(links->at("t1"), (std::vector<std::string>{"a", "c", "a"}));
  EXPECT_EQ(links->at("t2"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(links->at("5"), (std::vector<std::string>{"6"}));
}

TEST_F(LocalDbRows, ADatabaseErrorIsAReadErrorWithItsText) {
  const fs::path bad = dir_ / "bad.sqlite";
  std::ofstream(bad) << std::string(4096, 'x');
  auto conn = kernel::db::Connection::open(bad.string(), {.read_only = true, .create = false, .uri = false,
                                                         .standard_pragmas = false});
  // Opening succeeds although the file is no database, since SQLite reads the header only when a
  // query needs it. The failure has to be caught by rows.
  ASSERT_TRUE(conn);
  auto read = rows(*conn, "workspaces");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), MigrateError::Kind::ReadLegacy);
  EXPECT_NE(read.error().detail().find("not a database"), std::string::npos) << read.error().detail();
  // The link table passes the failure on too, rather than giving an empty map that would look like
  // tasks without tags.
  EXPECT_FALSE(task_links(*conn, "task_tags", "tag_id"));
}

}  // namespace
}  // namespace q7::migrate::local_db
