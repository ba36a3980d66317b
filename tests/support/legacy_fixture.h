// Builds folders of the earlier product for the migration's tests: its databases made from SQL of
// our own with the tables and columns the migration reads (variants drop tables or columns), an
// optional "-wal" companion left beside a database, the "device_id" file and the file store "data"
// with its "desktop-cache". Never a real earlier product's file.
#pragma once
#include "kernel/db.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace q7::test {

// The whole schema the migration knows, every table and column present.
extern const std::string_view kLegacySchema;

struct LegacyAccountRow {
  std::string server_url;
  std::string login;
  std::optional<std::string> user_id;
  std::optional<std::string> token;
  std::optional<std::int64_t> authenticated = 1;
  std::optional<std::string> refresh_token;
};

struct LegacyOpRow {
  std::string id;
  std::optional<std::string> entity_type = "Page";
  std::optional<std::string> entity_id;
  std::optional<std::string> operation = "UPDATE";
  std::optional<std::string> data;
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::int64_t local_only = 0;
  std::int64_t synced = 0;
};

// One legacy database; each call writes and commits at once.
class LegacyDb {
 public:
  // Creates the file with the whole schema (unless `schema` is false: an empty database).
  LegacyDb(const std::filesystem::path& file, bool schema = true);
  // Keeps the write-ahead log beside the database when it closes (its newest rows live only there).
  void keep_wal();
  void exec(std::string_view sql);
  void account(const LegacyAccountRow& row);
  void op(const LegacyOpRow& row);
  void user(std::string_view id, std::string_view name, std::optional<std::string_view> display_name = std::nullopt,
            std::optional<std::string_view> active_workspace = std::nullopt);
  void workspace(std::string_view id, std::string_view name, std::int64_t created_at = 0);
  void member(std::string_view workspace_id, std::string_view user_id, std::int64_t deleted = 0);
  void pending_upload(std::string_view attachment_id, std::string_view server_url);
  void attachment(std::string_view id, std::optional<std::string_view> file_name, std::optional<std::string_view> storage_type,
                  std::optional<std::string_view> storage_path, std::optional<std::int64_t> version = std::nullopt);
  void cached(std::string_view attachment_id, std::string_view server_url, std::string_view file_name,
              std::string_view relative_path, std::optional<std::string_view> version_key = std::nullopt);
  void page(std::string_view id, std::optional<std::int64_t> version, std::optional<std::string_view> draft,
            std::optional<std::string_view> plain = std::nullopt, std::optional<std::string_view> storage = std::nullopt);
  void sync_state(std::string_view user_id, std::int64_t last_sync);
  kernel::db::Connection& conn() { return conn_; }

 private:
  kernel::db::Connection conn_;
};

// A legacy folder: databases, "device_id" and files under "data".
class LegacyFolder {
 public:
  explicit LegacyFolder(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path db_path(std::string_view name = "ostrel.sqlite") const { return root_ / name; }
  void device_id(std::string_view text);
  // Writes `bytes` at `relative` inside "data".
  std::filesystem::path data_file(std::string_view relative, std::string_view bytes);
  std::filesystem::path cache_file(std::string_view relative, std::string_view bytes);

 private:
  std::filesystem::path root_;
};

// Every file below `root` with its bytes, to compare a folder before and after.
std::string folder_digest(const std::filesystem::path& root);

}  // namespace q7::test
