// The earlier product's serverless database ("local.sqlite") imported once into the serverless
// account's store: entities, detail records, attachment files, the owner role of each workspace, and
// the earlier local user's id changed to the new one. "local-done.json" in the migration folder is
// the report and the mark that the import is done. Everything blocks; run it on the blocking pool.
#pragma once
#include "kernel/json.h"
#include "migrate/error.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::disk {
class Disk;
}

namespace q7::migrate::local_import {

struct LocalWorkspaceRef {
  std::string id;
  std::string name;
  friend bool operator==(const LocalWorkspaceRef&, const LocalWorkspaceRef&) = default;
};

struct LocalMissing {
  std::string attachment_id;
  std::string path;
  friend bool operator==(const LocalMissing&, const LocalMissing&) = default;
};

struct LocalReport {
  std::string finished_at;
  std::vector<LocalWorkspaceRef> workspaces;
  std::uint64_t entities = 0;
  std::uint64_t details = 0;
  std::uint64_t files = 0;
  std::vector<LocalMissing> missing;
  std::vector<std::string> notes;
  std::optional<std::string> old_user_id;
  friend bool operator==(const LocalReport&, const LocalReport&) = default;
};

// One lock for the whole process: the import and the workspace read share the copy folder.
extern std::mutex IMPORT_LOCK;

// "local.sqlite" is there and the report is not.
bool local_needed(const std::filesystem::path& legacy_root, const std::filesystem::path& migration_dir);
// The report, or none when it is missing or cannot be read.
std::optional<LocalReport> local_report(const std::filesystem::path& migration_dir);
// The import; none when there is nothing to do.
Result<std::optional<LocalReport>> migrate_local(const std::filesystem::path& legacy_root,
                                                 const std::filesystem::path& migration_dir,
                                                 const ::q7::sync::disk::Disk& disk, std::string_view user_id);
// Stores the files the report lists as missing that can be found now; how many it stored.
Result<std::uint64_t> retry_missing_files(const std::filesystem::path& legacy_root,
                                          const std::filesystem::path& migration_dir,
                                          const ::q7::sync::disk::Disk& disk);
// The earlier database's workspaces: the report's after the import, else read from a fresh copy
// (deleted ones left out).
Result<std::vector<LocalWorkspaceRef>> legacy_workspaces(const std::filesystem::path& legacy_root,
                                                         const std::filesystem::path& migration_dir);

// The steps, open for tests.
void remap_user_ids(kernel::json::Json& value, std::string_view old_id, std::string_view new_id);
// The same change made on compact JSON text as `kernel::json::dump` writes it, without a tree: the
// form in which the import holds entity data.
class UserIdRemap {
 public:
  UserIdRemap(std::string_view old_id, std::string_view new_id);
  void apply(std::string& json_text) const;

 private:
  std::string old_text_;  // the ids as JSON strings, quotes included
  std::string new_text_;
};
std::optional<std::filesystem::path> find_legacy_file(const std::filesystem::path& legacy_root,
                                                      const std::filesystem::path& path);
Result<void> write_report(const std::filesystem::path& migration_dir, const LocalReport& report);
nlohmann::ordered_json to_json(const LocalReport& report);

}  // namespace q7::migrate::local_import
