// The names and bounds of the earlier product's folder and of the migration folder.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::migrate {

// The earlier product's databases, in the order that decides between equal modification times.
inline constexpr std::array<std::string_view, 3> kLegacyDbNames = {"server.sqlite", "local.sqlite", "ostrel.sqlite"};
// SQLite's companions of a database file; only the write-ahead log belongs to the fingerprint.
inline constexpr std::array<std::string_view, 3> kCopySuffixes = {"", "-wal", "-shm"};
inline constexpr std::string_view kWalSuffix = "-wal";
// The mode of the migration's own record files (reports, lists): as a new file under the usual umask.
inline constexpr unsigned kMigrationFileMode = 0644;
// The mode of the copies of the earlier product's databases and files: only this program reads them.
inline constexpr unsigned kMigrationCopyMode = 0600;

// In the migration folder.
inline constexpr std::string_view kDoneFile = "done.json";
inline constexpr std::string_view kReadOnlyOpsFile = "read-only-ops.json";
inline constexpr std::string_view kDbCopyDir = "db-copy";
inline constexpr std::string_view kFilesDir = "files";
inline constexpr std::string_view kCacheDir = "cache";

// In the legacy folder.
inline constexpr std::string_view kDeviceIdFile = "device_id";
inline constexpr std::string_view kDataDir = "data";
inline constexpr std::string_view kDesktopCacheDir = "desktop-cache";

// An attachment id names a folder of the copies: at most this many bytes.
inline constexpr std::size_t kMaxFolderNameBytes = 200;
// An unqueued change whose own "updatedAt" lies further than this from its log time is not trusted.
inline constexpr std::int64_t kUpdatedAtSlackMs = 5000;
// A queued operation whose payload is larger is not imported: it stays in the earlier product's
// database and is listed in read-only-ops.json with the reason, so one huge row cannot exhaust memory.
inline constexpr std::size_t kMaxLegacyRowBytes = 64u << 20;
// Bytes of a refused cell's text shown in the reason.
inline constexpr std::size_t kShownCellBytes = 200;

// The FNV-1a parameters of the draft operation ids.
inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeForeignOwner = "foreign_owner";
// Some operations could not be read or queued and were set aside with their reasons.
inline constexpr std::string_view kOutcomePartial = "partial";
// The receiving side's refusal of a queue that belongs to another account begins with this.
inline constexpr std::string_view kForeignOwner = "FOREIGN_OWNER";
inline constexpr std::string_view kAttachmentType = "ATTACHMENT";

// The serverless database's import: its report, its copy folder and batches.
inline constexpr std::string_view kLocalDbName = "local.sqlite";
inline constexpr std::string_view kLocalDoneFile = "local-done.json";
inline constexpr std::string_view kLocalCopyDir = "local";
inline constexpr std::string_view kLocalUserIdFile = ".local_user_id";

// The copy of the earlier product's server cache.
inline constexpr std::string_view kServerDbName = "server.sqlite";
inline constexpr std::string_view kNodeCopyDir = "node";
inline constexpr std::string_view kNodeCopyMeta = "legacy_node_copy";
inline constexpr std::string_view kCursorMeta = "cursor";
inline constexpr std::array<std::string_view, 9> kNodeCopyTypes = {
    "WORKSPACE", "FOLDER", "PAGE", "PROJECT", "SPRINT", "PROJECTTASK", "FORM", "FLOW", "ATTACHMENT"};
// Detail records (and page meeting records) written per transaction; the stop flag is read between.
inline constexpr std::size_t kDetailBatch = 2000;
// Every imported workspace is the user's own.
inline constexpr std::string_view kImportedRole = "mO";
// The text of a JSON null, as the page meeting records hold it.
inline constexpr std::string_view kNullJsonText = "null";
inline constexpr std::string_view kPageMeetingType = "PAGE_MEETING";

// Every connection of the migration keeps SQLite's temporary storage (sorts, temporary tables) in
// memory: none of it is written outside the data folder, as the system's temporary folder would be.
inline constexpr std::string_view kTempInMemory = "PRAGMA temp_store = MEMORY";

inline constexpr std::string_view kLog = "q7_migrate";
// The unqueued edits' log target keeps its first name, which log filters match.
inline constexpr std::string_view kLogUnqueued = "q7_migrate::bez_ocheredi";

}  // namespace q7::migrate
