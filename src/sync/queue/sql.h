// Running one statement prepared for the call, with its failure as the sync error: the small steps
// the queue's writes and its processing are made of. Internal to the queue's .cpp files.
#pragma once
#include "kernel/db.h"
#include "sync/store/lift.h"

#include <cstdint>
#include <string_view>

namespace q7::sync::queue::detail {

// Rows changed.
template <class... A>
store::Result<std::int64_t> run(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return store::detail::lift(st->execute(args...));
}

template <class... A>
store::Result<void> run_void(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto done = run(conn, sql, args...);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Column 0 of the first row; no row is an error.
template <class T, class... A>
store::Result<T> one(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return store::detail::lift(st->template query_one<T>(args...));
}

// Column 0 of the first row, none without a row.
template <class T, class... A>
store::Result<std::optional<T>> maybe(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  return store::detail::lift_optional(st->template query_one<T>(args...));
}

// A row answers the query.
template <class... A>
store::Result<bool> any_row(kernel::db::Connection& conn, std::string_view sql, const A&... args) {
  auto found = maybe<std::int64_t>(conn, sql, args...);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

}  // namespace q7::sync::queue::detail
