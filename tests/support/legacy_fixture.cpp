/*
 * Builds databases and folders on disk for tests, and condenses a folder into a string that can be
 * compared later. LegacyDb opens its file, creates the tables if asked and then turns each call
 * into one insert with bound values; LegacyFolder writes plain files under a root. Database errors
 * pass through `must`, which raises an exception, so a broken fixture stops the test at the call
 * that caused it. To leave rows in the write-ahead log, keep_wal has to come before the inserts
 * that should stay there.
 */
#include "support/legacy_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace q7::test {

namespace fs = std::filesystem;
namespace db = kernel::db;

// No column is NOT NULL or UNIQUE, so tests can store missing and duplicate values. Only the two
// tables with an INTEGER PRIMARY KEY number their own rows. Columns without a type, such as
// lastSyncTimestamp, keep whatever kind of value they are given.
const std::string_view kLegacySchema = R"sql(
CREATE TABLE auth_data(server_url TEXT, login TEXT, userId TEXT, token TEXT, authenticated INTEGER, refresh_token TEXT);
CREATE TABLE users(id TEXT, email TEXT, name TEXT, display_name TEXT, first_name TEXT, last_name TEXT, nickname TEXT,
                   lang TEXT, isDarkMode INTEGER, active_workspace_id TEXT, createdat);
CREATE TABLE workspaces(id TEXT, name TEXT, icon TEXT, created_by TEXT, storageLimitGb, createdAt INTEGER, is_deleted INTEGER);
CREATE TABLE user_workspace_membership(workspace_id TEXT, user_id TEXT, deleted INTEGER);
CREATE TABLE change_log(id TEXT, entityType TEXT, entityId TEXT, operation TEXT, data TEXT, seq INTEGER, version INTEGER,
                        timestamp INTEGER, userId TEXT, deviceId TEXT, local_only INTEGER, synced INTEGER);
CREATE TABLE local_sync_state(user_id TEXT, lastSyncTimestamp, lastPullOkAt, lastPushOkAt);
CREATE TABLE desktop_workspace_sync_state(user_id TEXT, last_full_sync_at);
CREATE TABLE pages(id TEXT, version INTEGER, draft_content TEXT, draft_plain TEXT, storage_type TEXT, is_deleted INTEGER);
CREATE TABLE pending_attachment_uploads(id INTEGER PRIMARY KEY, attachment_id TEXT, server_url TEXT);
CREATE TABLE attachments(id TEXT, fileName TEXT, storageType TEXT, storagePath TEXT, version INTEGER);
CREATE TABLE desktop_attachment_cache(id INTEGER PRIMARY KEY, attachment_id TEXT, server_url TEXT, file_name TEXT,
                                      relative_path TEXT, version_key TEXT);
CREATE TABLE desktop_attachment_catalog(attachment_id TEXT, server_url TEXT, workspace_id TEXT);
)sql";

namespace {

// In these statements the numbered parameters are filled by position, so a change of column order
// must be matched in the execute call that uses the statement.
constexpr std::string_view kInsertAccount =
    "INSERT INTO auth_data(server_url, login, userId, token, authenticated, refresh_token) VALUES(?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kInsertOp =
    "INSERT INTO change_log(id, entityType, entityId, operation, data, seq, version, timestamp, userId, deviceId, "
    "local_only, synced) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
// Parameter 1 is used twice: the id also forms the part of the email before the fixed domain, so
// distinct ids give distinct emails.
constexpr std::string_view kInsertUser =
    "INSERT INTO users(id, email, name, display_name, active_workspace_id) VALUES(?1, ?1 || '@example.com', ?2, ?3, ?4)";
constexpr std::string_view kInsertWorkspace = "INSERT INTO workspaces(id, name, createdAt) VALUES(?1,?2,?3)";
constexpr std::string_view kInsertMember =
    "INSERT INTO user_workspace_membership(workspace_id, user_id, deleted) VALUES(?1,?2,?3)";
// The id is left out, so SQLite assigns it, in insertion order for a table that only grows.
constexpr std::string_view kInsertPending = "INSERT INTO pending_attachment_uploads(attachment_id, server_url) VALUES(?1,?2)";
constexpr std::string_view kInsertAttachment =
    "INSERT INTO attachments(id, fileName, storageType, storagePath, version) VALUES(?1,?2,?3,?4,?5)";
constexpr std::string_view kInsertCached =
    "INSERT INTO desktop_attachment_cache(attachment_id, server_url, file_name, relative_path, version_key) "
    "VALUES(?1,?2,?3,?4,?5)";
// Pages are written as not deleted; a test that needs a deleted one has to update the row through
// exec.
constexpr std::string_view kInsertPage =
    "INSERT INTO pages(id, version, draft_content, draft_plain, storage_type, is_deleted) VALUES(?1,?2,?3,?4,?5,0)";
// Leaves lastPullOkAt and lastPushOkAt NULL.
constexpr std::string_view kInsertSyncState = "INSERT INTO local_sync_state(user_id, lastSyncTimestamp) VALUES(?1,?2)";

// Unwraps a result or throws with the database's message. The value is moved out, so it also works
// for types that cannot be copied.
template <class T>
T must(std::expected<T, db::DbError> r) {
  if (!r) throw std::runtime_error("legacy fixture: " + r.error().message);
  return std::move(*r);
}
// Needed for calls without a value, where there is nothing to dereference; as a non-template it is
// preferred over the one above.
void must(std::expected<void, db::DbError> r) {
  if (!r) throw std::runtime_error("legacy fixture: " + r.error().message);
}

db::Connection open_db(const fs::path& file) {
  fs::create_directories(file.parent_path());
  db::OpenOptions options;
  options.standard_pragmas = false;
  return must(db::Connection::open(file.string(), options));
}

// Replaces an existing file, and binary mode keeps the bytes exactly as given, with no newline
// conversion.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The tables are created without IF NOT EXISTS, so opening a file that already has them needs
// `schema` false; otherwise the constructor throws.
LegacyDb::LegacyDb(const fs::path& file, bool schema) : conn_(open_db(file)) {
  if (schema) must(conn_.exec(kLegacySchema));
}

// Both halves are needed. Turning off automatic checkpoints stops commits from copying the log
// into the main file, and the close setting stops the last close from doing so and deleting the
// log. Both apply to this connection only. Rows written before this call are in the main file,
// later ones only in the "-wal" file.
void LegacyDb::keep_wal() {
  must(conn_.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
  must(conn_.db_config_no_ckpt_on_close(true));
}

// The way to drop tables or columns, or to write rows the typed methods cannot express.
void LegacyDb::exec(std::string_view sql) {
  must(conn_.exec(sql));
}

void LegacyDb::account(const LegacyAccountRow& r) {
  (void)must(conn_.execute(kInsertAccount, r.server_url, r.login, r.user_id, r.token, r.authenticated, r.refresh_token));
}

void LegacyDb::op(const LegacyOpRow& r) {
  (void)must(conn_.execute(kInsertOp, r.id, r.entity_type, r.entity_id, r.operation, r.data, r.seq, r.version,
                           r.timestamp, r.user_id, r.device_id, r.local_only, r.synced));
}

void LegacyDb::user(std::string_view id, std::string_view name, std::optional<std::string_view> display_name,
                    std::optional<std::string_view> active_workspace) {
  (void)must(conn_.execute(kInsertUser, id, name, display_name, active_workspace));
}

void LegacyDb::workspace(std::string_view id, std::string_view name, std::int64_t created_at) {
  (void)must(conn_.execute(kInsertWorkspace, id, name, created_at));
}

void LegacyDb::member(std::string_view workspace_id, std::string_view user_id, std::int64_t deleted) {
  (void)must(conn_.execute(kInsertMember, workspace_id, user_id, deleted));
}

void LegacyDb::pending_upload(std::string_view attachment_id, std::string_view server_url) {
  (void)must(conn_.execute(kInsertPending, attachment_id, server_url));
}

void LegacyDb::attachment(std::string_view id, std::optional<std::string_view> file_name,
                          std::optional<std::string_view> storage_type, std::optional<std::string_view> storage_path,
                          std::optional<std::int64_t> version) {
  (void)must(conn_.execute(kInsertAttachment, id, file_name, storage_type, storage_path, version));
}

void LegacyDb::cached(std::string_view attachment_id, std::string_view server_url, std::string_view file_name,
                      std::string_view relative_path, std::optional<std::string_view> version_key) {
  (void)must(conn_.execute(kInsertCached, attachment_id, server_url, file_name, relative_path, version_key));
}

void LegacyDb::page(std::string_view id, std::optional<std::int64_t> version, std::optional<std::string_view> draft,
                    std::optional<std::string_view> plain, std::optional<std::string_view> storage) {
  (void)must(conn_.execute(kInsertPage, id, version, draft, plain, storage));
}

void LegacyDb::sync_state(std::string_view user_id, std::int64_t last_sync) {
  (void)must(conn_.execute(kInsertSyncState, user_id, last_sync));
}

// Creates root, "data" and "desktop-cache" in one go, so a database can be opened in the root at
// once. The body uses `root_` because the parameter has been moved from.
LegacyFolder::LegacyFolder(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "data" / "desktop-cache");
}

// The text is stored as given, with no newline added, so a test can also write malformed contents.
void LegacyFolder::device_id(std::string_view text) {
  write_file(root_ / "device_id", text);
}

// Missing subdirectories of `relative` are created. The path must not start with a slash: joining
// an absolute path discards everything before it, and the file would land outside the root.
fs::path LegacyFolder::data_file(std::string_view relative, std::string_view bytes) {
  const fs::path p = root_ / "data" / relative;
  write_file(p, bytes);
  return p;
}

fs::path LegacyFolder::cache_file(std::string_view relative, std::string_view bytes) {
  const fs::path p = root_ / "data" / "desktop-cache" / relative;
  write_file(p, bytes);
  return p;
}

// Each entry is one string: a directory gives its relative path, a file gives path, "=", contents,
// "@" and modification time. Including the time means that rewriting a file with identical bytes
// still changes the digest, and listing directories reveals an added empty one.
std::string folder_digest(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code ec;
  // With the error code a missing root yields the end iterator, so the digest is empty instead of
  // an exception being thrown.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string line = fs::relative(p, root).string();
    if (it->is_regular_file()) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream bytes;
      // For an empty file this inserts nothing and sets the fail bit on `bytes`; str() still
      // returns an empty string, so the entry stays well formed.
      bytes << in.rdbuf();
      line += '=';
      line += bytes.str();
      line += '@';
      line += std::to_string(fs::last_write_time(p).time_since_epoch().count());
    }
    entries.push_back(std::move(line));
  }
  // Directory iteration has no defined order, so without sorting two digests of an unchanged
  // folder could differ.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (auto& e : entries) out += e + "\n";
  return out;
}

}  // namespace q7::test
