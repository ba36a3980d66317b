// The serverless account's store gets what the node would otherwise supply: the local person, the
// local workspaces and, once per installation, a welcome page in the local workspace.
#include "app/app_state.h"
#include "app/wiring.h"

#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "proxy/constants.h"
#include "proxy/serverless.h"
#include "session/db.h"
#include "session/session_manager.h"
#include "sync/items/create.h"

namespace q7::desktop::wiring {

namespace {

namespace json = kernel::json;
using ::q7::proxy::kServerlessLog;

namespace serverless = ::q7::proxy::serverless;
using ::q7::proxy::kWelcomeDoneKey;
constexpr std::string_view kWelcomeMetaKey = "page:welcome";
constexpr std::string_view kWelcomeTitle = "Добро пожаловать";
// The most of the page creation's answer read back for its id.
constexpr std::size_t kWelcomeAnswerLimit = 1'048'576;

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
  auto page = disk.store()->entities().entity("PAGE", **id);
  if (!page) return std::unexpected(std::move(page.error()));
  return *page && !(*page)->deleted;
}

// Made as the interface's own page creation would make it, so it looks like any other page.
sync::store::Result<void> create_welcome(sync::disk::Disk& disk, const std::string& workspace_id) {
  const std::string body = json::dump(
      json::Json{{"content", ""}, {"title", std::string(kWelcomeTitle)}, {"workspaceId", workspace_id}});
  auto made = sync::items::create(disk, "PAGE", kernel::Headers{}, body);
  if (!made) return std::unexpected(std::move(made.error()));
  const auto* text = std::get_if<std::string>(&made->body);
  if (!text || text->size() > kWelcomeAnswerLimit) {
    return std::unexpected(sync::Error(sync::error::BadRequest{"ответ создания страницы: тело не прочитано"}));
  }
  auto answer = json::parse(*text);
  if (!answer) return std::unexpected(sync::Error(sync::error::Json{std::move(answer.error())}));
  auto id = answer->is_object() ? json::get_str(*answer, "id") : std::nullopt;
  if (!id) return std::unexpected(sync::Error(sync::error::BadRequest{"страница создана без id"}));
  return disk.store()->set_meta(kWelcomeMetaKey, *id);
}

// Blocking: the store gets every workspace the serverless answers know, the local one last, and the
// local one the welcome page once.
void prepare(session::SessionManager& sessions, sync::disk::Disk disk, const json::Json& list) {
  session::db::Db& db = *sessions.db();
  for (std::size_t i = 1; i < list.size(); ++i) {
    auto known = id_and_name(list[i]);
    if (!known) continue;
    if (auto ok = disk.ensure_local_workspace(known->first, known->second); !ok) {
      log::warn(kServerlessLog, "без сервера: перенесённое пространство в Диске не подготовлено",
                {{"error", ok.error().message()}});
    }
  }
  auto local = list.empty() ? std::nullopt : id_and_name(list.front());
  if (!local) return;
  if (auto ok = disk.ensure_local_workspace(local->first, local->second); !ok) {
    log::warn(kServerlessLog, "без сервера: пространство в Диске не создано", {{"error", ok.error().message()}});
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
    log::warn(kServerlessLog, "без сервера: приветственная страница не создана", {{"error", made.error().message()}});
    return;
  }
  db.set_setting(kWelcomeDoneKey, "1");
}

}  // namespace

kernel::Task<void> prepare_local_disk(std::shared_ptr<App> app, sync::disk::Disk disk) {
  co_await import_legacy_local(app, disk);
  co_await serverless::put_local_user(app->serverless, disk);
  // The local workspace first, then the ones adopted from the earlier product.
  json::Json list = co_await serverless::workspaces(app->serverless);
  auto job = [sessions = app->sessions, disk = std::move(disk), list = std::move(list)] {
    prepare(*sessions, disk, list);
  };
  co_await kernel::blocking(std::move(job));
}

}  // namespace q7::desktop::wiring
