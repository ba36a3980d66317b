/*
 * Carries cached data of one server account from the legacy database into the disk store.
 * import_node_copy makes the cheap checks, then copy duplicates the database, confirms whose cache
 * it is, notes which entities are new, stores their files and writes the rows in one transaction.
 * The value under kNodeCopyMeta, set last, is both the report and the mark that stops later calls.
 * The result is a report, a reason for skipping or an error, and the duplicate is cleared away
 * after each of them.
 */
#include "migrate/node_copy.h"

#include "kernel/db.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "migrate/accounts.h"
#include "migrate/constants.h"
#include "migrate/driver.h"
#include "migrate/folders.h"
#include "migrate/local_db/reader.h"
#include "migrate/local_import.h"
#include "migrate/stored_files.h"
#include "sync/disk/disk.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

namespace q7::migrate::node_copy {

namespace fs = std::filesystem;
namespace json = kernel::json;
using Json = json::Json;

namespace {

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

MigrateError rejected(const ::q7::sync::error::Error& e) {
  return MigrateError::rejected(e.message());
}

// Used by the pass that collects new ids and by the one that writes them; both need the same
// answer, or entities would be counted as existing by mistake.
bool copied_type(std::string_view type) {
  return std::find(kNodeCopyTypes.begin(), kNodeCopyTypes.end(), type) != kNodeCopyTypes.end();
}

// Equal once white space is trimmed from both ends, ignoring ASCII case.
bool same_user(std::string_view a, std::string_view b) {
  a = kernel::text::trim_white(a);
  b = kernel::text::trim_white(b);
  return kernel::text::iequals_ascii(a, b);
}

// Paths in the cache may be relative to the legacy root; one starting with "/" is used as it
// stands.
fs::path looked_for(const fs::path& legacy_root, const fs::path& stored) {
  const std::string s = stored.string();
  if (!s.empty() && s.front() == '/') return stored;
  return legacy_root / stored;
}

// The cache is this account's: some stored account is of this user and server, and every signed-in
// account holding a token is of this user.
Result<bool> own_cache(const fs::path& db, std::string_view server_url, std::string_view user_id) {
  // With creation off, a missing file gives an error instead of a new empty database.
  kernel::db::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.uri = false;
  options.standard_pragmas = false;
  auto conn = kernel::db::Connection::open(db.string(), options);
  if (!conn) return std::unexpected(MigrateError::from_db(conn.error()));
  if (auto ok = conn->execute(kTempInMemory); !ok) return std::unexpected(MigrateError::from_db(ok.error()));
  auto accounts = read_accounts(*conn);
  if (!accounts) return std::unexpected(accounts.error());
  bool matched = false;
  for (const auto& a : *accounts) {
    // An account without a user id is not this user's, so if it is signed in and holds a token it
    // also rules the cache out. A signed-out account of another user does no harm: the loop goes
    // on and a match still counts.
    const bool this_user = a.user_id && same_user(*a.user_id, user_id);
    if (this_user && same_server(a.server_url, server_url)) matched = true;
    if (a.authenticated && a.token && !this_user) return false;
  }
  return matched;
}

// The account check comes before any use of the store, so another user's cache leaves no trace in
// it.
Result<NodeCopyOutcome> copy(const fs::path& legacy_root, const fs::path& copy_dir,
                             const ::q7::sync::disk::Disk& disk, std::string_view server_url,
                             std::string_view user_id) {
  if (auto copied = copy_consistent(legacy_root, copy_dir); !copied) return std::unexpected(copied.error());
  const fs::path db = copy_dir / kServerDbName;
  // Looked for again in the copy, since the earlier check was on the legacy folder.
  if (!regular_file_at(db)) return NodeCopySkip::NoServerDb;
  auto own = own_cache(db, server_url, user_id);
  if (!own) return std::unexpected(own.error());
  if (!*own) return NodeCopySkip::NotThisAccount;
  auto read = local_db::read(db, true);
  if (!read) return std::unexpected(read.error());
  const local_db::LocalSnapshot& snapshot = *read;

  auto& store = *disk.store();
  // Ids the store did not hold before this run. Settled before anything is written, so that the
  // file loop and the writing loop agree on what is new.
  std::unordered_set<std::string> fresh;
  auto checked = store.with_tx([&](auto& tx) -> ::q7::sync::store::Result<void> {
    for (const auto& e : snapshot.entities) {
      if (!copied_type(e.type)) continue;
      auto exists = store.entities().entity_exists_tx(tx, e.id);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) fresh.insert(e.id);
    }
    return {};
  });
  if (!checked) return std::unexpected(rejected(checked.error()));

  NodeCopyReport report;
  std::vector<StoredFile> stored;
  for (const auto& file : snapshot.files) {
    // Files are taken just for attachments that are new in this run; a store that already holds
    // the entity keeps its own content.
    if (!fresh.contains(file.attachment_id)) continue;
    auto content = store.caches().content(file.attachment_id);
    if (!content) return std::unexpected(rejected(content.error()));
    // The store already has content for this attachment, so the file is neither copied nor counted
    // as missing.
    if (*content) continue;
    const auto found = local_import::find_legacy_file(legacy_root, looked_for(legacy_root, file.path));
    if (!found) {
      // Counted without the path, so the report cannot be used to find the file later.
      ++report.missing_files;
      continue;
    }
    auto blob = disk.blobs().put_file_unflushed(*found);
    if (!blob) return std::unexpected(rejected(blob.error()));
    stored.push_back({file.attachment_id, std::move(*blob)});
  }
  // The transaction below names these copies: they are made durable first, all at once.
  if (auto durable = make_durable(disk, stored); !durable) return std::unexpected(durable.error());

  auto written = store.with_tx([&](auto& tx) -> ::q7::sync::store::Result<void> {
    // The ids put by this transaction, each with the version it was stored under, for the details
    // further down.
    std::unordered_map<std::string, std::optional<std::int64_t>> inserted;
    for (const auto& e : snapshot.entities) {
      if (!copied_type(e.type)) continue;
      if (!fresh.contains(e.id)) {
        ++report.skipped_existing;
        continue;
      }
      // Unsent work was based on the version the user last saw, which may be older than the cache's.
      auto base = store.queue().unsent_base_version_tx(tx, e.id);
      if (!base) return std::unexpected(base.error());
      auto entity = entity_text(e);
      // With cache version 9 and unsent work based on 7, the entity is stored as version 7; with
      // no unsent work it stays at 9.
      if (*base) entity.version = *base;
      auto put = store.entities().put_legacy_temp_tx(tx, entity);
      if (!put) return std::unexpected(put.error());
      // Counts an entity when the store reports it as put, and an id that appears twice counts
      // once.
      if (*put && inserted.emplace(e.id, entity.version).second) ++report.entities;
    }
    if (auto filled = store.entities().fill_workspaces_tx(tx); !filled) return std::unexpected(filled.error());
    if (auto put = put_contents_tx(store, tx, snapshot, stored, false); !put) return put;
    for (const auto& d : snapshot.details) {
      std::optional<std::int64_t> version;
      // A detail is stored under the version its entity was given above, which may be the unsent
      // base and not the one in the cache.
      if (auto it = inserted.find(d.id); it != inserted.end()) {
        version = it->second;
      } else {
        // The id was not put now, but an earlier run may have put it and stopped before setting
        // the mark. Its recorded version lets the details be completed on this run.
        auto earlier = store.entities().legacy_temp_version_tx(tx, d.id);
        if (!earlier) return std::unexpected(earlier.error());
        // Neither this run nor an earlier one brought the entity in, so the cached detail is left
        // out.
        if (!*earlier) continue;
        version = **earlier;
      }
      auto put = store.caches().put_detail_absent_text_tx(tx, d.type, d.id, version, d.json);
      if (!put) return std::unexpected(put.error());
      if (*put) ++report.details;
    }
    return {};
  });
  if (!written) return std::unexpected(rejected(written.error()));
  report.files = stored.size();
  report.finished_at = rfc3339_utc(kernel::now_ms());

  std::string text;
  // dump throws on text that is not valid UTF-8; callers get an error result instead.
  try {
    text = report_text(report);
  } catch (const std::exception& e) {
    return std::unexpected(MigrateError::write_local(e.what()));
  }
  // Set after the rows are stored. If it fails, the next call runs again, finds the entities
  // present and skips them.
  if (auto set = store.set_meta(kNodeCopyMeta, text); !set) return std::unexpected(rejected(set.error()));
  return report;
}

}  // namespace

std::string_view skip_name(NodeCopySkip skip) {
  switch (skip) {
    case NodeCopySkip::NoServerDb: return "NoServerDb";
    case NodeCopySkip::AlreadyDone: return "AlreadyDone";
    case NodeCopySkip::DiskSynced: return "DiskSynced";
    case NodeCopySkip::NotThisAccount: return "NotThisAccount";
  }
  // Reached only by a value outside the four cases.
  return "";
}

// The text is compact, with the keys in the order set here.
std::string report_text(const NodeCopyReport& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["finished_at"] = r.finished_at;
  out["entities"] = r.entities;
  out["skipped_existing"] = r.skipped_existing;
  out["details"] = r.details;
  out["files"] = r.files;
  out["missing_files"] = r.missing_files;
  return out.dump();
}

// The checks run from cheap to costly, and nothing is copied until all pass. Skips leave no mark
// in the store, so a cache refused for its account is examined again on the next call.
Result<NodeCopyOutcome> import_node_copy(const fs::path& legacy_root, const fs::path& migration_dir,
                                         const ::q7::sync::disk::Disk& disk, std::string_view server_url,
                                         std::string_view user_id) {
  if (!regular_file_at(legacy_root / kServerDbName)) return NodeCopySkip::NoServerDb;
  auto& store = *disk.store();
  auto done = store.meta(kNodeCopyMeta);
  if (!done) return std::unexpected(rejected(done.error()));
  // Any stored value counts as done; its text is not parsed.
  if (*done) return NodeCopySkip::AlreadyDone;
  auto cursor = store.meta(kCursorMeta);
  if (!cursor) return std::unexpected(rejected(cursor.error()));
  // A stored cursor is taken to mean that the disk has synced, and cached data is then not brought
  // in.
  if (*cursor) return NodeCopySkip::DiskSynced;
  std::error_code ec;
  fs::create_directories(migration_dir, ec);
  if (ec) return std::unexpected(MigrateError::from_io(ec));
  const fs::path node_dir = migration_dir / kNodeCopyDir;
  auto outcome = copy(legacy_root, node_dir / kDbCopyDir, disk, server_url, user_id);
  // Runs for a report, a skip and an error alike. A removal error is ignored, as the outcome is
  // already settled.
  fs::remove_all(node_dir, ec);
  return outcome;
}

}  // namespace q7::migrate::node_copy
