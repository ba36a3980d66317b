// The account stores around a migration: who is signed in, where their store lies, healing the
// stores before anything writes to them, and handing the staging store over to the signed-in account.
#include "app/wiring.h"
#include "app/constants.h"

#include "kernel/http.h"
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

std::optional<fs::path> disk_dir_of(const std::optional<session::db::Account>& account,
                                    const fs::path& base) {
  if (!account || !account->user_id) return std::nullopt;
  return sync::accounts::account_dir_for(base, *account->user_id, server_of(*account));
}

std::optional<fs::path> active_disk_dir(session::SessionManager& sessions, const fs::path& base) {
  return disk_dir_of(sessions.db()->active_account(), base);
}

void heal_disks(session::SessionManager& sessions, const fs::path& data_dir) {
  const fs::path base = sync_base(data_dir);
  std::vector<fs::path> candidates{staging_dir(data_dir)};
  if (auto active = active_disk_dir(sessions, base)) candidates.push_back(std::move(*active));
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
  auto target = disk_dir_of(account, sync_base(data_dir));
  if (!target) return;
  const std::string user = *account->user_id;

  if (!fs::exists(*target, ec)) {
    // Renamed as a whole, the staging store becomes this user's store: only when it was filled for
    // this user, or for nobody in particular.
    if (fs::exists(staging / "sync.db", ec)) {
      // The store is closed again before the folder moves.
      auto owner = [&]() -> std::expected<std::optional<std::string>, std::string> {
        auto opened = sync::disk::Disk::open(staging);
        if (!opened) return std::unexpected(opened.error().message());
        return staging_owner(*opened);
      }();
      if (!owner) {
        log::warn(kWiringLog, "не передали перенесённый Диск учётке, повтор при следующем старте",
                  {{"error", owner.error()}});
        return;
      }
      if (*owner && !same_owner(**owner, user)) return log_foreign(staging);
    }
    fs::create_directories(target->parent_path(), ec);
    fs::rename(staging, *target, ec);
    if (ec) {
      log::warn(kWiringLog, "не передали перенесённый Диск учётке, повтор при следующем старте",
                {{"error", ec.message()}});
      return;
    }
    log::info(kWiringLog, "перенесённый Диск передан учётке", {{"target", target->string()}});
    return;
  }

  auto moved = [&]() -> std::expected<migrate::sync::Accepted, std::string> {
    auto from = sync::disk::Disk::open(staging);
    if (!from) return std::unexpected(from.error().message());
    auto to = sync::disk::Disk::open(*target);
    if (!to) return std::unexpected(to.error().message());
    auto owner = staging_owner(*from);
    if (!owner) return std::unexpected(owner.error());
    if (*owner && !same_owner(**owner, user)) return std::unexpected(std::string("FOREIGN_OWNER"));
    return migrate::sync::import_from_perenos(*from, *to, user);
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

}  // namespace q7::desktop::wiring
