// The earlier product's serverless workspaces, brought into the serverless account's store when it
// starts: the one-time import, the workspaces it reported, and files that were missing at import time.
#include "app/app_state.h"
#include "app/constants.h"
#include "app/migrate_target.h"
#include "app/wiring.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "migrate/local_import.h"
#include "proxy/serverless.h"

namespace q7::desktop::wiring {

namespace {

namespace bez = ::q7::proxy::bez_servera;
namespace local_import = ::q7::migrate::local_import;

}  // namespace

kernel::Task<void> import_legacy_local(std::shared_ptr<App> app, sync::disk::Disk disk) {
  const std::filesystem::path legacy = app->legacy_root;
  const std::filesystem::path migration = migration_dir(app->data_dir);
  const std::string user = co_await bez::user_id(app->serverless);
  if (!user.empty() && local_import::local_needed(legacy, migration)) {
    auto job = [legacy, migration, disk, user] { return local_import::migrate_local(legacy, migration, disk, user); };
    auto imported = co_await kernel::blocking(std::move(job));
    if (!imported) {
      log::warn(kWiringLog, "старые пространства без сервера не перенесены: повтор при следующем старте",
                {{"error", imported.error().message()}});
    } else if (*imported) {
      log::info(kWiringLog, "старые пространства без сервера перенесены",
                {{"entities", std::to_string((*imported)->entities)},
                 {"details", std::to_string((*imported)->details)},
                 {"files", std::to_string((*imported)->files)},
                 {"missing", std::to_string((*imported)->missing.size())}});
    }
  }
  auto read = [migration] { return local_import::local_report(migration); };
  auto report = co_await kernel::blocking(std::move(read));
  if (!report) co_return;
  std::vector<bez::LegacyWorkspace> list;
  for (const auto& w : report->workspaces) list.push_back({w.id, w.name});
  co_await bez::adopt_legacy_workspaces(app->serverless, std::move(list));
  if (report->missing.empty()) co_return;
  auto retry = [legacy, migration, disk] { return local_import::retry_missing_files(legacy, migration, disk); };
  auto stored = co_await kernel::blocking(std::move(retry));
  if (!stored) {
    log::warn(kWiringLog, "недостающие файлы старых пространств не перенесены", {{"error", stored.error().message()}});
  } else if (*stored > 0) {
    log::info(kWiringLog, "недостающие файлы старых пространств перенесены", {{"files", std::to_string(*stored)}});
  }
}

std::expected<std::vector<bez::LegacyWorkspace>, std::string> read_legacy_workspaces(
    const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir) {
  auto read = local_import::legacy_workspaces(legacy_root, migration_dir(data_dir));
  if (!read) return std::unexpected(read.error().message());
  std::vector<bez::LegacyWorkspace> out;
  for (auto& w : *read) out.push_back({std::move(w.id), std::move(w.name)});
  return out;
}

}  // namespace q7::desktop::wiring
