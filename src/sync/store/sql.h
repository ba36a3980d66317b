// Running SQL inside the store: the connection behind a `Tx`, results of the database layer turned
// into results of the store (its failures into the sync error), one statement prepared for the call,
// and the SQL texts more than one file of the store uses. Internal to the store's own .cpp files.
#pragma once
#include "kernel/db.h"
#include "sync/store/records.h"
#include "sync/store/sql_texts.h"
#include "sync/store/store.h"
#include "sync/store/tx.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// The states of an operation that still has to reach the node, as an SQL list.
#define Q7_SYNC_UNSENT_STATES "('pending','inflight','conflict','failed')"

namespace q7::sync::store::detail {

struct TxAccess {
  static kernel::db::Connection& conn(Tx& tx) { return tx.tx_.conn(); }
};
inline kernel::db::Connection& conn(Tx& tx) {
  return TxAccess::conn(tx);
}

inline constexpr std::string_view kDeleteContents = "DELETE FROM contents WHERE attachment_id=?1";
inline constexpr std::string_view kDeleteDetails = "DELETE FROM details WHERE entity_type=?1 AND id=?2";
inline constexpr std::string_view kSelectDetail = "SELECT json FROM details WHERE entity_type=?1 AND id=?2";
inline constexpr std::string_view kDeleteServed = "DELETE FROM served WHERE entity_type=?1 AND id=?2";

template <class T>
Result<T> lift(kernel::db::Result<T>&& r) {
  if (!r) return std::unexpected(Error::from_db(std::move(r.error())));
  return std::move(*r);
}

inline Result<void> lift(kernel::db::Result<void>&& r) {
  if (!r) return std::unexpected(Error::from_db(std::move(r.error())));
  return {};
}

inline Result<void> lift_changed(kernel::db::Result<std::int64_t>&& r) {
  if (!r) return std::unexpected(Error::from_db(std::move(r.error())));
  return {};
}

// A query of at most one row: no row is none, not an error.
template <class T>
Result<std::optional<T>> lift_optional(kernel::db::Result<T>&& r) {
  if (!r) {
    if (r.error().is_no_row()) return std::optional<T>{};
    return std::unexpected(Error::from_db(std::move(r.error())));
  }
  return std::optional<T>(std::move(*r));
}

// Rows changed.
template <class... A>
Result<std::int64_t> run(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return lift(st->execute(args...));
}

template <class... A>
Result<void> run_void(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto done = run(conn, sql, args...);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Column 0 of the first row; no row is an error.
template <class T, class... A>
Result<T> one(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return lift(st->template query_one<T>(args...));
}

// Column 0 of the first row, none without a row.
template <class T, class... A>
Result<std::optional<T>> maybe(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return lift_optional(st->template query_one<T>(args...));
}

// A row answers the query.
template <class... A>
Result<bool> any_row(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto found = maybe<std::int64_t>(conn, sql, args...);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

}  // namespace q7::sync::store::detail

namespace q7::sync::store {

// The same operations on a connection the store already holds (inside a transaction or not).
Result<void> set_meta_on(kernel::db::Connection& conn, std::string_view key, std::string_view value);
Result<std::optional<Json>> server_data_on(kernel::db::Connection& conn, std::string_view entity_type,
                                           std::string_view id);
Result<std::optional<std::string>> role_chain_on(kernel::db::Connection& conn, std::string_view id,
                                                 std::optional<std::string_view> fallback_ws);
Result<bool> unsent_in_on(kernel::db::Connection& conn, std::string_view entity_id);
Result<std::optional<Op>> op_by_id_on(kernel::db::Connection& conn, std::string_view op_id);
Result<bool> local_only_on(kernel::db::Connection& conn);
// The node's id for a replaced "local-" id.
Result<std::string> resolve_id_on(kernel::db::Connection& conn, std::string_view id);

// The stored file of an attachment stops standing for its content when it holds the local version
// the user gave up: the row keeps no file (so nothing serves the rejected text as the node's) and the
// background download is asked for the node's file first. Nothing happens when the row holds a file
// from the node.
Result<void> drop_local_content_tx(Tx& tx, std::string_view attachment_id);

// "PRAGMA fullfsync=ON" then "PRAGMA checkpoint_fullfsync=ON" (flushes that reach the platter where the
// platform offers them; harmless elsewhere).
kernel::db::Result<void> durable_on_apple(kernel::db::Connection& conn);

// The authorizer of read-only connections: reads, transactions, functions and temporary objects pass;
// writes to the main database, permanent schema changes, ATTACH and PRAGMAs with a value are denied.
kernel::db::AuthDecision read_only_authorizer(const kernel::db::AuthRequest& request);

// `op_row` without parsing the data: its text is left in `data` (none for NULL).
kernel::db::Result<Op> op_row_unparsed(const kernel::db::Row& row, std::optional<std::string>& data);

// Rows of the two scans made when a local id is replaced by the node's id.
struct IdScanEntity {
  std::string entity_type;
  std::string id;
  std::string data;
};
struct IdScanOp {
  std::int64_t seq = 0;
  std::string data;
};
// "SELECT entity_type, id, data FROM entities WHERE data LIKE ?1": columns 0, 1, 2.
kernel::db::Result<IdScanEntity> id_scan_entity_row(const kernel::db::Row& row);
// "SELECT seq, data FROM ops WHERE ... AND data LIKE ?1": columns 0, 1.
kernel::db::Result<IdScanOp> id_scan_op_row(const kernel::db::Row& row);

// Tasks with their cached detail: "SELECT e.*, d.json AS task_detail" joined on the detail row. The
// detail reads as absent when it is not JSON.
#define Q7_SYNC_TASK_ROWS_SELECT                                   \
  "SELECT e.*, d.json AS task_detail FROM entities e "             \
  "LEFT JOIN details d ON d.entity_type=e.entity_type AND d.id=e.id " \
  "WHERE e.entity_type='PROJECTTASK' "
kernel::db::Result<TaskRow> task_row(const kernel::db::Row& row);

}  // namespace q7::sync::store
