/*
 * Records the size and time of a folder's databases, copies them elsewhere and discards the copy
 * if that record changed meanwhile. file_stamp feeds both fingerprint, which detects change, and
 * legacy_db_names, which picks and orders what to copy; copy_consistent joins the two and sends
 * each file through copy_durable. The JSON pair lets a fingerprint be kept and compared with a
 * later one. No state is shared between calls.
 */
#include "migrate/folders.h"

#include "kernel/fs.h"
#include "kernel/http.h"
#include "kernel/text.h"
#include "migrate/constants.h"

#include <sys/stat.h>

#include <algorithm>

namespace q7::migrate {

namespace fs = std::filesystem;

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The millisecond field is unsigned, so a negative second count would become a huge time instead
  // of an old one.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // Widened to 128 bits before multiplying, so the product cannot overflow. 5 s and 123456789 ns
  // give 5000 + 123 = 5123 ms.
  stamp.mtime_ms = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 +
                   static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1000000);
  return stamp;
}

SourceFingerprint fingerprint(const fs::path& legacy_root) {
  SourceFingerprint fp;
  for (std::string_view name : kLegacyDbNames) {
    for (std::string_view suffix : {std::string_view(), kWalSuffix}) {
      std::string file = std::string(name) + std::string(suffix);
      // An absent file still gets an entry, with an empty stamp, so a "-wal" file that appears or
      // vanishes later makes two fingerprints differ.
      fp.files.emplace_back(file, file_stamp(legacy_root / file));
    }
  }
  return fp;
}

kernel::json::Json to_json(const SourceFingerprint& fp) {
  using kernel::json::Json;
  Json files = Json::array();
  for (const auto& [name, stamp] : fp.files) {
    Json entry = Json::array({name, nullptr});
    if (stamp) entry[1] = Json::array({stamp->size, static_cast<std::uint64_t>(stamp->mtime_ms)});
    files.push_back(std::move(entry));
  }
  return Json{{"files", std::move(files)}};
}

// One malformed entry rejects the whole value. A null stamp is valid and means a file without one.
// Entries keep their stored order, because equality compares them position by position.
std::optional<SourceFingerprint> fingerprint_from_json(const kernel::json::Json& value) {
  const auto* files = value.is_object() ? kernel::json::get_array(value, "files") : nullptr;
  if (!files) return std::nullopt;
  SourceFingerprint fp;
  for (const auto& entry : *files) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) return std::nullopt;
    std::optional<FileStamp> stamp;
    if (!entry[1].is_null()) {
      const auto& pair = entry[1];
      if (!pair.is_array() || pair.size() != 2) return std::nullopt;
      auto size = kernel::json::as_u64(pair[0]);
      auto time = kernel::json::as_u64(pair[1]);
      if (!size || !time) return std::nullopt;
      stamp = FileStamp{*size, *time};
    }
    fp.files.emplace_back(entry[0].get<std::string>(), stamp);
  }
  return fp;
}

std::vector<std::string> legacy_db_names(const fs::path& folder) {
  std::vector<std::pair<std::string, unsigned __int128>> present;
  for (std::string_view name : kLegacyDbNames) {
    auto db = file_stamp(folder / name);
    if (!db) continue;
    unsigned __int128 time = db->mtime_ms;
    // A database stamped 1000 whose "-wal" is stamped 5000 counts as 5000 and so comes before one
    // stamped 3000. A "-wal" without its database is never looked at.
    if (auto wal = file_stamp(folder / (std::string(name) + std::string(kWalSuffix))); wal && wal->mtime_ms > time) {
      time = wal->mtime_ms;
    }
    present.emplace_back(std::string(name), time);
  }
  // Stable, so databases with equal times keep the order of kLegacyDbNames.
  std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> names;
  for (auto& [name, time] : present) names.push_back(std::move(name));
  return names;
}

Result<void> copy_consistent(const fs::path& legacy_root, const fs::path& dest) {
  return copy_consistent(legacy_root, dest, {});
}

Result<void> copy_consistent(const fs::path& legacy_root, const fs::path& dest,
                             const std::function<void(const fs::path&)>& after_copy) {
  const std::vector<std::string> names = legacy_db_names(legacy_root);
  // Decided before `dest` is touched, so a source without databases leaves an existing `dest` as
  // it was.
  if (names.empty()) return std::unexpected(MigrateError::no_legacy_data());
  // Must precede the first copy: a write during copying shows only against a stamp taken earlier.
  const SourceFingerprint before = fingerprint(legacy_root);
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(MigrateError::from_io(ec));
  for (const std::string& name : names) {
    for (std::string_view suffix : kCopySuffixes) {
      const std::string file = name + std::string(suffix);
      std::error_code type_ec;
      if (!fs::is_regular_file(legacy_root / file, type_ec)) continue;
      auto copied = copy_durable(legacy_root / file, dest / file);
      if (!copied) return std::unexpected(MigrateError::from_io(copied.error()));
      // The copies keep their times, so the copy folder lists the databases newest first too.
      const auto time = fs::last_write_time(legacy_root / file, type_ec);
      // A time that cannot be read or set does not fail the copy; only the ordering by time
      // depends on it.
      if (!type_ec) fs::last_write_time(dest / file, time, type_ec);
      if (after_copy) after_copy(legacy_root / file);
    }
  }
  // A changed size or time, or a file that came or went, means the copied files may belong to
  // different moments, so the set is dropped as a whole.
  if (fingerprint(legacy_root) != before) {
    fs::remove_all(dest, ec);
    return std::unexpected(MigrateError::legacy_running());
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> copy_durable(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A bare file name has no parent, and creating an empty path would be an error.
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  auto copied = kernel::fs::copy_durable(from, to, kMigrationCopyMode);
  if (!copied) return std::unexpected(copied.error().code);
  return *copied;
}

// Unlike copy_durable, this does not create the parent folder first.
std::expected<void, std::error_code> write_durable(const fs::path& path, std::string_view bytes) {
  auto written = kernel::fs::write_durable(path, bytes, kMigrationFileMode);
  if (!written) return std::unexpected(written.error().code);
  return {};
}

bool path_inside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  const fs::path b = fs::canonical(base, ec);
  if (ec) return false;
  const fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  auto bi = b.begin();
  auto pi = p.begin();
  // Compares whole components, not characters: /data/app does not contain /data/app2/x. A path
  // equal to `base` counts as inside.
  for (; bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *bi != *pi) return false;
  }
  return true;
}

// The result points into the caller's characters and must not outlive them. "host//" gives "host",
// and "//" gives an empty view.
std::string_view trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool same_server(std::string_view a, std::string_view b) {
  return kernel::text::iequals_ascii(trim_slashes(a), trim_slashes(b));
}

}  // namespace q7::migrate
