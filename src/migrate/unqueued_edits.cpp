/*
 * Rebuilds page edits that never reached the queue as UPDATE operations, from the change_log and
 * pages tables. last_sync_ms gives the time boundary, read_unqueued picks the log rows after it
 * and then appends the drafts, numbered above the log's highest seq so that they sort after it.
 * Optional tables and columns are probed first, and their absence narrows the result, while a
 * database error ends the read. Operation ids are built from stored data alone, so nothing random
 * or time-dependent may enter them.
 */
#include "migrate/unqueued_edits.h"

#include "kernel/http.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "migrate/accounts.h"
#include "migrate/constants.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace q7::migrate::unqueued_edits {

namespace db = kernel::db;
using kernel::json::Json;

namespace {

// A column name cannot be a bound parameter, so it is formatted in, and it comes only from
// kSyncStateColumns. The typeof test matters because SQLite sorts text above every integer, so one
// text value would otherwise win the max.
constexpr std::string_view kMaxOfSyncState =
    "select max(\"{0}\") from local_sync_state where trim(user_id) = ?1 and typeof(\"{0}\") = 'integer'";
constexpr std::string_view kMaxFullSync =
    "select max(last_full_sync_at) from desktop_workspace_sync_state where trim(user_id) = ?1 and "
    "typeof(last_full_sync_at) = 'integer'";
// The subquery keeps a row only if no other row of the same entity has a higher seq, or the same
// seq and a later timestamp. The competing rows are not filtered: if seq 4 is an unqueued edit and
// seq 5 an ordinary one, the page yields nothing. Rows equal in both are all returned, ordered by
// id. A null timestamp counts as 0 and is never selected, because the boundary is at least 0.
constexpr std::string_view kSelectEdits =
    "select c.id, c.entityId, c.data, c.seq, c.version, c.timestamp, c.deviceId from change_log c "
    "where lower(c.entityType) = 'page' and upper(c.operation) = 'UPDATE' "
    "and c.local_only = 1 and c.synced = 1 and coalesce(c.timestamp, 0) > ?1 and c.entityId is not null "
    "and not exists (select 1 from change_log n where n.entityId = c.entityId and n.id <> c.id and "
    "(coalesce(n.seq, 0) > coalesce(c.seq, 0) or (coalesce(n.seq, 0) = coalesce(c.seq, 0) and "
    "coalesce(n.timestamp, 0) > coalesce(c.timestamp, 0)))) "
    "order by coalesce(c.seq, 0), coalesce(c.timestamp, 0), c.id";
// A queue row whose seq is not an integer is kept back by the queue's reader; it counts for nothing here.
constexpr std::string_view kMaxSeq = "select coalesce(max(seq), 0) from change_log where typeof(seq) = 'integer'";
// The two placeholders take a column name or a constant standing for a missing column, so the
// column positions read later stay the same.
constexpr std::string_view kSelectDrafts =
    "select id, version, draft_content, {}, {} from pages where coalesce(is_deleted, 0) = 0 and draft_content is "
    "not null and trim(draft_content) <> '' order by id";
constexpr std::string_view kSyncStateColumns[] = {"lastSyncTimestamp", "lastPullOkAt", "lastPushOkAt"};

MigrateError read_error(const db::DbError& e) {
  return MigrateError::from_db(e);
}

// {"contentText", "id", "plainText"} compact; none when neither text is a JSON string.
std::optional<std::string> page_data(std::string_view id, const Json* content, const Json* plain) {
  const bool has_content = content && content->is_string();
  const bool has_plain = plain && plain->is_string();
  // A null pointer and a value that is not a string are treated alike; one usable text is enough
  // for a payload.
  if (!has_content && !has_plain) return std::nullopt;
  Json out = {{"id", id}};
  if (has_content) out["contentText"] = *content;
  if (has_plain) out["plainText"] = *plain;
  return kernel::json::dump(out);
}

// Keeps the max of an integer query over the current value.
Result<void> raise_to(db::Connection& conn, const std::string& sql, std::string_view user, std::int64_t& value) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(read_error(st.error()));
  auto got = st->query_one<std::optional<std::int64_t>>(user);
  if (!got) return std::unexpected(read_error(got.error()));
  // The max over no matching rows is NULL, which arrives as an empty optional and leaves the value
  // as it was.
  if (*got && **got > value) value = **got;
  return {};
}

}  // namespace

// The multiplication wraps modulo 2^64, as the algorithm requires, and the unsigned char keeps
// bytes above 127 from being sign-extended. Draft operation ids contain this hash, so a change to
// it would give the same draft a new id on a repeated migration.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// Takes the latest time found in either table: columns holding 1000, 3000 and 2000 and a full sync
// at 2500 give 3000. The user id is trimmed here because the queries compare it with the trimmed
// column. Missing tables or columns are passed over, and with none present the result is 0.
Result<std::int64_t> last_sync_ms(db::Connection& conn, std::string_view user_id) {
  std::int64_t since = 0;
  const std::string user(kernel::text::trim_white(user_id));
  auto state = table_exists(conn, "local_sync_state");
  if (!state) return std::unexpected(read_error(state.error()));
  if (*state) {
    for (std::string_view column : kSyncStateColumns) {
      auto has = has_column(conn, "local_sync_state", column);
      if (!has) return std::unexpected(read_error(has.error()));
      if (!*has) continue;
      if (auto ok = raise_to(conn, fmt::format(fmt::runtime(kMaxOfSyncState), column), user, since); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  auto full = table_exists(conn, "desktop_workspace_sync_state");
  if (!full) return std::unexpected(read_error(full.error()));
  if (*full) {
    auto has = has_column(conn, "desktop_workspace_sync_state", "last_full_sync_at");
    if (!has) return std::unexpected(read_error(has.error()));
    if (*has) {
      if (auto ok = raise_to(conn, std::string(kMaxFullSync), user, since); !ok) return std::unexpected(ok.error());
    }
  }
  return since;
}

Result<std::vector<LegacyOp>> read_unqueued(db::Connection& conn, std::string_view user_id,
                                            std::optional<std::string_view> device_id) {
  std::vector<LegacyOp> out;
  auto log_exists = table_exists(conn, "change_log");
  if (!log_exists) return std::unexpected(read_error(log_exists.error()));
  if (!*log_exists) return out;
  auto since = last_sync_ms(conn, user_id);
  if (!since) return std::unexpected(since.error());
  const std::optional<std::string> device = device_id ? std::optional<std::string>(*device_id) : std::nullopt;

  auto edits = conn.prepare(kSelectEdits);
  if (!edits) return std::unexpected(read_error(edits.error()));
  auto ok = edits->for_each(
      [&](const db::Row& row) -> db::Result<void> {
        // Fields are read in the order of the select list. A value that cannot be read stops the
        // whole read with an error, unlike unsuitable data further down, which only skips its row.
        auto id = row.get<std::string>(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto entity = row.get<std::string>(1);
        if (!entity) return std::unexpected(std::move(entity.error()));
        auto data = row.get<std::optional<std::string>>(2);
        if (!data) return std::unexpected(std::move(data.error()));
        auto seq = row.get<std::optional<std::int64_t>>(3);
        if (!seq) return std::unexpected(std::move(seq.error()));
        auto version = row.get<std::optional<std::int64_t>>(4);
        if (!version) return std::unexpected(std::move(version.error()));
        auto timestamp = row.get<std::optional<std::int64_t>>(5);
        if (!timestamp) return std::unexpected(std::move(timestamp.error()));
        auto row_device = row.get<std::optional<std::string>>(6);
        if (!row_device) return std::unexpected(std::move(row_device.error()));
        if (!*data) return {};
        auto parsed = kernel::json::parse(**data);
        if (!parsed || !parsed->is_object()) return {};
        // An edit whose payload marks the page as deleted is skipped, so it does not come back as
        // an update.
        if (auto deleted = kernel::json::find(*parsed, "deleted"); deleted && deleted->is_boolean() && deleted->get<bool>()) {
          return {};
        }
        if (auto updated = kernel::json::find(*parsed, "updatedAt"); updated && *timestamp) {
          if (auto at = kernel::json::as_i64(*updated)) {
            // The difference is taken in 128 bits because two extreme 64-bit values could
            // overflow. A gap of exactly the slack, in either direction, is still accepted, and a
            // payload without a readable updatedAt skips this check.
            const __int128 diff = static_cast<__int128>(*at) - static_cast<__int128>(**timestamp);
            if (diff > kUpdatedAtSlackMs || diff < -kUpdatedAtSlackMs) return {};
          }
        }
        // Only the two texts are carried over; other fields of the logged payload are left behind.
        // This has to come before the entity id is moved into the operation.
        auto payload =
            page_data(*entity, kernel::json::find(*parsed, "contentText"), kernel::json::find(*parsed, "plainText"));
        if (!payload) return {};
        LegacyOp op;
        op.id = "unqueued-" + *id;
        op.entity_type = "Page";
        op.entity_id = std::move(*entity);
        op.operation = "UPDATE";
        op.data = std::move(*payload);
        op.seq = *seq;
        op.version = *version;
        op.timestamp = *timestamp;
        op.user_id = std::string(user_id);
        // The device recorded in the row wins over the one passed in; with neither, the operation
        // has no device.
        op.device_id = *row_device ? std::move(*row_device) : device;
        out.push_back(std::move(op));
        return {};
      },
      *since);
  if (!ok) return std::unexpected(read_error(ok.error()));

  auto pages = table_exists(conn, "pages");
  if (!pages) return std::unexpected(read_error(pages.error()));
  if (!*pages) return out;
  auto has_draft = has_column(conn, "pages", "draft_content");
  if (!has_draft) return std::unexpected(read_error(has_draft.error()));
  if (!*has_draft) return out;
  auto base = conn.prepare(kMaxSeq);
  if (!base) return std::unexpected(read_error(base.error()));
  auto max_seq = base->query_one<std::int64_t>();
  if (!max_seq) return std::unexpected(read_error(max_seq.error()));
  auto has_plain = has_column(conn, "pages", "draft_plain");
  if (!has_plain) return std::unexpected(read_error(has_plain.error()));
  auto has_storage = has_column(conn, "pages", "storage_type");
  if (!has_storage) return std::unexpected(read_error(has_storage.error()));
  // Without a storage_type column every draft counts as kept in the database, and without
  // draft_plain the plain text reads as null.
  const std::string sql = fmt::format(fmt::runtime(kSelectDrafts), *has_plain ? "draft_plain" : "null",
                                      *has_storage ? "storage_type" : "'DATABASE'");
  auto drafts = conn.prepare(sql);
  if (!drafts) return std::unexpected(read_error(drafts.error()));
  std::int64_t position = 0;
  ok = drafts->for_each([&](const db::Row& row) -> db::Result<void> {
    // Skipped rows use up a position too. With a highest seq of 40 and the second of three drafts
    // skipped, the others get 41 and 43.
    const std::int64_t i = position++;
    auto id = row.get<std::string>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto version = row.get<std::optional<std::int64_t>>(1);
    if (!version) return std::unexpected(std::move(version.error()));
    auto content = row.get<std::string>(2);
    if (!content) return std::unexpected(std::move(content.error()));
    auto plain = row.get<std::optional<std::string>>(3);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto storage = row.get<std::optional<std::string>>(4);
    if (!storage) return std::unexpected(std::move(storage.error()));
    // A null storage type is accepted like DATABASE; a draft with any other type is logged and
    // left out without failing the read.
    if (*storage && !kernel::text::iequals_ascii(**storage, "DATABASE")) {
      log::warn(kLogUnqueued, "перенос: черновик страницы во внешнем хранилище — не перенесён", {{"page", *id}});
      return {};
    }
    const std::string page(kernel::text::trim_white(*id));
    const Json content_json(*content);
    const Json plain_json = *plain ? Json(**plain) : Json();
    LegacyOp op;
    // The same page and draft text give the same id on each run, while an edited draft gives a new
    // one. The plain text is not part of the hash.
    op.id = fmt::format("unqueued-draft-{}-{:016x}", page, fnv1a(*content));
    op.entity_type = "Page";
    op.entity_id = page;
    op.operation = "UPDATE";
    op.data = page_data(page, &content_json, *plain ? &plain_json : nullptr);
    // Saturated: a legacy counter at the top of the range must not wrap around.
    std::int64_t seq = 0;
    if (__builtin_add_overflow(*max_seq, 1 + i, &seq)) seq = std::numeric_limits<std::int64_t>::max();
    op.seq = seq;
    std::int64_t next = 0;
    // legacy_base_version takes one off an UPDATE's version, so a draft on page version 7 is
    // stored as 8 and comes back to base 7. A missing version, or one that cannot be raised,
    // leaves the operation without a version.
    if (*version && !__builtin_add_overflow(**version, 1, &next)) op.version = next;
    op.user_id = std::string(user_id);
    op.device_id = device;
    out.push_back(std::move(op));
    return {};
  });
  if (!ok) return std::unexpected(read_error(ok.error()));
  return out;
}

}  // namespace q7::migrate::unqueued_edits
