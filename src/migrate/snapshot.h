// One pass over the earlier product's databases (consistent copies only): its accounts, its unsent
// queue with the edits it never queued, its pending and cached attachment files (copied into the
// migration folder) and its device id, sorted into what is handed over and what stays read-only.
#pragma once
#include "migrate/error.h"
#include "migrate/records.h"

#include <filesystem>
#include <string_view>

namespace q7::migrate {

Result<Snapshot> read_snapshot(const std::filesystem::path& legacy_root, const std::filesystem::path& migration_dir);

// An attachment id may name a folder of the copies.
bool usable_folder_name(std::string_view id);
// The last component of the stored name when it has a non-blank one, else the attachment id.
std::string legacy_file_name(const std::optional<std::string>& stored, std::string_view attachment_id);

}  // namespace q7::migrate
