// The earlier product's serverless workspaces, brought into the serverless account's store when it
// starts: the one-time import, the workspaces it reported, and files that were missing at import time.
#include "app/app_state.h"
#include "app/constants.h"
#include "app/migrate_target.h"
#include "app/wiring.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "migrate/local_import.h"
#include "proxy/constants.h"
#include "proxy/serverless.h"

#include <fmt/format.h>

#include <exception>
#include <expected>

namespace q7::desktop::wiring {

namespace {

namespace serverless = ::q7::proxy::serverless;
namespace local_import = ::q7::migrate::local_import;

using ::q7::proxy::kServerlessLog;

// Runs a job on the blocking pool; a job that threw comes back as its text, so the start goes on.
template <class F>
kernel::Task<std::expected<std::invoke_result_t<F&>, std::string>> guarded(F job) {
  using Out = std::expected<std::invoke_result_t<F&>, std::string>;
  std::string failure;
  try {
    // The job's result goes in whole, even when it is itself an expected. Callers then see two
    // layers: an outer failure means the job threw, an inner one that it returned an error.
    co_return Out(std::in_place, co_await kernel::blocking(std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "неизвестная ошибка";
  }
  co_return Out(std::unexpect, fmt::format("фоновая задача упала: {}", failure));
}

}  // namespace

// Works in three steps: the import if it is still needed, adoption of the workspaces listed in the
// import's report, and another search for files the report calls missing. The last two depend on
// the report alone, so they also happen on a start that imports nothing. A failed import is logged
// and the function still goes on to the report.
kernel::Task<void> import_legacy_local(std::shared_ptr<App> app, sync::disk::Disk disk) {
  const std::filesystem::path legacy = app->legacy_root;
  const std::filesystem::path migration = migration_dir(app->data_dir);
  const std::string user = co_await serverless::user_id(app->serverless);
  // An empty user id skips the import only; the steps after it do not use the id.
  if (!user.empty() && local_import::local_needed(legacy, migration)) {
    // Captured by value, because the job runs on a pool thread and should own what it reads.
    auto job = [legacy, migration, disk, user] { return local_import::migrate_local(legacy, migration, disk, user); };
    auto ran = co_await guarded(std::move(job));
    if (!ran) {
      log::warn(kServerlessLog, "без сервера: перенос старых данных упал", {{"error", ran.error()}});
    } else if (!*ran) {
      log::warn(kServerlessLog, "без сервера: перенос старых данных не удался, повтор при следующем запуске",
                {{"error", ran->error().message()}});
    } else if (**ran) {
      log::info(kServerlessLog, "без сервера: данные старой Корвелы перенесены",
                {{"entities", std::to_string((**ran)->entities)},
                 {"files", std::to_string((**ran)->files)},
                 {"missing", std::to_string((**ran)->missing.size())}});
    }
  }
  auto read = [migration] { return local_import::local_report(migration); };
  auto report = co_await kernel::blocking(std::move(read));
  // Without a report there are neither workspaces to adopt nor files to look for.
  if (!report) co_return;
  std::vector<serverless::LegacyWorkspace> list;
  for (const auto& w : report->workspaces) list.push_back({w.id, w.name});
  co_await serverless::adopt_legacy_workspaces(app->serverless, std::move(list));
  if (report->missing.empty()) co_return;
  auto retry = [legacy, migration, disk] { return local_import::retry_missing_files(legacy, migration, disk); };
  auto ran = co_await guarded(std::move(retry));
  if (!ran) {
    log::warn(kServerlessLog, "без сервера: повторный поиск файлов упал", {{"error", ran.error()}});
  } else if (!*ran) {
    log::warn(kServerlessLog, "без сервера: повторный поиск файлов не удался", {{"error", ran->error().message()}});
  } else if (**ran > 0) {
    log::info(kServerlessLog, "без сервера: недостающие файлы старой Корвелы нашлись", {{"files", std::to_string(**ran)}});
  }
}

// Runs synchronously on the caller's thread. The list read is a local, so ids and names are moved
// out of it, and an error is reduced to its message text.
std::expected<std::vector<serverless::LegacyWorkspace>, std::string> read_legacy_workspaces(
    const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir) {
  auto read = local_import::legacy_workspaces(legacy_root, migration_dir(data_dir));
  if (!read) return std::unexpected(read.error().message());
  std::vector<serverless::LegacyWorkspace> out;
  for (auto& w : *read) out.push_back({std::move(w.id), std::move(w.name)});
  return out;
}

}  // namespace q7::desktop::wiring
