// The ground of the migration: the earlier product's database names and their fingerprint, the
// consistent copy that lets the migration read those databases without ever opening the earlier
// product's own files, the durable copy and write, the inside-folder check and the
// comparison of server addresses. Everything blocks; run it on the blocking pool.
#pragma once
#include "kernel/json.h"
#include "migrate/error.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace q7::migrate {

// Size in bytes and modification time in ms since the epoch, following symbolic links.
struct FileStamp {
  std::uint64_t size = 0;
  unsigned __int128 mtime_ms = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// None when the metadata cannot be read or the time lies before the epoch.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// For each database name in the fixed order: the name, then the name with "-wal".
struct SourceFingerprint {
  std::vector<std::pair<std::string, std::optional<FileStamp>>> files;
  friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};
SourceFingerprint fingerprint(const std::filesystem::path& legacy_root);
// {"files": [[name, [size, mtime] | null], ...]}
kernel::json::Json to_json(const SourceFingerprint& fp);
std::optional<SourceFingerprint> fingerprint_from_json(const kernel::json::Json& value);

// The databases present in a folder, newest first (the "-wal" file's time counts when later).
std::vector<std::string> legacy_db_names(const std::filesystem::path& folder);

// Copies the present databases with their companions into `dest` (emptied first); LegacyRunning when
// the earlier product wrote to them meanwhile (nothing is left then), NoLegacyData when none is there.
Result<void> copy_consistent(const std::filesystem::path& legacy_root, const std::filesystem::path& dest);
// The same, calling `after_copy` with each file copied (tests write to the source between two files).
Result<void> copy_consistent(const std::filesystem::path& legacy_root, const std::filesystem::path& dest,
                             const std::function<void(const std::filesystem::path&)>& after_copy);

// Copies through the kernel's durable copy (`kernel::fs::copy_durable`: streamed into a temporary
// sibling, flushed and renamed, then the folder flushed), the destination's folder made first;
// returns the bytes copied. On failure nothing is left beside the destination, which is untouched.
std::expected<std::uint64_t, std::error_code> copy_durable(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);
// Writes through the kernel's one durable write (`kernel::fs::write_durable`): a temporary sibling,
// flushed and renamed, then the folder flushed.
std::expected<void, std::error_code> write_durable(const std::filesystem::path& path, std::string_view bytes);

// Both resolved (symbolic links too): `path` lies in `base`. False when either cannot be resolved.
bool path_inside(const std::filesystem::path& base, const std::filesystem::path& path);
// Trailing "/" ignored, ASCII case ignored.
bool same_server(std::string_view a, std::string_view b);
std::string_view trim_slashes(std::string_view url);

}  // namespace q7::migrate
