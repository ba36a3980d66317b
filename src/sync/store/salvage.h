// Damaged-database recovery. When `sync.db` fails the damage test, the
// file and its write-ahead files are moved aside under a stamped name, a fresh file is made, and every
// row that can still be read is copied across, table by table, in small batches that step over
// unreadable pages, unsent edits first. The outcome is kept as a `Recovery` record in meta
// "recovered", so an interrupted salvage is finished at the next opening and the interface can tell
// the user what happened.
#pragma once
#include "kernel/db.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace q7::sync::store::salvage {

// The salvage record; written as compact JSON with its members in this order.
struct Recovery {
  std::int64_t at = 0;                         // "at": Unix ms when the salvage started
  std::string moved_to;                        // "movedTo": full path of the moved-aside file
  std::string reason;                          // "reason": why the file counted as damaged
  std::map<std::string, std::uint64_t> saved;  // "saved": rows inserted per copied table
  std::uint64_t ops_saved = 0;                 // "opsSaved": pending, failed or conflict ops afterwards
  bool ops_complete = false;                   // "opsComplete": `ops` was read to its end without loss
  std::string message;                         // "message": the text shown to the user
  bool in_progress = false;                    // "inProgress": true until the salvage ends
  // "opsKeptAside", written only when true: which server the saved operations were made for could not
  // be read back, so they are kept aside, unsent, in the damaged store's folder.
  bool ops_kept_aside = false;

  friend bool operator==(const Recovery&, const Recovery&) = default;
};

// Compact JSON in the member order above; none when a text is not valid UTF-8.
std::optional<std::string> recovery_json(const Recovery& r);
// The eight members before "opsKeptAside" are required (others are ignored); none when anything is
// missing or wrong.
std::optional<Recovery> parse_recovery(std::string_view text);

struct Healthy {};
struct Damaged {
  std::string reason;
};
// The damage test's answer: healthy, damaged with a reason, or a failure that is not about damage.
using CheckResult = std::variant<Healthy, Damaged, kernel::db::DbError>;

// With `checked`, runs "PRAGMA quick_check(5)" first; then every required table must exist.
CheckResult check(kernel::db::Connection& conn, std::span<const std::string_view> required_tables,
                  bool checked);

// No schema objects at all (a new file). A failing query counts as not blank.
bool is_blank(kernel::db::Connection& conn);

// Moves `path` and its "-wal" and "-shm" files aside to `path` + ".bitaya-YYYYmmdd-HHMMSSZ" (with
// "-2", "-3", ... after the stamp when taken) and flushes the folder. Returns the new path.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path);
// The same with the stamp taken from `stamp_ms` instead of the clock.
std::expected<std::filesystem::path, std::error_code> move_aside_at(const std::filesystem::path& path,
                                                                    std::int64_t stamp_ms);

// The server stamp of a salvaged store whose damaged copy's stamp could not be read: no server key
// is ever this, so such a store is never taken for the server signed in.
inline constexpr std::string_view kUnknownServer = "unknown";

// Copies what can be read from the moved-aside file `moved` into the fresh store behind `conn`, and
// returns the final record (also stored in meta "recovered"). Before any row is copied, one
// transaction writes the store's server stamp (the damaged copy's, else `kUnknownServer`; one already
// there stays) and the record "in progress"; the error when that cannot be written, and then nothing
// was copied. Past that it never fails: rows that cannot be written leave "opsComplete" false, and a
// final record that cannot be written leaves the salvage to be done again at the next opening.
std::expected<Recovery, kernel::db::DbError> salvage(kernel::db::Connection& conn, const std::filesystem::path& moved,
                                                     std::string_view reason);

// A damaged file on its way aside: named beside the store (its path + ".salvaging") before it
// moves, until the fresh store's record names it. `unreadable`: a marker cut off while it was
// written, before anything moved.
struct Pending {
  std::filesystem::path moved_to;
  std::string reason;
  bool unreadable = false;
};
std::filesystem::path marker_path(const std::filesystem::path& db);
// Written durably; the error when it cannot be (then nothing may move).
std::expected<void, std::error_code> write_marker(const std::filesystem::path& db, const Pending& p);
// None when there is no marker.
std::optional<Pending> read_marker(const std::filesystem::path& db);
void remove_marker(const std::filesystem::path& db);

struct CopyOutcome {
  std::uint64_t inserted = 0;
  bool complete = false;  // every row of the table was read and is in "main" (written now or before)
};
// Copies table `table` from the attached database "b" into "main", in batches by rowid.
CopyOutcome copy_table(kernel::db::Connection& conn, std::string_view table);

// Column names of `database`.`table` in declaration order; empty on any failure.
std::vector<std::string> columns(kernel::db::Connection& conn, std::string_view database,
                                 std::string_view table);

// True when the attached copy "b" has no such table (it never existed there).
bool table_absent(kernel::db::Connection& conn, std::string_view table);

// Writes the record to meta "recovered"; failures are ignored.
void save_recovery(kernel::db::Connection& conn, const Recovery& r);

}  // namespace q7::sync::store::salvage
