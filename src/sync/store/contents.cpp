// Contents of attachments: which stored file holds which version (the node's content recorded without
// touching a local edit), the set of referenced blobs, and the markers that steer the background
// download ("want:", "gone:", "denied:").
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"
#include "sync/store/limits.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

// The column order of this query and the next is fixed by content_row, which reads by position 0
// to 4; a column added or moved here has to move there too.
constexpr std::string_view kSelectContent =
    "SELECT attachment_id, version_key, blob, size, local FROM contents WHERE attachment_id=?1";
constexpr std::string_view kSelectDownloaded =
    "SELECT attachment_id, version_key, blob, size, local FROM contents WHERE local = 0 AND blob IS NOT NULL";
// Overwrites the whole row whatever its local flag was, so this statement can replace a local
// edit; kPutNodeContent is the one that spares it.
constexpr std::string_view kUpsertContent =
    "INSERT INTO contents(attachment_id,version_key,blob,size,local,last_access_at) "
    "VALUES(?1,?2,?3,?4,?5,?6) "
    "ON CONFLICT(attachment_id) DO UPDATE SET version_key=?2, blob=?3, size=?4, local=?5, last_access_at=?6";
// The WHERE on the update branch turns the upsert into no change when the stored row is a local
// edit. A new row starts with no access time, and an update leaves the stored access time alone.
constexpr std::string_view kPutNodeContent =
    "INSERT INTO contents(attachment_id,version_key,blob,size,local,last_access_at) VALUES(?1,?2,?3,?4,0,NULL) "
    "ON CONFLICT(attachment_id) DO UPDATE SET version_key=?2, blob=?3, size=?4 WHERE contents.local=0";
constexpr std::string_view kTouchContent = "UPDATE contents SET last_access_at=?2 WHERE attachment_id=?1";
constexpr std::string_view kCountContents = "SELECT count(*) FROM contents";
// The entity version is cast because version_key is text: version 7 with key '7' is fresh, with
// key '6' or NULL it is listed. IS NOT compares NULL as a value, where <> would give NULL and drop
// the row. A row with local=1 is not listed, so a local edit is not taken for outdated content.
constexpr std::string_view kSelectWithoutFresh =
    "SELECT e.* FROM entities e LEFT JOIN contents c ON c.attachment_id=e.id "
    "WHERE e.entity_type=?1 AND e.deleted=0 "
    "AND (c.attachment_id IS NULL "
    "OR (c.local=0 AND (c.blob IS NULL OR c.version_key IS NOT CAST(e.version AS TEXT)))) "
    "ORDER BY e.name_lc";
// Each query yields one text column of blob names, and live_blobs joins them. A blob of a finished
// operation does not count through ops, while conflict rows count whether resolved or not. A new
// column that refers to blobs needs its query here, or its blobs are missing from the set.
constexpr std::string_view kLiveBlobQueries[] = {
    "SELECT blob FROM contents WHERE blob IS NOT NULL",
    "SELECT blob FROM ops WHERE blob IS NOT NULL AND state<>'done'",
    "SELECT local_blob FROM conflicts WHERE local_blob IS NOT NULL",
    "SELECT server_blob FROM conflicts WHERE server_blob IS NOT NULL",
};
// The test for local=1 makes the change count say whether there was a local edit at all. The row
// stays with a NULL blob, which kSelectWithoutFresh lists as lacking content.
constexpr std::string_view kDropLocalContent =
    "UPDATE contents SET local=0, version_key=NULL, blob=NULL, size=NULL WHERE attachment_id=?1 AND local=1";
// SQLite counts characters from 1 and "want:" has five, so position 6 starts the id: "want:abc"
// gives "abc". The number has to follow the prefix in want_key.
constexpr std::string_view kSelectWanted = "SELECT substr(key,6) FROM meta WHERE key LIKE 'want:%'";

std::string want_key(std::string_view id) {
  return fmt::format("want:{}", id);
}
std::string gone_key(std::string_view id) {
  return fmt::format("gone:{}", id);
}
std::string denied_key(std::string_view id) {
  return fmt::format("denied:{}", id);
}

db::Result<ContentRow> content_row(const db::Row& row) {
  ContentRow out;
  auto id = row.get<std::string>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto version = row.get<std::optional<std::string>>(1);
  if (!version) return std::unexpected(std::move(version.error()));
  auto blob = row.get<std::optional<std::string>>(2);
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto size = row.get<std::optional<std::int64_t>>(3);
  if (!size) return std::unexpected(std::move(size.error()));
  auto local = row.get<bool>(4);
  if (!local) return std::unexpected(std::move(local.error()));
  out.attachment_id = std::move(*id);
  out.version_key = std::move(*version);
  out.blob = std::move(*blob);
  out.size = *size;
  out.local = *local;
  return out;
}

// A signed decimal with an optional sign; anything else (empty, other characters, overflow) is 0.
std::int64_t parse_secs(std::string_view text) {
  // from_chars takes a minus but no plus, so a plus is cut off first. The second test refuses
  // "+-5", which would otherwise read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the end of the text refuses a number with a tail: "12x" gives 0, not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Subtraction overflows upwards only when b is negative, so the sign of b picks the limit: 0
  // minus the smallest value gives the largest one.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

// The id goes through resolve_id_on first and the row is looked up under the result; a failure
// there ends the read before the query.
Result<std::optional<ContentRow>> CacheReads::content(std::string_view attachment_id) const {
  return read_op([&](db::Connection& conn) -> Result<std::optional<ContentRow>> {
    auto id = resolve_id_on(conn, attachment_id);
    if (!id) return std::unexpected(std::move(id.error()));
    return lift_optional(conn.query_row(kSelectContent, content_row, *id));
  });
}

Result<std::vector<ContentRow>> CacheReads::downloaded_contents() const {
  return read_op([&](db::Connection& conn) { return lift(conn.query_all(kSelectDownloaded, content_row)); });
}

// Stores content under the given version and local flag and sets the access time to now, all as
// part of the caller's transaction.
Result<void> Caches::put_content_tx(Tx& tx, std::string_view attachment_id,
                                std::optional<std::string_view> version_key, std::string_view blob,
                                std::int64_t size, bool local) const {
  return lift_changed(
      detail::conn(tx).execute(kUpsertContent, attachment_id, version_key, blob, size, local ? 1 : 0, now_ms()));
}

Result<void> Caches::touch_content(std::string_view attachment_id) const {
  return write_op([&](db::Connection& conn) {
    auto st = conn.prepare(kTouchContent);
    if (!st) return Result<void>(std::unexpect, Error::from_db(std::move(st.error())));
    return lift_changed(st->execute(attachment_id, now_ms()));
  });
}

Result<std::int64_t> CacheReads::file_copies() const {
  return read_op([&](db::Connection& conn) {
    auto st = conn.prepare(kCountContents);
    if (!st) return Result<std::int64_t>(std::unexpect, Error::from_db(std::move(st.error())));
    return lift(st->query_one<std::int64_t>());
  });
}

Result<std::vector<Entity>> CacheReads::without_fresh_content(std::string_view entity_type) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectWithoutFresh, entity_from_row, entity_type));
  });
}

Result<std::unordered_set<std::string>> CacheReads::live_blobs() const {
  return read_op([&](db::Connection& conn) -> Result<std::unordered_set<std::string>> {
    std::unordered_set<std::string> hashes;
    // A hash named by several tables is kept once. An error in any query or row fails the whole
    // call, so the caller does not get a partial set that would make a referenced blob look
    // unused.
    for (auto sql : kLiveBlobQueries) {
      auto st = conn.prepare(sql);
      if (!st) return std::unexpected(Error::from_db(std::move(st.error())));
      auto ran = st->for_each([&](const db::Row& row) -> db::Result<void> {
        auto hash = row.get<std::string>(0);
        if (!hash) return std::unexpected(std::move(hash.error()));
        hashes.insert(std::move(*hash));
        return {};
      });
      if (!ran) return std::unexpected(Error::from_db(std::move(ran.error())));
    }
    return hashes;
  });
}

// Clears the local content and, in the same transaction, leaves a "want:" mark so that the node's
// content is fetched in its place. Without a local row nothing changes and no mark is set.
Result<void> drop_local_content_tx(Tx& tx, std::string_view attachment_id) {
  auto& conn = detail::conn(tx);
  auto dropped = lift(conn.execute(kDropLocalContent, attachment_id));
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  if (*dropped == 0) return {};
  return set_meta_tx(tx, want_key(attachment_id), std::to_string(now_ms()));
}

// Succeeds also when a local edit is stored and the statement changed nothing; the result does not
// tell the two cases apart.
Result<void> Caches::put_node_content(std::string_view attachment_id, std::optional<std::string_view> version_key,
                                      std::string_view blob, std::int64_t size) const {
  return store().with_tx([&](Tx& tx) -> Result<void> {
    return lift_changed(detail::conn(tx).execute(kPutNodeContent, attachment_id, version_key, blob, size));
  });
}

// The key alone makes the attachment wanted; wanted_contents reads the ids from the keys and
// ignores the time stored as the value.
Result<void> Caches::want_content(std::string_view attachment_id) const {
  return write_op([&](db::Connection& conn) {
    return set_meta_on(conn, want_key(attachment_id), std::to_string(now_ms()));
  });
}

Result<void> Caches::unwant_content(std::string_view attachment_id) const {
  return write_op(
      [&](db::Connection& conn) { return lift_changed(conn.execute(detail::kDeleteMeta, want_key(attachment_id))); });
}

Result<std::vector<std::string>> CacheReads::wanted_contents() const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectWanted, [](const db::Row& row) { return row.get<std::string>(0); }));
  });
}

// The mark holds for one version: its value is the version text, with an absent version stored as
// the empty text, the same form content_gone compares with.
Result<void> Caches::mark_content_gone(std::string_view attachment_id,
                                      std::optional<std::string_view> version) const {
  return write_op([&](db::Connection& conn) {
    return set_meta_on(conn, gone_key(attachment_id), version.value_or(std::string_view()));
  });
}

Result<bool> CacheReads::content_gone(std::string_view attachment_id, std::optional<std::string_view> version) const {
  return read_op([&](db::Connection& conn) -> Result<bool> {
    auto mark = lift_optional(conn.query_one<std::string>(detail::kSelectMeta, gone_key(attachment_id)));
    if (!mark) return std::unexpected(std::move(mark.error()));
    // A missing mark is false, and so is a mark left for another version: marked at "7", asked for
    // "8", the content does not count as gone.
    return *mark && **mark == version.value_or(std::string_view());
  });
}

Result<void> Caches::mark_content_denied_at(std::string_view attachment_id,
                                           std::optional<std::string_view> version, std::int64_t unix_secs) const {
  return write_op([&](db::Connection& conn) {
    // The value is the version, a bar and the seconds, for instance "7|1000"; content_denied_at
    // takes it apart again.
    return set_meta_on(conn, denied_key(attachment_id),
                       fmt::format("{}|{}", version.value_or(std::string_view()), unix_secs));
  });
}

Result<bool> CacheReads::content_denied_at(std::string_view attachment_id, std::optional<std::string_view> version,
                                      std::int64_t now_unix_secs) const {
  return read_op([&](db::Connection& conn) -> Result<bool> {
    auto mark = lift_optional(conn.query_one<std::string>(detail::kSelectMeta, denied_key(attachment_id)));
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (!*mark) return false;
    std::string_view text = **mark;
    // Searching from the right finds the bar before the seconds even if the version text has a bar
    // of its own. A value without a bar counts as no mark.
    auto bar = text.rfind('|');
    if (bar == std::string_view::npos) return false;
    if (text.substr(0, bar) != version.value_or(std::string_view())) return false;
    // Seconds that do not parse count as 0, as though the denial was marked at the start of the
    // epoch.
    const auto at = parse_secs(text.substr(bar + 1));
    // The limit is exclusive: a denial marked at second 1000 still holds at 1000 +
    // kDeniedContentSecs - 1 and has ended one second later. The saturating subtraction keeps an
    // extreme stored number from overflowing.
    return saturating_sub(now_unix_secs, at) < kDeniedContentSecs;
  });
}

}  // namespace q7::sync::store
