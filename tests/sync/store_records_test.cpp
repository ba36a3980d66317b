// The sync error type and its conversions, the row readers of entities and ops, and the helpers every
// write path uses.
#include "sync/store/records.h"
#include "store_fixture.h"
#include "sync/error/error.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using error::Error;
using store::Op;
using store::Operation;
using store::OpState;

// The expected strings are exact, so rewording a message or swapping two fields of a case breaks
// this test. Values go into the text in field order: DiskFull{100, 5} reads as 100 bytes needed
// and 5 free, and NewerSchema{9, 7} names the copy's schema first, then the one this program
// knows.
TEST(SyncError, DisplayTexts) {
  struct Case {
    Error error;
    std::string want;
  };
  const Case cases[] = {
      {error::DiskFull{100, 5}, "на диске не хватает места: нужно 100 байт, свободно 5"},
      {error::Forbidden{"удаление"}, "нет прав: удаление"},
      {error::NotFound{"страница"}, "не найдено: страница"},
      {error::Offline{}, "нет сети"},
      {error::Server{502, "bad gateway"}, "сервер ответил 502: bad gateway"},
      {error::BadRequest{"пусто"}, "неверный запрос: пусто"},
      {error::Db{kernel::db::DbError::from_code(SQLITE_BUSY, "database is locked")},
       "база: database is locked"},
      {error::Json{kernel::json::JsonError{"syntax error"}}, "json: syntax error"},
      {error::RetryAfter{1500}, "сервер просит подождать 1500 мс"},
      {error::NewerSchema{9, 7}, "копия записана более новой версией программы: схема 9, эта версия знает 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

// kind() depends on which case the error holds, not on its fields, so default-built payloads are
// enough here.
TEST(SyncError, KindsFollowTheCaseOrder) {
  EXPECT_EQ(Error(error::DiskFull{}).kind(), error::Kind::DiskFull);
  EXPECT_EQ(Error(error::Json{}).kind(), error::Kind::Json);
  EXPECT_EQ(Error(error::NewerSchema{}).kind(), error::Kind::NewerSchema);
}

// An error code carries no byte counts, so a DiskFull made from ENOSPC reports zero needed and
// zero free. EACCES stays an Io error that keeps the system's text.
TEST(SyncError, FromIo) {
  auto full = Error::from_io(std::error_code(ENOSPC, std::generic_category()));
  ASSERT_TRUE(full.is<error::DiskFull>());
  EXPECT_EQ(full.message(), "на диске не хватает места: нужно 0 байт, свободно 0");

  // The system's wording differs between platforms, so the expected text is built from the code
  // itself instead of being written out.
  const std::error_code denied(EACCES, std::generic_category());
  auto io = Error::from_io(denied);
  ASSERT_TRUE(io.is<error::Io>());
  EXPECT_EQ(io.message(), "файл: " + denied.message());
}

TEST(SyncError, FromDb) {
  using kernel::db::DbError;
  struct Case {
    DbError error;
    bool disk_full;        // converts to DiskFull
    bool disk_full_error;  // is_disk_full_error after conversion
  };
  // Two questions are asked of each code: does it convert to DiskFull, and does is_disk_full_error
  // accept the result. They differ for SHMOPEN and SHMMAP, which stay Db errors yet count as a
  // full disk, so a caller that tests only for the DiskFull case would miss them. A plain
  // IOERR_WRITE is neither.
  const Case cases[] = {
      {DbError::from_code(SQLITE_FULL), true, true},
      {DbError::from_code(SQLITE_AUTH), true, true},
      {DbError::from_code(SQLITE_IOERR_SHMSIZE), true, true},
      {DbError::from_code(SQLITE_IOERR_SHMOPEN), false, true},
      {DbError::from_code(SQLITE_IOERR_SHMMAP), false, true},
      {DbError::from_code(SQLITE_IOERR_WRITE), false, false},
      {DbError::from_code(SQLITE_CORRUPT), false, false},
      {DbError::library(kernel::db::DbErrorKind::NoRow, "query returned no rows"), false, false},
  };
  for (const auto& c : cases) {
    auto e = Error::from_db(c.error);
    EXPECT_EQ(e.is<error::DiskFull>(), c.disk_full) << c.error.extended;
    EXPECT_EQ(e.is<error::Db>(), !c.disk_full) << c.error.extended;
    EXPECT_EQ(store::is_disk_full_error(e), c.disk_full_error) << c.error.extended;
  }
  EXPECT_FALSE(
      store::is_disk_full_error(Error(error::Io{std::make_error_code(std::errc::permission_denied)})));
}

using RowReaders = StoreTest;

// The row reader accepts what Operation::parse refuses: a lower-case 'update' still reads as
// Update. A state it does not know becomes Pending, and data that is not valid JSON reads as
// absent, just like NULL, so one damaged text does not fail the whole query.
TEST_F(RowReaders, OpRowIsLenientAboutTexts) {
  exec(
      "INSERT INTO ops(op_id,entity_type,entity_id,operation,data,state,created_at) VALUES"
      "('a','PAGE','p1','update','{',  'PENDING',5),"
      "('b','PAGE','p2','CONTENT','{\"x\":1}','failed',6),"
      "('c','PAGE','p3','HTTP',NULL,'whatever',7)");
  // Ordering by seq returns the rows in the order they were inserted, which the indexes below rely
  // on.
  auto ops = main_conn(*store_)->query_all("SELECT * FROM ops ORDER BY seq", store::op_row);
  ASSERT_TRUE(ops.has_value()) << ops.error().message;
  ASSERT_EQ(ops->size(), 3u);
  const Op& a = (*ops)[0];
  EXPECT_EQ(a.operation, Operation::Update);
  EXPECT_EQ(a.state, OpState::Pending);
  EXPECT_FALSE(a.data.has_value());
  EXPECT_EQ(a.created_at, 5);
  // The INSERT leaves out next_try_at and attempts; a new operation must read them as zero.
  EXPECT_EQ(a.next_try_at, 0);
  EXPECT_EQ(a.attempts, 0);
  const Op& b = (*ops)[1];
  EXPECT_EQ(b.operation, Operation::Content);
  EXPECT_EQ(b.state, OpState::Failed);
  ASSERT_TRUE(b.data.has_value());
  EXPECT_EQ(*b.data, Json::parse(R"({"x":1})"));
  const Op& c = (*ops)[2];
  EXPECT_EQ(c.operation, Operation::Http);
  EXPECT_EQ(c.state, OpState::Pending);
  EXPECT_FALSE(c.data.has_value());
  EXPECT_FALSE(c.device_id.has_value());
  EXPECT_GT(b.seq, a.seq);
}

TEST_F(RowReaders, ColumnsAreReadByName) {
  exec(
      "INSERT INTO "
      "entities(entity_type,id,workspace_id,parent_id,version,data,deleted,local_dirty,updated_at) "
      "VALUES('PAGE','p','w',NULL,3,'{',0,1,1)");
  // The columns are selected in the reverse of the INSERT order, so a reader that went by position
  // would take updated_at for the entity type.
  auto e = main_conn(*store_)->query_row(
      "SELECT updated_at, local_dirty, deleted, data, version, parent_id, workspace_id, id, entity_type FROM "
      "entities",
      store::entity_from_row);
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(e->entity_type, "PAGE");
  EXPECT_EQ(e->id, "p");
  EXPECT_EQ(e->workspace_id, "w");
  EXPECT_FALSE(e->parent_id.has_value());
  EXPECT_EQ(e->version, 3);
  EXPECT_TRUE(e->data.is_null());  // unreadable JSON does not fail the read
  EXPECT_FALSE(e->deleted);
  EXPECT_TRUE(e->local_dirty);

  // A query that leaves out columns the reader needs is an error, not an entity filled with
  // defaults.
  auto missing = main_conn(*store_)->query_row("SELECT entity_type, id FROM entities", store::entity_from_row);
  EXPECT_FALSE(missing.has_value());
}

// Each word must survive parse and text() unchanged. Matching is case-sensitive, and the refused
// word is quoted in the BadRequest text.
TEST(OperationParse, ExactWordsOnly) {
  for (std::string_view w : {"CREATE", "UPDATE", "DELETE", "CONTENT", "HTTP"}) {
    auto op = Operation::parse(w);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->text(), w);
  }
  auto bad = Operation::parse("update");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "неверный запрос: неизвестная операция update");
}

// Parsing a state cannot fail: an empty word or one in the wrong case, such as "Done", gives
// Pending. In JSON, operations are written in upper case and states in lower case.
TEST(OpStateParse, EverythingElseIsPending) {
  EXPECT_EQ(store::parse_op_state("done"), OpState::Done);
  EXPECT_EQ(store::parse_op_state("inflight"), OpState::Inflight);
  EXPECT_EQ(store::parse_op_state("conflict"), OpState::Conflict);
  EXPECT_EQ(store::parse_op_state("failed"), OpState::Failed);
  EXPECT_EQ(store::parse_op_state("Done"), OpState::Pending);
  EXPECT_EQ(store::parse_op_state(""), OpState::Pending);
  Json j = {{"op", Operation(Operation::Content)}, {"state", OpState::Inflight}};
  EXPECT_EQ(kernel::json::dump(j), R"({"op":"CONTENT","state":"inflight"})");
}

TEST(LocalIds, AreVersionFourUuids) {
  auto well_formed = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    // In a version 4 UUID the digit at index 14 is the version, and the one at index 19 holds the
    // variant bits 10, which leaves only 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  };
  // Purely random hex would pass both digit checks once in 64 tries (1/16 times 1/4), so a single
  // id would prove little.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(well_formed(store::new_local_id()));
  EXPECT_NE(store::new_local_id(), store::new_local_id());
}

TEST(EntityName, FirstStringOfTheNameKeysLowerCased) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  };
  // A key whose value is not a string is skipped: name is 5 in the first case, so title is used.
  // When both are strings, title wins over originalFileName, and originalFileName over fileName.
  // Lower-casing covers Cyrillic and "Ä" too, and JSON that is not an object has no name.
  const Case cases[] = {
      {R"({"name": 5, "title": "Отчёт"})", "отчёт"},
      {R"({"fileName": "REPORT.PDF"})", "report.pdf"},
      {R"({"title": "B", "originalFileName": "A"})", "b"},
      {R"({"originalFileName": "Ä", "fileName": "z"})", "ä"},
      {R"({"name": null, "title": ["x"]})", std::nullopt},
      {R"(["name"])", std::nullopt},
      {R"("name")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(store::entity_name(Json::parse(c.json)), c.want) << c.json;
}

// Only top-level keys are merged: b is replaced whole, so its old c is lost. A null is stored as a
// value and does not remove the key, unlike in JSON Merge Patch.
TEST(MergeJson, ShallowReplacement) {
  Json target = Json::parse(R"({"a": 1, "b": {"c": 2}})");
  store::merge_json(target, Json::parse(R"({"b": {"d": 3}, "e": null})"));
  EXPECT_EQ(target, Json::parse(R"({"a": 1, "b": {"d": 3}, "e": null})"));

  // A patch that is not an object replaces the whole target, while a null target simply becomes
  // the patch.
  store::merge_json(target, Json(7));
  EXPECT_EQ(target, Json(7));

  Json null_target;
  store::merge_json(null_target, Json::parse(R"({"x": true})"));
  EXPECT_EQ(null_target, Json::parse(R"({"x": true})"));
}

TEST(Clock, MillisecondsAndSecondsAgree) {
  const auto ms = store::now_ms();
  const auto s = store::now_secs();
  // Guards the unit: a count of seconds would be a thousand times smaller and fall below this
  // bound.
  EXPECT_GT(ms, 1'600'000'000'000);
  EXPECT_LE(ms / 1000 - s, 1);
}

TEST_F(RowReaders, MetaUpsertAndServerData) {
  // Writing the same key twice must overwrite the value, not fail on the duplicate.
  auto set = [&](std::string_view value) {
    return store_->with_tx([&](store::Tx& tx) { return store::set_meta_tx(tx, "k", value); });
  };
  ASSERT_TRUE(set("1").has_value());
  ASSERT_TRUE(set("2").has_value());
  EXPECT_EQ(one<std::string>("SELECT value FROM meta WHERE key='k'"), "2");

  exec("INSERT INTO entities(entity_type,id,data,updated_at,server_data) VALUES"
       "('PAGE','ok','{}',1,'{\"v\":1}'),('PAGE','null','{}',1,NULL),('PAGE','bad','{}',1,'{')");
  auto server_data = [&](std::string_view id) {
    return store_->with_tx([&](store::Tx& tx) { return store::server_data_tx(tx, "PAGE", id); });
  };
  auto ok = server_data("ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Json::parse(R"({"v":1})"));
  // A NULL column, unreadable JSON and a row that does not exist all give a successful result with
  // no value, so a caller cannot tell them apart.
  for (std::string_view id : {"null", "bad", "missing"}) {
    auto none = server_data(id);
    ASSERT_TRUE(none.has_value()) << id;
    EXPECT_FALSE(none->has_value()) << id;
  }
}

}  // namespace
}  // namespace q7::sync::test
