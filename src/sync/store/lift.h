// Turning results of the database layer into results of the store (its failures into the sync error).
// Internal to the store's own .cpp files.
#pragma once
#include "kernel/db.h"
#include "sync/store/records.h"

#include <optional>
#include <utility>

namespace q7::sync::store::detail {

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

}  // namespace q7::sync::store::detail
