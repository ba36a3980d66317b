// The serverless account's store gets what the node would otherwise supply: the local person, the
// local workspaces and, once per installation, a welcome page in the local workspace.
#include "app/app_state.h"
#include "app/wiring.h"

#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"
#include "session/db.h"
#include "session/session_manager.h"
#include "sync/store/queue_types.h"

#include <cstdlib>

namespace q7::desktop::wiring {

namespace {

namespace json = kernel::json;
constexpr std::string_view kLog = "q7_desktop::bez_servera";

constexpr std::string_view kLocalWorkspaceKey = "local_workspace";
constexpr std::string_view kLocalWorkspacesKey = "local_workspaces";
constexpr std::string_view kWelcomeDoneKey = "local_welcome_page";
constexpr std::string_view kWelcomeMetaKey = "page:welcome";
constexpr std::string_view kLocalWorkspaceName = "Этот компьютер";
constexpr std::string_view kWelcomeTitle = "Добро пожаловать";
constexpr std::string_view kDefaultPersonName = "Я";

std::optional<json::Json> setting_json(session::db::Db& db, std::string_view key) {
  auto text = db.setting(key);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// USER, else USERNAME, when set and not blank; else "Я".
std::string local_name() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !kernel::text::is_valid_utf8(value)) continue;
    if (!kernel::text::trim_white(value).empty()) return value;
  }
  return std::string(kDefaultPersonName);
}

// The local workspace record, made once (a new id and the name "Этот компьютер").
json::Json local_workspace(session::db::Db& db) {
  if (auto stored = setting_json(db, kLocalWorkspaceKey)) return std::move(*stored);
  json::Json record = {{"workspaceId", kernel::new_uuid_v4()}, {"workspaceName", std::string(kLocalWorkspaceName)}};
  db.set_setting(kLocalWorkspaceKey, json::dump(record));
  return record;
}

// A workspace record's id and name when both are texts.
std::optional<std::pair<std::string, std::string>> id_and_name(const json::Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto id = json::get_str(record, "workspaceId");
  auto name = json::get_str(record, "workspaceName");
  if (!id || !name) return std::nullopt;
  return std::pair{std::string(*id), std::string(*name)};
}

// The welcome page exists when the meta names a live PAGE.
sync::store::Result<bool> welcome_exists(sync::disk::Disk& disk) {
  auto id = disk.store()->meta(kWelcomeMetaKey);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return false;
  auto page = disk.store()->entity("PAGE", **id);
  if (!page) return std::unexpected(std::move(page.error()));
  return *page && !(*page)->deleted;
}

sync::store::Result<void> create_welcome(sync::disk::Disk& disk, const std::string& workspace_id) {
  const std::string id = kernel::new_uuid_v4();
  sync::store::Change change;
  change.operation = sync::store::Operation::Create;
  change.entity_type = "PAGE";
  change.entity_id = id;
  change.data = json::Json{
      {"content", ""}, {"id", id}, {"title", std::string(kWelcomeTitle)}, {"workspaceId", workspace_id}};
  change.workspace_id = workspace_id;
  if (auto queued = disk.change(std::move(change)); !queued) return std::unexpected(std::move(queued.error()));
  return disk.store()->set_meta(kWelcomeMetaKey, id);
}

void prepare(session::SessionManager& sessions, sync::disk::Disk disk) {
  session::db::Db& db = *sessions.db();
  auto account = db.active_account();
  const std::string user = account && account->user_id ? *account->user_id : std::string();
  if (!user.empty()) {
    if (auto ok = disk.ensure_local_user(user, local_name(), std::nullopt); !ok) {
      log::warn(kLog, "без сервера: человек в Диске не записан", {{"error", ok.error().message()}});
    }
  }

  const json::Json workspace = local_workspace(db);
  if (auto more = setting_json(db, kLocalWorkspacesKey); more && more->is_array()) {
    for (const json::Json& record : *more) {
      auto known = id_and_name(record);
      if (!known) continue;
      if (auto ok = disk.ensure_local_workspace(known->first, known->second); !ok) {
        log::warn(kLog, "без сервера: перенесённое пространство в Диске не подготовлено",
                  {{"error", ok.error().message()}});
      }
    }
  }
  auto local = id_and_name(workspace);
  if (!local) return;
  if (auto ok = disk.ensure_local_workspace(local->first, local->second); !ok) {
    log::warn(kLog, "без сервера: пространство в Диске не создано", {{"error", ok.error().message()}});
    return;
  }

  if (db.setting(kWelcomeDoneKey)) return;
  auto made = [&]() -> sync::store::Result<void> {
    auto exists = welcome_exists(disk);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return create_welcome(disk, local->first);
    return {};
  }();
  if (!made) {
    log::warn(kLog, "без сервера: приветственная страница не создана", {{"error", made.error().message()}});
    return;
  }
  db.set_setting(kWelcomeDoneKey, "1");
}

}  // namespace

kernel::Task<void> prepare_local_disk(std::shared_ptr<App> app, sync::disk::Disk disk) {
  auto job = [sessions = app->sessions, disk = std::move(disk)] { prepare(*sessions, disk); };
  co_await kernel::blocking(std::move(job));
}

}  // namespace q7::desktop::wiring
