// Details (the node's full answer per entity), the answers served to each interface window, and the
// entities taken over from the earlier product until the node's first full snapshot confirms them.
#include "kernel/json.h"
#include "kernel/digest.h"
#include "kernel/json_check.h"
#include "kernel/json_scan.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "sync/store/reader_access.h"
#include "sync/store/served_marks.h"
#include "sync/store/sql.h"
#include "sync/store/store.h"
#include "sync/store/task_index.h"
#include "sync/store/type_id.h"

#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace q7::sync::store {
namespace db = kernel::db;
namespace json = kernel::json;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

// A replace rather than an update: an update of the text has SQLite read the replaced text too (the
// side tables' check of a detail written without its members compares the two).
constexpr std::string_view kUpsertDetail =
    "INSERT OR REPLACE INTO details(entity_type,id,version,json,fetched_at,task_members) VALUES(?1,?2,?3,?4,?5,?6)";
// An existing detail stays untouched and the statement then reports no changed row, which
// put_detail_absent_text_tx turns into false.
constexpr std::string_view kInsertDetailAbsent =
    "INSERT INTO details(entity_type,id,version,json,fetched_at,task_members) VALUES(?1,?2,?3,?4,?5,?6) "
    "ON CONFLICT(entity_type,id) DO NOTHING";
// Lists entities whose detail is missing or was stored for another version. IS NOT treats NULL as
// a value: two NULL versions match, while version 5 against NULL is stale. Entities with a local
// edit or unsent operations are left out, so a refetch is not asked for while they wait. There is
// no ORDER BY, so the limit picks rows in no promised order.
constexpr std::string_view kSelectStaleDetails =
    "SELECT e.id, e.version FROM entities e LEFT JOIN details d ON d.entity_type=e.entity_type AND d.id=e.id "
    "WHERE e.entity_type=?1 AND e.deleted=0 AND e.local_dirty=0 "
    "AND (d.id IS NULL OR d.version IS NOT e.version) "
    "AND NOT EXISTS (SELECT 1 FROM ops o WHERE o.entity_id=e.id "
    "AND o.state IN " Q7_SYNC_UNSENT_STATES ") "
    "LIMIT ?2";

// The id column holds the key built by served_key, which may carry a window after the entity id,
// not always a bare entity id.
constexpr std::string_view kUpsertServed =
    "INSERT INTO served(entity_type,id,json,at) VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(entity_type,id) DO UPDATE SET json=?3, at=?4";
constexpr std::string_view kSelectServed = "SELECT json FROM served WHERE entity_type=?1 AND id=?2";
// Marks an answer that already shows the user's own write.
constexpr std::string_view kOwnWriteKey = "__q7OwnWrite";
// Between the entity id and the window id; window ids never contain it.
constexpr char kServedSeparator = '\x1f';

// A plain insert that fails if the row exists; put_legacy_temp_tx looks for the id beforehand. The
// row starts without a local edit and without a known node copy.
constexpr std::string_view kInsertLegacyEntity =
    "INSERT INTO "
    "entities(entity_type,id,workspace_id,parent_id,name_lc,version,data,deleted,local_dirty,updated_at,"
    "server_data) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0,?9,NULL)";
// The stamp equals the updated_at given to the entity row. As long as the two agree, nothing has
// written the entity since it was taken over.
constexpr std::string_view kUpsertLegacyTemp =
    "INSERT INTO legacy_temp(entity_type,id,stamp) VALUES(?1,?2,?3) "
    "ON CONFLICT(entity_type,id) DO UPDATE SET stamp=?3";
// Taken-over entities that nothing has written since, holding no local edit and no unsent work.
constexpr std::string_view kSelectLegacyCandidates =
    "SELECT x.entity_type, x.id FROM legacy_temp t JOIN entities x ON x.entity_type=t.entity_type AND "
    "x.id=t.id "
    "WHERE x.updated_at=t.stamp AND x.local_dirty=0 AND NOT "
    "EXISTS (SELECT 1 FROM ops o WHERE o.entity_type=x.entity_type AND o.entity_id=x.id "
    "AND o.state IN " Q7_SYNC_UNSENT_STATES ")";
// Every ancestor of an entity with a local edit or unsent work.
constexpr std::string_view kSelectLocalWorkAncestors =
    "WITH RECURSIVE up(id) AS ("
    "SELECT x.parent_id FROM entities x WHERE x.parent_id IS NOT NULL AND (x.local_dirty=1 OR "
    "EXISTS (SELECT 1 FROM ops o WHERE o.entity_type=x.entity_type AND o.entity_id=x.id "
    "AND o.state IN " Q7_SYNC_UNSENT_STATES ")) "
    "UNION SELECT p.parent_id FROM entities p JOIN up ON p.id=up.id WHERE p.parent_id IS NOT NULL) "
    "SELECT id FROM up";
// Matches by id alone, so details stored under any entity type for this id go.
constexpr std::string_view kDeleteDetailsOf = "DELETE FROM details WHERE id=?1";
constexpr std::string_view kDeleteLegacyTemp = "DELETE FROM legacy_temp";
// Takes the lowest base version among unsent operations that carry both a device id and a base
// version: with bases 4 and 6 the result is 4.
constexpr std::string_view kSelectUnsentBaseVersion =
    "SELECT MIN(base_version) FROM ops WHERE entity_id=?1 AND device_id IS NOT NULL "
    "AND base_version IS NOT NULL AND state IN " Q7_SYNC_UNSENT_STATES;
// The first taken-over entity with the id whose row still carries the stamp it was taken over with.
constexpr std::string_view kSelectLegacyTempVersion =
    "SELECT x.version FROM legacy_temp t JOIN entities x ON x.entity_type=t.entity_type AND x.id=t.id "
    "WHERE t.id=?1 AND x.updated_at=t.stamp LIMIT 1";

// A stored JSON text; text that is not JSON reads as none.
Result<std::optional<Json>> stored_json(db::Connection& conn, std::string_view sql,
                                        std::string_view entity_type, std::string_view id) {
  // Three outcomes stay apart: a database failure is an error, while a missing row and a text that
  // does not parse both give none.
  auto text = lift_optional(conn.query_one<std::string>(sql, entity_type, id));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Json>{};
  auto value = json::parse(**text);
  if (!value) return std::optional<Json>{};
  return std::optional<Json>(std::move(*value));
}

// From this size a detail's text is bound without SQLite's copy of it.
constexpr std::size_t kLentDetailFrom = 1024 * 1024;

// What the task side tables read of a task's detail (task_index.h); none for every other kind.
std::optional<std::string> members_of(std::string_view entity_type, std::string_view json_text) {
  // Other types get NULL in the task_members column, which upsert_detail_text and the absent
  // insert both fill through this function.
  if (entity_type != "PROJECTTASK") return std::nullopt;
  return task_detail_members(json_text);
}

// Runs `st` once with `args` bound and then its parameter `index` bound to `text` as it lies, not
// copied: SQLite copies a text into the row it writes anyway. The binding is cleared before the text
// can go.
template <class... A>
Result<void> execute_lent(db::Connection& conn, db::Statement& st, int index, std::string_view text, const A&... args) {
  // The statement comes from the connection's cache and may hold the state of an earlier use.
  // SQLite refuses to bind on a statement that has not been reset, hence the reset before the
  // first binding.
  st.reset();
  st.clear_bindings();
  auto run = [&]() -> db::Result<void> {
    // The arguments include an empty placeholder at the lent position, so the other parameters
    // keep their numbers; the bind below then replaces the placeholder.
    if (auto bound = st.bind_all(args...); !bound) return bound;
    // A null pointer would bind NULL; an empty text must stay an empty TEXT.
    const char* bytes = text.data() ? text.data() : "";
    // SQLITE_STATIC makes SQLite keep only the pointer, so the text must stay alive and unchanged
    // until the bindings are cleared at the end of this function.
    if (int rc = sqlite3_bind_text64(st.raw(), index, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8); rc != SQLITE_OK)
      return std::unexpected(db::DbError::from_db(conn.raw(), rc));
    // Steps until the statement reports no further row; an insert does its work in these steps,
    // not in the binding.
    while (true) {
      auto more = st.step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  };
  // The steps sit in a lambda so that each way out of them, errors included, passes the reset and
  // clearing below. Otherwise the cached statement would keep a pointer to text its owner may
  // free.
  auto ran = run();
  st.reset();
  st.clear_bindings();
  if (!ran) return std::unexpected(Error::from_db(std::move(ran.error())));
  return {};
}

// Both paths write the same row and differ only in copying: a text of 1,048,575 bytes is bound the
// ordinary way, one of 1,048,576 bytes is lent to SQLite without a copy.
Result<void> upsert_detail_text(db::Connection& conn, std::string_view entity_type, std::string_view id,
                                std::optional<std::int64_t> version, std::string_view json_text) {
  auto st = conn.cached(kUpsertDetail);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  const auto members = members_of(entity_type, json_text);
  if (json_text.size() < kLentDetailFrom) {
    return lift_changed(st->execute(entity_type, id, version, json_text, now_ms(), members));
  }
  // The 4 is the number of the json parameter in kUpsertDetail, and the empty view stands in its
  // place among the arguments; both have to move if the statement's parameters do.
  return execute_lent(conn, *st, 4, json_text, entity_type, id, version, std::string_view(), now_ms(), members);
}

// A served answer's row, its text bound as it lies.
Result<void> upsert_served(db::Connection& conn, const std::pair<std::string, std::string>& key,
                           const detail::ServedMarks::Mark& mark) {
  auto st = conn.cached(kUpsertServed);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  // Parameter 3 is the json of kUpsertServed. The mark's shared pointer keeps the text alive
  // during the call, and the time stored is that of the answer, not of this write.
  return execute_lent(conn, *st, 3, *mark.text, key.first, key.second, std::string_view(), mark.at);
}

Result<void> upsert_detail(db::Connection& conn, std::string_view entity_type, std::string_view id,
                           std::optional<std::int64_t> version, const Json& value) {
  return upsert_detail_text(conn, entity_type, id, version, json::dump(value));
}

}  // namespace

// Expects the type in column 0 and the id in column 1, the order in which kSelectLegacyCandidates
// selects them.
db::Result<TypeId> type_id_row(const db::Row& row) {
  auto type = row.get<std::string>(0);
  if (!type) return std::unexpected(std::move(type.error()));
  auto id = row.get<std::string>(1);
  if (!id) return std::unexpected(std::move(id.error()));
  return TypeId{std::move(*type), std::move(*id)};
}

// --- Details ----------------------------------------------------------------------------------------

Result<void> Caches::put_detail(std::string_view entity_type, std::string_view id,
                               std::optional<std::int64_t> version, const Json& value) const {
  return write_op([&](db::Connection& conn) { return upsert_detail(conn, entity_type, id, version, value); });
}

// The text is stored as given, without a check that it is JSON; the readers below deal with text
// that does not parse.
Result<void> Caches::put_detail_text(std::string_view entity_type, std::string_view id,
                                    std::optional<std::int64_t> version, std::string_view json_text) const {
  return write_op([&](db::Connection& conn) { return upsert_detail_text(conn, entity_type, id, version, json_text); });
}

Result<void> Caches::put_detail_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                  std::optional<std::int64_t> version, const Json& value) const {
  return upsert_detail(detail::conn(tx), entity_type, id, version, value);
}

// True means that the detail was written, false that one was already there and stayed.
Result<bool> Caches::put_detail_absent_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                         std::optional<std::int64_t> version, const Json& value) const {
  return put_detail_absent_text_tx(tx, entity_type, id, version, json::dump(value));
}

Result<void> Caches::put_detail_text_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                       std::optional<std::int64_t> version, std::string_view json_text) const {
  return upsert_detail_text(detail::conn(tx), entity_type, id, version, json_text);
}

// Decides by the insert's own change count, so no separate look beforehand is needed.
Result<bool> Caches::put_detail_absent_text_tx(Tx& tx, std::string_view entity_type, std::string_view id,
                                              std::optional<std::int64_t> version,
                                              std::string_view json_text) const {
  auto st = detail::conn(tx).cached(kInsertDetailAbsent);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  auto inserted =
      lift(st->execute(entity_type, id, version, json_text, now_ms(), members_of(entity_type, json_text)));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return *inserted > 0;
}

// Compare and replace: writes only if the stored text is still what the caller read earlier and
// the entity has no unsent operation. False means that nothing was written and is not an error.
Result<bool> Caches::put_detail_if(std::string_view entity_type, std::string_view id,
                                  std::optional<std::string_view> expected,
                                  std::optional<std::int64_t> version, const Json& value) const {
  return write_op([&](db::Connection& conn) -> Result<bool> {
    auto stored = lift_optional(conn.query_one<std::string>(detail::kSelectDetail, entity_type, id));
    if (!stored) return std::unexpected(std::move(stored.error()));
    // An absent `expected` asks for an absent row: none against none matches, none against a
    // stored text does not. With both present the texts have to be equal byte for byte, so a mere
    // change of formatting counts as different.
    const bool same =
        stored->has_value() == expected.has_value() && (!expected || std::string_view(**stored) == *expected);
    if (!same) return false;
    // Checked in the same write operation as the comparison and the write. A queued local change
    // makes the call give up, since the incoming answer may not contain that change.
    auto unsent = unsent_in_on(conn, id);
    if (!unsent) return std::unexpected(std::move(unsent.error()));
    if (*unsent) return false;
    if (auto ok = upsert_detail(conn, entity_type, id, version, value); !ok)
      return std::unexpected(ok.error());
    return true;
  });
}

// The same compare and replace as put_detail_if, but the caller keeps only the SHA-256 of the text
// it read, in the hex form sha256_hex gives, instead of a possibly large text.
Result<bool> Caches::put_detail_text_if(std::string_view entity_type, std::string_view id,
                                       std::optional<std::string_view> expected_sha256,
                                       std::optional<std::int64_t> version, std::string_view json_text) const {
  return write_op([&](db::Connection& conn) -> Result<bool> {
    // Only the verdict leaves the inner block; the stored text is freed at its end, before the new
    // one is written, so the two large texts are not held here together longer than needed.
    bool same = false;
    {
      auto stored = lift_optional(conn.query_one<std::string>(detail::kSelectDetail, entity_type, id));
      if (!stored) return std::unexpected(std::move(stored.error()));
      same = stored->has_value() == expected_sha256.has_value() &&
             (!expected_sha256 || kernel::sha256_hex(**stored) == *expected_sha256);
    }
    if (!same) return false;
    auto unsent = unsent_in_on(conn, id);
    if (!unsent) return std::unexpected(std::move(unsent.error()));
    if (*unsent) return false;
    if (auto ok = upsert_detail_text(conn, entity_type, id, version, json_text); !ok)
      return std::unexpected(ok.error());
    return true;
  });
}

Result<std::optional<Json>> CacheReads::detail(std::string_view entity_type, std::string_view id) const {
  return read_op([&](db::Connection& conn) { return stored_json(conn, detail::kSelectDetail, entity_type, id); });
}

// Returns the stored text as it lies, unchecked; detail_members and detail_text build on it and
// decide what unusable text means.
Result<std::optional<std::string>> CacheReads::detail_stored(std::string_view entity_type, std::string_view id) const {
  return read_op([&](db::Connection& conn) {
    return lift_optional(conn.query_one<std::string>(detail::kSelectDetail, entity_type, id));
  });
}

// Picks the wanted members out of the text with object_members instead of building the whole
// document through json::parse. A missing detail and a text the scan does not accept both give
// none.
Result<std::optional<Json>> CacheReads::detail_members(std::string_view entity_type, std::string_view id,
                                                       std::span<const std::string_view> wanted) const {
  auto text = detail_stored(entity_type, id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Json>{};
  auto members = json::object_members(**text, wanted);
  if (!members) return std::optional<Json>{};
  return std::move(*members);
}

// Unlike detail_stored, hides text that is not JSON and the JSON value null, so a caller that
// receives a text can pass it on as a real answer.
Result<std::optional<std::string>> CacheReads::detail_text(std::string_view entity_type, std::string_view id) const {
  auto text = detail_stored(entity_type, id);
  if (!text || !*text) return text;
  const auto kind = json::check(**text);
  if (!kind || *kind == json::Kind::Null) return std::optional<std::string>{};
  return text;
}

Result<void> Caches::drop_detail(std::string_view entity_type, std::string_view id) const {
  return write_op(
      [&](db::Connection& conn) { return lift_changed(conn.execute(detail::kDeleteDetails, entity_type, id)); });
}

Result<std::optional<Json>> Caches::detail_tx(Tx& tx, std::string_view entity_type, std::string_view id) const {
  return stored_json(detail::conn(tx), detail::kSelectDetail, entity_type, id);
}

// The transaction's counterpart of detail_text, with the same filter; reading through the
// transaction's connection also shows details written earlier in it and not yet committed.
Result<std::optional<std::string>> Caches::detail_text_tx(Tx& tx, std::string_view entity_type,
                                                         std::string_view id) const {
  auto text = lift_optional(detail::conn(tx).query_one<std::string>(detail::kSelectDetail, entity_type, id));
  if (!text || !*text) return text;
  const auto kind = json::check(**text);
  if (!kind || *kind == json::Kind::Null) return std::optional<std::string>{};
  return text;
}

Result<void> Caches::drop_detail_tx(Tx& tx, std::string_view entity_type, std::string_view id) const {
  return lift_changed(detail::conn(tx).execute(detail::kDeleteDetails, entity_type, id));
}

// The version returned is the entity's, the one a fresh detail should be stored for, and not that
// of the outdated detail. It may be absent.
Result<std::vector<StaleDetail>> CacheReads::stale_details(std::string_view entity_type,
                                                             std::int64_t limit) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(
        kSelectStaleDetails,
        [](const db::Row& row) -> db::Result<StaleDetail> {
          auto id = row.get<std::string>(0);
          if (!id) return std::unexpected(std::move(id.error()));
          auto version = row.get<std::optional<std::int64_t>>(1);
          if (!version) return std::unexpected(std::move(version.error()));
          return StaleDetail{std::move(*id), *version};
        },
        entity_type, limit));
  });
}

// --- Served answers ---------------------------------------------------------------------------------

std::string Caches::served_key(std::string_view entity_id, std::optional<std::string_view> window) {
  // An empty window means the same as none. Entity "e1" in window "w2" gives "e1", the separator,
  // "w2"; without a window the key is just "e1", so answers of different windows do not overwrite
  // each other.
  std::string key(entity_id);
  if (window && !window->empty()) {
    key.push_back(kServedSeparator);
    key.append(*window);
  }
  return key;
}

// A served answer records what a window of this running program was shown, and every read of a detail
// makes one. A read must not wait for the main connection, which a first sync holds for a page
// transaction at a time, nor for a commit's sync: so the answer is held in memory, where `served`
// finds it at once, and one writer job of the blocking pool writes what is held in one transaction,
// like every other write, once the main connection is free. A crash of the program can lose the
// answers held then, and with them the windows they were for.
Result<void> Caches::put_served(std::optional<std::string_view> window, std::string_view entity_type,
                               std::string_view entity_id, const Json& value) const {
  return put_served_text(window, entity_type, entity_id, json::dump(value));
}

Result<void> Caches::put_served_text(std::optional<std::string_view> window, std::string_view entity_type,
                                    std::string_view entity_id, std::string text) const {
  // Moves the text into a shared pointer, so that the map, the writer and readers can hold the
  // same text without copying it.
  return put_served_text(window, entity_type, entity_id, std::make_shared<const std::string>(std::move(text)));
}

Result<void> Caches::put_served_text(std::optional<std::string_view> window, std::string_view entity_type,
                                    std::string_view entity_id, std::shared_ptr<const std::string> text) const {
  // Replaces whatever answer was waiting under the same key, so several answers to one window
  // between two writes cost one row write. The call itself does not touch the database.
  Store& s = store();
  detail::ServedMarks& marks = *s.served_marks_;
  {
    std::lock_guard lock(marks.mutex);
    auto& mark = marks.waiting[{std::string(entity_type), Caches::served_key(entity_id, window)}];
    // The put number rises with each answer and tells write_served_marks whether an entry it has
    // written was replaced in the meantime; the time could not, as two answers may share a
    // millisecond.
    mark = {std::move(text), now_ms(), ++marks.puts};
    // A store opened read-only keeps them in memory only.
    if (marks.writer_queued || s.read_only()) return {};
    // Set under the same lock that added the answer, so at most one writer job is queued or
    // running; drain_served_marks clears it.
    marks.writer_queued = true;
  }
  // Called after the lock is released, since the job takes the same mutex itself.
  s.queue_served_writer();
  return {};
}

void Store::queue_served_writer() {
  // The job holds only a weak reference: a waiting job does not keep the store alive, and if the
  // store is gone when its turn comes it does nothing.
  std::weak_ptr<Store> weak = weak_from_this();
  kernel::BlockingPool::shared().submit([weak] {
    if (auto self = weak.lock()) self->drain_served_marks();
  });
}

// Writes rounds until nothing waits. Looking at the map and clearing the flag happen under one
// lock: an answer put before that is seen here, one put after it finds the flag clear and queues a
// new job. With two separate locks an answer could fall between and stay unwritten.
void Store::drain_served_marks() {
  for (;;) {
    const bool written = write_served_marks();
    std::lock_guard lock(served_marks_->mutex);
    // Answers served while it wrote go in the next round; a failure waits for the next answer.
    if (!written || served_marks_->waiting.empty()) {
      served_marks_->writer_queued = false;
      return;
    }
  }
}

// True means the round succeeded or nothing was waiting; false, for a read-only store or a failed
// transaction, makes the drain stop instead of trying again at once.
bool Store::write_served_marks() {
  if (read_only()) return false;
  detail::ServedMarks& marks = *served_marks_;
  {
    std::lock_guard lock(marks.mutex);
    if (marks.waiting.empty()) return true;
  }
  // Declared outside the transaction because the clean-up after the commit needs to know exactly
  // which entries were written.
  std::vector<std::pair<std::pair<std::string, std::string>, detail::ServedMarks::Mark>> taken;
  auto written = with_tx([&](Tx& tx) -> Result<void> {
    // Taken under the main connection: a drop of a served answer cannot fall between.
    {
      std::lock_guard lock(marks.mutex);
      // Copied, not moved out: readers still find the answers in memory while the rows are being
      // written, and after a failure they are all still there. The copies share the texts. The
      // mutex is released before the first row is written.
      taken.assign(marks.waiting.begin(), marks.waiting.end());
    }
    for (const auto& [key, mark] : taken) {
      if (auto ok = upsert_served(detail::conn(tx), key, mark); !ok) return ok;
    }
    return {};
  });
  if (!written) {
    log::warn("q7_sync::store", "показанные ответы не записаны; они хранятся в памяти",
              {{"count", std::to_string(taken.size())}, {"error", written.error().message()}});
    return false;
  }
  std::lock_guard lock(marks.mutex);
  // Runs only after the commit. Say an entry was taken with put 5: if it still has 5 it is erased,
  // if the window was served again as 6 it stays for the next round. Erasing by key alone would
  // lose the newer answer.
  for (const auto& [key, mark] : taken) {
    // One served again meanwhile is newer than the row: it stays to be written.
    if (auto it = marks.waiting.find(key); it != marks.waiting.end() && it->second.put == mark.put)
      marks.waiting.erase(it);
  }
  return true;
}

// Writes the waiting answers as part of the caller's transaction instead of through the writer
// job. The swap empties the map in one step, so the mutex is not held during the row writes.
Result<void> Store::served_marks_into_tx(Tx& tx) {
  decltype(detail::ServedMarks::waiting) taken;
  {
    std::lock_guard lock(served_marks_->mutex);
    taken.swap(served_marks_->waiting);
  }
  for (const auto& [key, mark] : taken) {
    if (auto ok = upsert_served(detail::conn(tx), key, mark); !ok) return ok;
  }
  return {};
}

// Gives the answer as parsed JSON without the own-write marker. Anything stored that is not an
// object reads as none.
Result<std::optional<Json>> CacheReads::served(std::optional<std::string_view> window,
                                          std::string_view entity_type, std::string_view entity_id) const {
  auto stored = served_text(entity_type, Caches::served_key(entity_id, window));
  if (!stored) return stored;
  if (!*stored || !(*stored)->is_object()) return std::optional<Json>{};
  (*stored)->erase(std::string(kOwnWriteKey));
  return stored;
}

namespace {

// served() as text: the answer held in memory, else the row `read_row` gives; the object's text without
// the own-write marker, none for other JSON.
template <class ReadRow>
Result<std::optional<std::string>> served_object_text(detail::ServedMarks& marks, std::string_view entity_type,
                                                      const std::string& key, ReadRow&& read_row) {
  // The copy in memory is looked up first because it is at least as new as the row, which the
  // writer may not have replaced yet. `read_row` runs after the lock is released, so a slow read
  // does not hold up windows that are being served.
  std::optional<std::string> text;
  {
    std::lock_guard lock(marks.mutex);
    if (auto it = marks.waiting.find({std::string(entity_type), key}); it != marks.waiting.end())
      text = *it->second.text;
  }
  if (!text) {
    auto stored = read_row();
    if (!stored) return std::unexpected(std::move(stored.error()));
    text = std::move(*stored);
  }
  if (!text) return text;
  const auto kind = json::check(*text);
  if (!kind || *kind != json::Kind::Object) return std::optional<std::string>{};
  // A cheap search first: text without the marker's name anywhere returns as it is. A hit may also
  // lie inside a value or a nested object, so it only leads to the exact removal below.
  if (text->find(kOwnWriteKey) == std::string::npos) return text;
  // Removes the member within the text where that works. Otherwise the text is parsed, the member
  // erased and the object written anew, which gives the same content but perhaps other formatting.
  if (auto without = json::without_compact_member(*text, kOwnWriteKey)) return without;
  auto value = json::parse(*text);
  if (!value) return std::optional<std::string>{};
  value->erase(std::string(kOwnWriteKey));
  return std::optional<std::string>(json::dump(*value));
}

}  // namespace

Result<std::optional<std::string>> CacheReads::served_json(std::optional<std::string_view> window,
                                                          std::string_view entity_type,
                                                          std::string_view entity_id) const {
  const std::string key = Caches::served_key(entity_id, window);
  // Only the way of reading the row differs from served_json_tx: this one opens a read operation
  // of its own, that one uses the transaction's connection.
  return served_object_text(*store().served_marks_, entity_type, key, [&] {
    return read_op([&](db::Connection& conn) {
      return lift_optional(conn.query_one<std::string>(kSelectServed, entity_type, key));
    });
  });
}

// For use inside a transaction, where the row has to be read on its connection to see its own
// writes; answers waiting in memory come first here as well.
Result<std::optional<std::string>> Caches::served_json_tx(Tx& tx, std::optional<std::string_view> window,
                                                         std::string_view entity_type,
                                                         std::string_view entity_id) const {
  const std::string key = Caches::served_key(entity_id, window);
  return served_object_text(*store().served_marks_, entity_type, key, [&] {
    return lift_optional(detail::conn(tx).query_one<std::string>(kSelectServed, entity_type, key));
  });
}

// Only the presence of the marker at the top level counts, not its value. No answer, or text the
// scan cannot read, gives false.
Result<bool> CacheReads::served_own(std::optional<std::string_view> window, std::string_view entity_type,
                               std::string_view entity_id) const {
  const std::array<std::string_view, 1> marker = {kOwnWriteKey};
  auto text = served_stored(entity_type, Caches::served_key(entity_id, window));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return false;
  auto members = json::object_members(**text, marker);
  return members && *members && json::find(**members, kOwnWriteKey) != nullptr;
}

// The stored text as it is, the own-write marker included, and a null pointer when the window has
// no answer; served_json is the form without the marker.
Result<std::shared_ptr<const std::string>> CacheReads::served_answer(std::optional<std::string_view> window,
                                                                     std::string_view entity_type,
                                                                     std::string_view entity_id) const {
  return served_stored(entity_type, Caches::served_key(entity_id, window));
}

Result<std::shared_ptr<const std::string>> CacheReads::served_stored(std::string_view entity_type,
                                                                     const std::string& key) const {
  {
    detail::ServedMarks& marks = *store().served_marks_;
    // Held only for the lookup and the copy of the pointer. The shared pointer keeps the text
    // valid even if the writer erases the entry right afterwards.
    std::lock_guard lock(marks.mutex);
    if (auto it = marks.waiting.find({std::string(entity_type), key}); it != marks.waiting.end())
      return it->second.text;
  }
  return read_op([&](db::Connection& conn) -> Result<std::shared_ptr<const std::string>> {
    auto text = lift_optional(conn.query_one<std::string>(kSelectServed, entity_type, key));
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::shared_ptr<const std::string>();
    return std::make_shared<const std::string>(std::move(**text));
  });
}

// Only the pointer is taken under the lock and the parsing follows outside it, so a large answer
// does not block others that serve or drop answers. The marker is still in the result; `served`
// removes it.
Result<std::optional<Json>> CacheReads::served_text(std::string_view entity_type, const std::string& key) const {
  std::shared_ptr<const std::string> held;
  {
    detail::ServedMarks& marks = *store().served_marks_;
    std::lock_guard lock(marks.mutex);
    if (auto it = marks.waiting.find({std::string(entity_type), key}); it != marks.waiting.end())
      held = it->second.text;
  }
  if (held) {
    auto value = json::parse(*held);
    if (!value) return std::optional<Json>{};
    return std::optional<Json>(std::move(*value));
  }
  return read_op([&](db::Connection& conn) { return stored_json(conn, kSelectServed, entity_type, key); });
}

// Lays the user's own change over the answer last given to the window and marks the result. With
// the answer {"name":"A"} and the patch {"name":"B"}, the window's new answer holds name "B" and
// the marker set to true.
Result<void> Caches::put_served_own(std::optional<std::string_view> window, std::string_view entity_type,
                                   std::string_view entity_id, const Json& patch) const {
  auto current = served_stored(entity_type, Caches::served_key(entity_id, window));
  if (!current) return std::unexpected(std::move(current.error()));
  // Only an answer the window was actually given is marked.
  if (!*current) return {};
  // The patch's members over the answer's, then the marker: the members' texts as dump() writes them.
  std::vector<std::string> texts;
  std::vector<std::string> names;
  // A patch that is not an object adds no members, yet the answer still gets the marker.
  if (patch.is_object()) {
    for (const auto& [name, value] : patch.items()) {
      names.push_back(name);
      texts.push_back(json::dump(value));
    }
  }
  std::vector<json::MemberText> over;
  over.reserve(texts.size() + 1);
  // Filled only after both vectors have stopped growing, so that nothing in them that an entry may
  // refer to is moved.
  for (std::size_t i = 0; i < texts.size(); ++i) over.push_back(json::MemberText{names[i], texts[i]});
  over.push_back(json::MemberText{std::string(kOwnWriteKey), "true"});
  auto written = json::compact_object(**current, over);
  // When no object can be built from the stored answer, it stays as it was and the call still
  // succeeds.
  if (!written || !*written) return {};
  // Gives up this function's share of the old text before the new one is put; nothing below needs
  // it.
  current->reset();
  return put_served_text(window, entity_type, entity_id, std::move(**written));
}

// Removes only the waiting answer in memory. Callers delete the row too, since otherwise the next
// read would find the older answer there.
void Caches::forget_served(std::string_view entity_type, const std::string& key) const {
  detail::ServedMarks& marks = *store().served_marks_;
  std::lock_guard lock(marks.mutex);
  if (auto it = marks.waiting.find({std::string(entity_type), key});
      it != marks.waiting.end())
    marks.waiting.erase(it);
}

Result<void> Caches::drop_served(std::optional<std::string_view> window, std::string_view entity_type,
                                std::string_view entity_id) const {
  const auto key = Caches::served_key(entity_id, window);
  return write_op([&](db::Connection& conn) {
    // Done while the main connection is held, because write_served_marks takes its entries inside
    // its own transaction. Either that transaction came first and the delete below removes its
    // row, or it comes later and no longer finds the entry. Forgetting earlier or later could let
    // a dropped answer return.
    forget_served(entity_type, key);
    return lift_changed(conn.execute(detail::kDeleteServed, entity_type, key));
  });
}

Result<void> Caches::drop_served_tx(Tx& tx, std::optional<std::string_view> window, std::string_view entity_type,
                                    std::string_view entity_id) const {
  const auto key = Caches::served_key(entity_id, window);
  // The caller's transaction already holds the main connection, so the writer cannot take the
  // entry between this step and the delete below.
  forget_served(entity_type, key);
  return lift_changed(detail::conn(tx).execute(detail::kDeleteServed, entity_type, key));
}

// --- Legacy temp rows -------------------------------------------------------------------------------

Result<bool> Entities::put_legacy_temp_tx(Tx& tx, const Entity& entity) const {
  // Name and text are named locals so that both live until the call below has returned.
  const auto name = entity_name(entity.data);
  const auto text = json::dump(entity.data);
  return put_legacy_temp_tx(tx, EntityText::of(entity, text, name));
}

// Takes over an entity only if its id is still free; false means that the id is already stored and
// nothing was written. The entity row and the legacy_temp row are written in the caller's
// transaction, so neither exists without the other.
Result<bool> Entities::put_legacy_temp_tx(Tx& tx, const EntityText& entity) const {
  auto& conn = detail::conn(tx);
  // Looks by id without the type, so a stored entity of another type with the same id also
  // prevents the take-over.
  auto taken = lift_optional(conn.query_one<std::int64_t>(detail::kEntityIdStored, entity.id));
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return false;
  // One millisecond before now, so that any later write of the row (even within this millisecond)
  // changes `updated_at` and shows that the node confirmed the entity.
  const std::int64_t stamp = now_ms() - 1;
  auto inserted = lift_changed(conn.execute(kInsertLegacyEntity, entity.entity_type, entity.id,
                                            entity.workspace_id, entity.parent_id, entity.name_lc,
                                            entity.version, entity.data, entity.deleted, stamp));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Must store the very stamp the entity row received: kSelectLegacyCandidates and
  // kSelectLegacyTempVersion compare the two for equality, and a second now_ms() here would make
  // them differ.
  auto remembered = lift_changed(conn.execute(kUpsertLegacyTemp, entity.entity_type, entity.id, stamp));
  if (!remembered) return std::unexpected(std::move(remembered.error()));
  return true;
}

// Removes the taken-over entities that nothing has written since, then forgets the list of them.
// Returns the number of entity rows deleted; entities kept as ancestors are not counted.
Result<std::int64_t> Entities::drop_legacy_temp_tx(Tx& tx) const {
  auto& conn = detail::conn(tx);
  auto candidates = lift(conn.query_all(kSelectLegacyCandidates, type_id_row));
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::int64_t dropped = 0;
  if (!candidates->empty()) {
    // Ids of all parents, at any depth, above an entity with a local edit or unsent work. If an
    // edited task lies under a taken-over project, the project stays, because deleting it would
    // leave the task without its parent.
    std::unordered_set<std::string> keep;
    auto kept = lift(conn.for_each(kSelectLocalWorkAncestors, [&](const db::Row& row) -> db::Result<void> {
      auto id = row.get<std::string>(0);
      if (!id) return std::unexpected(std::move(id.error()));
      keep.insert(std::move(*id));
      return {};
    }));
    if (!kept) return std::unexpected(std::move(kept.error()));
    for (const auto& [entity_type, id] : *candidates) {
      // Compared by id alone, since parent_id names no type.
      if (keep.contains(id)) continue;
      auto deleted = lift(conn.execute(detail::kDeleteEntity, entity_type, id));
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      dropped += *deleted;
      // The entity's details and node contents go with it in the same transaction, so no rows
      // remain for an entity that no longer exists.
      if (auto ok = lift_changed(conn.execute(kDeleteDetailsOf, id)); !ok) return std::unexpected(ok.error());
      if (auto ok = lift_changed(conn.execute(detail::kDeleteNodeContents, id)); !ok)
        return std::unexpected(ok.error());
    }
  }
  // Runs even without candidates and also forgets the entities that were kept, so a later call has
  // nothing to drop unless more entities are taken over.
  if (auto ok = lift(conn.exec(kDeleteLegacyTemp)); !ok) return std::unexpected(ok.error());
  return dropped;
}

// Goes by the id alone, whatever the type, through the same query that put_legacy_temp_tx uses to
// refuse an id.
Result<bool> Entities::entity_exists_tx(Tx& tx, std::string_view id) const {
  auto found = lift_optional(detail::conn(tx).query_one<std::int64_t>(detail::kEntityIdStored, id));
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

Result<std::optional<std::int64_t>> Queue::unsent_base_version_tx(Tx& tx, std::string_view entity_id) const {
  // MIN over no rows is one NULL row.
  auto found = lift(detail::conn(tx).query_one<std::optional<std::int64_t>>(kSelectUnsentBaseVersion, entity_id));
  if (!found) return std::unexpected(std::move(found.error()));
  // None means that no unsent operation of the entity carries both a device id and a base version;
  // it is not an error.
  return *found;
}

// The two levels of optional differ in meaning: the outer one is empty when no untouched
// taken-over entity has this id, the inner one when there is such an entity but its version is
// NULL.
Result<std::optional<std::optional<std::int64_t>>> Entities::legacy_temp_version_tx(Tx& tx,
                                                                                  std::string_view id) const {
  return lift_optional(detail::conn(tx).query_one<std::optional<std::int64_t>>(kSelectLegacyTempVersion, id));
}

}  // namespace q7::sync::store
