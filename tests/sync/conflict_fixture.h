// The conflict rows fixture of the store's tests: a store with a user and a workspace, helpers that
// park an operation in conflict and read the rows back, and pages in conflict of every kind.
#pragma once
#include "store_fixture.h"
#include "sync/conflict/conflict.h"
#include "sync/conflict/copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using conflict::ConflictKind;
using conflict::Resolution;
using store::Resolved;
using store::Op;
namespace json = kernel::json;

// 24 * 60 * 60 * 1000. The 64-bit type matters for multiples: 30 days are 2592000000, past the
// range of a signed 32-bit integer.
constexpr std::int64_t kDayMs = 86400000;

// Operations are seeded and rows are read back with raw SQL, while record and resolve go through
// the store's own conflict code. The seq that add_op returns links an operation to its conflict in
// later calls.
class ConflictRows : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->set_meta("user_id", "u1").has_value());
    put_all(*store_, {entity("WORKSPACE", "ws1", Json{{"name", "Работа"}}, std::nullopt, "ws1", 1)});
  }

  // A queued operation written as a row, as the queue would have left it.
  std::int64_t add_op(std::string_view type, std::string_view id, std::string_view operation,
                      std::optional<Json> data = std::nullopt, std::string_view state = "pending",
                      std::optional<std::string> blob = std::nullopt) {
    // Stays empty without data, so the column gets NULL rather than the JSON text null.
    std::optional<std::string> text;
    if (data) text = json::dump(*data);
    // One lock covers the insert and last_insert_rowid, which belongs to the connection: another
    // insert in between would change it. The rowid then serves as the seq in op() and op_state().
    auto lock = main_conn(*store_);
    auto done = lock->execute(
        "INSERT INTO "
        "ops(op_id,entity_type,entity_id,operation,data,blob,workspace_id,state,attempts,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,'ws1',?7,2,1000)",
        store::new_local_id(), type, id, operation, text, blob, state);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    return lock->last_insert_rowid();
  }

  Op op(std::int64_t seq) {
    auto read = main_conn(*store_)->query_row("SELECT * FROM ops WHERE seq=?1", store::op_row, seq);
    EXPECT_TRUE(read.has_value());
    return read ? *read : Op{};
  }

  std::int64_t record(std::int64_t seq, ConflictKind kind, std::optional<std::int64_t> version,
                      std::optional<Json> server,
                      std::optional<std::string_view> server_blob = std::nullopt) {
    // The operation is read back from its row, so the conflict is built from what the table holds.
    auto id = store_->conflicts().record_conflict(op(seq), version, server, server_blob, kind);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : 0;
  }

  // A page edit parked in an open conflict: (op seq, conflict id).
  std::pair<std::int64_t, std::int64_t> parked() {
    put_all(*store_, {entity("PAGE", "p1", Json{{"title", "a"}}, "ws1", "ws1", 3)});
    auto seq = add_op("PAGE", "p1", "UPDATE", Json{{"title", "b"}});
    // The server is at version 4 against the 3 stored above, and its data is left unknown.
    return {seq, record(seq, ConflictKind::BothEdited, 4, std::nullopt)};
  }

  // The user's unsent edit of an entity's row.
  void edit_locally(std::string_view type, std::string_view id, const Json& data, bool deleted = false) {
    // Changes the row alone; the matching operation is queued separately with add_op. An UPDATE
    // that matches no row still succeeds in SQL, so the entity has to be put first.
    auto done = main_conn(*store_)->execute(
        "UPDATE entities SET data=?3, local_dirty=1, deleted=?4 WHERE entity_type=?1 AND id=?2", type, id,
        json::dump(data), deleted);
    ASSERT_TRUE(done.has_value());
  }

  std::optional<std::string> text(std::string_view sql, std::string_view arg) {
    // The result is nested: the outer level is a failed query, the inner one a NULL column. Both
    // end as nullopt, so a caller cannot tell them apart.
    auto v = main_conn(*store_)->query_one<std::optional<std::string>>(sql, arg);
    if (!v) return std::nullopt;
    return *v;
  }
  std::optional<Json> json_of(std::string_view sql, std::string_view arg) {
    auto t = text(sql, arg);
    if (!t) return std::nullopt;
    auto parsed = json::parse(*t);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::optional<Json>(*parsed) : std::nullopt;
  }
  std::int64_t count(std::string_view sql, std::string_view arg = "") {
    auto v = main_conn(*store_)->query_one<std::int64_t>(sql, arg);
    EXPECT_TRUE(v.has_value()) << sql;
    return v ? *v : -1;
  }
  std::string op_state(std::int64_t seq) {
    return one<std::string>(fmt::format("SELECT state FROM ops WHERE seq={}", seq));
  }
  std::optional<std::string> op_error(std::int64_t seq) {
    return one<std::optional<std::string>>(fmt::format("SELECT last_error FROM ops WHERE seq={}", seq));
  }

  // Every row of every table a resolution may touch, as text.
  std::string snapshot() {
    std::string out;
    auto lock = main_conn(*store_);
    for (std::string_view table : {"entities", "ops", "conflicts", "contents", "details", "perms", "meta"}) {
      // The fixed row order lets a test compare the text from before and after a resolution as
      // plain strings.
      auto st = lock->prepare(fmt::format("SELECT * FROM {} ORDER BY rowid", table));
      EXPECT_TRUE(st.has_value());
      out += table;
      out += ":\n";
      auto ok = st->for_each([&](const kernel::db::Row& row) {
        for (int i = 0; i < row.column_count(); ++i) {
          // The stored type of each value decides. NULL is spelled out to differ from an empty
          // text; text and blobs go in as raw bytes.
          switch (row.column_type(i)) {
            case kernel::db::ColumnType::Null:
              out += "NULL";
              break;
            case kernel::db::ColumnType::Integer:
              out += std::to_string(row.get<std::int64_t>(i).value_or(0));
              break;
            case kernel::db::ColumnType::Float:
              out += std::to_string(row.get<double>(i).value_or(0));
              break;
            default:
              out += row.bytes(i).value_or("?");
          }
          out += '|';
        }
        out += '\n';
      });
      EXPECT_TRUE(ok.has_value());
    }
    return out;
  }

  store::Result<Resolved> resolve(std::int64_t id, Resolution r) {
    return store_->conflicts().resolve_conflict_ex(id, r, q7::sync::conflict::copy_policy());
  }

  // The copy a resolution made: its entity data and its queued operations.
  Json copy_data(const Resolved& r) {
    // The ASSERT macros of gtest need a void function, so this helper uses EXPECT and carries on
    // with fallback values.
    EXPECT_TRUE(r.copy.has_value());
    auto data = json_of("SELECT data FROM entities WHERE id=?1", r.copy.value_or(""));
    EXPECT_TRUE(data.has_value());
    return data.value_or(Json());
  }
};

// A page with the node's copy at version 3, edited here (UPDATE of its title), in conflict.
struct PageCase {
  std::string id;
  std::int64_t seq = 0;
};

class ConflictResolve : public ConflictRows {
 protected:
  PageCase page(std::string id, ConflictKind kind, std::optional<Json> server = Json{{"title", "Сервер"}}) {
    put_all(*store_, {entity("PAGE", id, Json{{"title", "Отчёт"}, {"parentId", "ws1"}}, "ws1", "ws1", 3)});
    PageCase c{id};
    // The local change follows the kind: for EditedOnServer the page was deleted here, so the row
    // keeps its data, gets the deleted flag and a DELETE is queued. Other kinds get a new title
    // and an UPDATE.
    if (kind == ConflictKind::EditedOnServer) {
      edit_locally("PAGE", id, Json{{"title", "Отчёт"}, {"parentId", "ws1"}}, true);
      c.seq = add_op("PAGE", id, "DELETE");
    } else {
      edit_locally("PAGE", id, Json{{"title", "Мой"}, {"parentId", "ws1"}});
      c.seq = add_op("PAGE", id, "UPDATE", Json{{"title", "Мой"}});
    }
    // Version 5 is the server's, two ahead of the 3 put above. The conflict's id is dropped here;
    // conflict_of finds it again by seq.
    record(c.seq, kind, 5, std::move(server));
    return c;
  }
  std::int64_t conflict_of(std::int64_t seq) {
    return one<std::int64_t>(fmt::format("SELECT id FROM conflicts WHERE op_seq={}", seq));
  }
};

}  // namespace
}  // namespace q7::sync::test
