// Single meta keys and the serverless flag "local_only".
#include "sync/store/sql.h"
#include "sync/store/limits.h"
#include "sync/store/store.h"

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift_changed;
using detail::lift_optional;

namespace {

constexpr std::string_view kLocalOnly = "local_only";

Result<std::optional<std::string>> meta_on(db::Connection& conn, std::string_view key) {
  auto st = conn.prepare(detail::kSelectMeta);
  if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
  // A key that is not stored comes back as an empty optional; other database failures stay errors.
  return lift_optional(st->query_one<std::string>(key));
}

}  // namespace

Result<std::optional<std::string>> Reader::meta(std::string_view key) const {
  return read_op([&](db::Connection& conn) { return meta_on(conn, key); });
}

Result<void> Store::set_meta(std::string_view key, std::string_view value) {
  return write_op([&](db::Connection& conn) { return set_meta_on(conn, key, value); });
}

// Works on a given connection, so the same test serves `Reader::local_only` and a caller already
// inside a transaction. A missing key or any value other than "1" reads as false.
Result<bool> local_only_on(db::Connection& conn) {
  auto value = meta_on(conn, kLocalOnly);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value == std::optional<std::string>("1");
}

Result<bool> Store::local_only_tx(Tx& tx) {
  return local_only_on(detail::conn(tx));
}

Result<bool> Reader::local_only() const {
  return read_op([&](db::Connection& conn) { return local_only_on(conn); });
}

Result<void> Store::set_local_only(bool on) {
  return write_op([&](db::Connection& conn) -> Result<void> {
    if (on) return set_meta_on(conn, kLocalOnly, "1");
    // Off is stored as the absence of the key. Deleting a key that is not there also succeeds,
    // since `lift_changed` ignores the row count.
    auto st = conn.prepare(detail::kDeleteMeta);
    if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
    return lift_changed(st->execute(kLocalOnly));
  });
}

// A failed read, a missing record and one that does not parse all give none, so the caller sees no
// error.
std::optional<salvage::Recovery> Store::recovery() {
  auto text = meta("recovered");
  if (!text || !*text) return std::nullopt;
  auto record = salvage::parse_recovery(**text);
  if (!record) return std::nullopt;
  std::int64_t age = 0;
  // An age that overflows counts as expired, and so does one of exactly 604,800,000 ms. A record
  // dated later than now has a negative age and is still returned.
  if (__builtin_sub_overflow(now_ms(), record->at, &age) || age >= kRecoveryShownMs) return std::nullopt;
  return record;
}

}  // namespace q7::sync::store
