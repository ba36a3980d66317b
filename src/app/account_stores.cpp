// The account stores around a migration: who is signed in, where their store lies, healing the
// stores before anything writes to them, and handing the staging store over to the signed-in account.
#include "app/wiring.h"
#include "app/constants.h"

#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "migrate/sync_import.h"
#include "session/db.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "sync/accounts/server_folder.h"

#include <algorithm>
#include <system_error>

namespace q7::desktop::wiring {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingName = "_perenos";

// The serverless address counts as no server.
std::optional<std::string_view> server_of(const session::db::Account& account) {
  if (account.server_url == session::kLocalServer) return std::nullopt;
  return std::string_view(account.server_url);
}

// The user a staging store was filled for: its meta "user_id" (none when it records nobody).
std::expected<std::optional<std::string>, std::string> staging_owner(const sync::disk::Disk& staging) {
  auto owner = staging.store()->meta("user_id");
  if (!owner) return std::unexpected(owner.error().message());
  return *owner;
}

// The store's owner rule: the recorded id as it is, the signed-in id trimmed, ASCII case ignored.
bool same_owner(std::string_view recorded, std::string_view user_id) {
  return kernel::text::iequals_ascii(recorded, kernel::text::trim_white(user_id));
}

constexpr std::string_view kStagingUsers = "legacy_users";

// The users a staging store's data belongs to, as the migration noted them.
std::expected<std::vector<std::string>, std::string> staging_users(const sync::disk::Disk& staging) {
  auto text = staging.store()->meta(kStagingUsers);
  if (!text) return std::unexpected(text.error().message());
  std::vector<std::string> out;
  if (!*text) return out;
  auto parsed = kernel::json::parse(**text);
  if (!parsed || !parsed->is_array()) return std::unexpected(std::string("legacy_users не читается"));
  for (const auto& v : *parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Whom the staging store may go to: its recorded owner, else every user its data names. An owner of
// another user, or data of another user, keeps it where it is.
std::expected<bool, std::string> staging_is_for(const sync::disk::Disk& staging, std::string_view user) {
  auto owner = staging_owner(staging);
  if (!owner) return std::unexpected(owner.error());
  if (*owner) return same_owner(**owner, user);
  auto named = staging_users(staging);
  if (!named) return std::unexpected(named.error());
  return std::all_of(named->begin(), named->end(), [&](const std::string& n) { return same_owner(n, user); });
}

// Whether an entry is at `path`: false only when the file system says it is not there; any other
// failure to look is the error, never "absent".
std::expected<bool, std::error_code> entry_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return std::unexpected(ec);
  return true;
}

void log_foreign(const fs::path& staging) {
  log::warn(kWiringLog, "перенесённый Диск принадлежит другой учётной записи — временная папка цела",
            {{"dir", staging.string()}});
}

}  // namespace

Identity identity_of(const std::optional<session::db::Account>& account) {
  if (!account || !account->user_id) return std::nullopt;
  return AccountKey{*account->user_id, sync::accounts::server_key(server_of(*account))};
}

Identity active_identity(session::SessionManager& sessions) {
  return identity_of(sessions.db()->active_account());
}

Identity current_identity(const session::SessionManager& sessions) {
  return identity_of(sessions.active());
}

fs::path sync_base(const fs::path& data_dir) {
  return data_dir / "sync";
}

fs::path staging_dir(const fs::path& data_dir) {
  return sync_base(data_dir) / kStagingName;
}

DiskDir disk_dir_of(const std::optional<session::db::Account>& account, const fs::path& base) {
  if (!account || !account->user_id) return std::optional<fs::path>();
  auto dir = sync::accounts::account_dir_for(base, *account->user_id, server_of(*account));
  if (!dir) return std::unexpected(dir.error().message());
  return std::optional<fs::path>(std::move(*dir));
}

DiskDir active_disk_dir(session::SessionManager& sessions, const fs::path& base) {
  return disk_dir_of(sessions.db()->active_account(), base);
}

void heal_disks(session::SessionManager& sessions, const fs::path& data_dir) {
  const fs::path base = sync_base(data_dir);
  std::vector<fs::path> candidates{staging_dir(data_dir)};
  auto active = active_disk_dir(sessions, base);
  if (!active) {
    // Healed when its start can tell which folder it is.
    log::warn(kWiringLog, "не прочли, чья папка Диска учётки: она не проверена до переноса", {{"error", active.error()}});
  } else if (*active) {
    candidates.push_back(std::move(**active));
  }
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    if (!fs::exists(dir / "sync.db", ec)) continue;
    auto disk = sync::disk::Disk::open_checked(dir);
    if (!disk) {
      log::warn(kWiringLog, "Диск не открылся до переноса", {{"error", disk.error().message()}, {"dir", dir.string()}});
      continue;
    }
    const auto& repaired = disk->store()->salvage_record();
    if (!repaired) continue;
    log::warn(kWiringLog, "Диск восстановлен после битой базы", {{"message", repaired->message}});
    // Queued work was lost with the damaged pages: the first migration brings back what it can.
    if (!repaired->ops_complete) fs::remove(data_dir / "migration" / "done.json", ec);
  }
}

void adopt_staging(const std::optional<session::db::Account>& account, const fs::path& data_dir) {
  const fs::path staging = staging_dir(data_dir);
  std::error_code ec;
  if (!fs::is_directory(staging, ec)) return;
  auto found = disk_dir_of(account, sync_base(data_dir));
  // Where the user's store lies, and whether it is there, is read before anything moves: a look that
  // fails moves nothing.
  auto unread = [](const std::string& error) {
    log::warn(kWiringLog, "не передали перенесённый Диск учётке, повтор при следующем старте", {{"error", error}});
  };
  if (!found) return unread(found.error());
  if (!*found) return;
  const fs::path target = std::move(**found);
  const std::string user = *account->user_id;
  auto target_there = entry_at(target);
  if (!target_there) return unread(target_there.error().message());

  if (!*target_there) {
    // Renamed as a whole, the staging store becomes this user's store: only when it was filled for
    // this user, or for nobody in particular.
    auto store_there = entry_at(staging / "sync.db");
    if (!store_there) return unread(store_there.error().message());
    if (*store_there) {
      // The store is closed again before the folder moves.
      auto ours = [&]() -> std::expected<bool, std::string> {
        auto opened = sync::disk::Disk::open(staging);
        if (!opened) return std::unexpected(opened.error().message());
        return staging_is_for(*opened, user);
      }();
      if (!ours) {
        log::warn(kWiringLog, "не передали перенесённый Диск учётке, повтор при следующем старте",
                  {{"error", ours.error()}});
        return;
      }
      if (!*ours) return log_foreign(staging);
    }
    fs::create_directories(target.parent_path(), ec);
    fs::rename(staging, target, ec);
    if (ec) {
      log::warn(kWiringLog, "не передали перенесённый Диск учётке, повтор при следующем старте",
                {{"error", ec.message()}});
      return;
    }
    log::info(kWiringLog, "перенесённый Диск передан учётке", {{"target", target.string()}});
    return;
  }

  auto moved = [&]() -> std::expected<migrate::sync_import::Accepted, std::string> {
    auto from = sync::disk::Disk::open(staging);
    if (!from) return std::unexpected(from.error().message());
    auto to = sync::disk::Disk::open(target);
    if (!to) return std::unexpected(to.error().message());
    auto ours = staging_is_for(*from, user);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) return std::unexpected(std::string("FOREIGN_OWNER"));
    return migrate::sync_import::move_queue(*from, *to, user);
  }();
  if (!moved) {
    if (moved.error() == "FOREIGN_OWNER") return log_foreign(staging);
    log::warn(kWiringLog, "перенесённая очередь не доложена в Диск учётки — временная папка цела", {{"error", moved.error()}});
    return;
  }
  log::info(kWiringLog, "перенесённая очередь доложена в Диск учётки",
            {{"ops", std::to_string(moved->ops)}, {"files", std::to_string(moved->files)}});
  fs::remove_all(staging, ec);
  if (ec) log::warn(kWiringLog, "временная папка переноса не удалена, повтор безопасен", {{"error", ec.message()}});
}

std::expected<void, std::string> note_staging_users(const sync::disk::Disk& staging,
                                                    const std::vector<std::string>& user_ids) {
  auto known = staging_users(staging);
  if (!known) return std::unexpected(known.error());
  std::vector<std::string> all = std::move(*known);
  for (const std::string& u : user_ids) {
    if (std::find(all.begin(), all.end(), u) == all.end()) all.push_back(u);
  }
  kernel::json::Json list = kernel::json::Json::array();
  for (const std::string& u : all) list.push_back(u);
  if (auto ok = staging.store()->set_meta(kStagingUsers, kernel::json::dump(list)); !ok) {
    return std::unexpected(ok.error().message());
  }
  return {};
}

}  // namespace q7::desktop::wiring
