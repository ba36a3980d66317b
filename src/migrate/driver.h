// The one-time migration of the earlier product's data: whether a run is due, the run itself (read,
// split by owner and server, hand over through the receiving side, check the counts) and its report
// `done.json` with the list of operations kept back, `read-only-ops.json`. Everything blocks; the
// program runs it on the blocking pool, one run at a time per migration folder.
#pragma once
#include "migrate/error.h"
#include "migrate/folders.h"
#include "migrate/records.h"
#include "migrate/sync_import.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q7::migrate {

// The program's one stop flag: set once when it begins to stop, never cleared. Long imports read it
// between steps.
extern std::atomic<bool> SHUTDOWN;

// The receiving side of a run, called on the run's thread in this order.
class Target {
 public:
  virtual ~Target() = default;
  // Adopts one legacy account (one with a token that was signed in); an error text stops the run.
  virtual std::expected<void, std::string> import_account(const LegacyAccount& account) = 0;
  // Queues the operations and stores the files; a text beginning with "FOREIGN_OWNER" means the
  // receiving store belongs to another user.
  virtual std::expected<sync_import::Accepted, std::string> import_sync(
      const std::vector<LegacyOp>& ops, const std::vector<LegacyFile>& files) = 0;
  virtual std::expected<void, std::string> set_device_id(const std::string& device_id) = 0;
  // The account the data is for: (server URL, user id).
  virtual std::optional<std::pair<std::string, std::string>> session() = 0;
  // Called just before `import_sync` with the user ids the handed data belongs to: the authors of
  // its operations, the run's account, and the earlier product's users of the servers its files
  // came from. A receiving store that records no owner keeps them, so that it is never handed to
  // another user later.
  virtual void data_users(const std::vector<std::string>& user_ids) { (void)user_ids; }
};

// The report of a finished run, stored as done.json.
struct Report {
  std::string finished_at;
  std::string source;
  SourceFingerprint fingerprint;
  std::uint64_t accounts = 0;
  std::uint64_t ops = 0;
  std::uint64_t files = 0;
  std::vector<std::string> missing_files;
  std::uint64_t local_only_skipped = 0;
  std::uint64_t read_only_ops = 0;
  std::vector<std::string> read_only_files;
  std::string outcome = "ok";
  std::optional<std::string> foreign_owner;
  std::uint64_t unqueued_edits = 0;
  // Operations in read-only-ops.json because they could not be read or queued (each with its
  // reason); the outcome is then "partial" unless another user's queue was kept back.
  std::uint64_t refused_ops = 0;
  friend bool operator==(const Report&, const Report&) = default;
};

std::string_view outcome_ok();
// Pretty JSON, keys in the report's own order.
std::string report_text(const Report& report);
// Keys the report does not know are ignored; the later keys have defaults.
std::optional<Report> parse_report(std::string_view text);
std::optional<Report> read_report(const std::filesystem::path& migration_dir);
// UTC, "Z"; a fraction of the second only when not zero, without trailing zeros.
std::string rfc3339_utc(std::int64_t unix_ms);

bool needed(const std::filesystem::path& legacy_root, const std::filesystem::path& migration_dir);
// Also true when the last run kept back this user's queue as another user's.
bool needed_for(const std::filesystem::path& legacy_root, const std::filesystem::path& migration_dir,
                std::optional<std::string_view> user_id);

// Asks the target for its session once. Without one, the data is for the first legacy account that
// was signed in with a token (the account the run leaves active); the others' work is kept back
// under "foreign_owner" until that user is active.
Result<Report> migrate(const std::filesystem::path& legacy_root, const std::filesystem::path& migration_dir,
                       Target& target);
Result<Report> migrate_for(const std::filesystem::path& legacy_root, const std::filesystem::path& migration_dir,
                           Target& target, std::optional<std::pair<std::string, std::string>> session);

}  // namespace q7::migrate
