/*
 * Runs the migration from the legacy folder and receives what it brings over. run_migration_into
 * starts a job on the blocking pool; the job asks whether a run is due and, if so, passes a
 * MigrateTarget to the migration driver, which stores accounts, queue and files through it. A
 * failed run leaves a note in the migration folder and a successful one removes it.
 * migration_status looks at that note before the driver's report, so a failure takes precedence
 * over an older report.
 */
#include "app/migrate_target.h"
#include "app/constants.h"

#include "app/app_state.h"
#include "app/test_knobs.h"
#include "app/wiring.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "migrate/folders.h"
#include "kernel/runtime.h"
#include "localapi/replies.h"
#include "session/db.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "session/tokens.h"

#include <cstdlib>
#include <exception>

namespace q7::desktop::wiring {

namespace fs = std::filesystem;
using kernel::json::Json;

namespace {

constexpr std::string_view kDeviceIdSetting = "legacy_device_id";
// The last run's failure, kept until a run succeeds, so that the status tells it.
constexpr std::string_view kFailedFile = "failed.json";

// Failing to write the note is only logged, so the caller's handling of the original failure goes
// on unchanged.
void record_failure(const fs::path& data_dir, const std::string& error) {
  const Json body = {{"error", error}, {"failedAt", migrate::rfc3339_utc(kernel::now_ms())}};
  if (auto ok = migrate::write_durable(migration_dir(data_dir) / kFailedFile, kernel::json::dump(body)); !ok) {
    log::warn(kWiringLog, "не записали отметку о неудаче переноса", {{"error", ok.error().message()}});
  }
}

// The error_code overload keeps a missing note, the usual case after a first successful run, from
// throwing.
void clear_failure(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(migration_dir(data_dir) / kFailedFile, ec);
}

}  // namespace

fs::path migration_dir(const fs::path& data_dir) {
  return data_dir / "migration";
}

// Picks the target folder, opens its store and hands over operations and files in one call. The
// staging branch uses the ids last given to data_users(), so that call has to come before this one
// for the note to name anyone.
std::expected<migrate::sync_import::Accepted, std::string> MigrateTarget::import_sync(
    const std::vector<migrate::LegacyOp>& ops, const std::vector<migrate::LegacyFile>& files) {
  // Which folder is the signed-in user's is read, never guessed: a failed look takes nothing in.
  const DiskDir found = active_disk_dir(*sessions_, sync_base(data_dir_));
  if (!found) return std::unexpected(found.error());
  const std::optional<fs::path>& active = *found;
  // No active folder is a normal result, distinct from the failed look above, and leads to
  // staging.
  const fs::path folder = active.value_or(staging_dir(data_dir_));
  auto disk = sync::disk::Disk::open(folder);
  if (!disk) return std::unexpected(disk.error().message());
  if (!active) {
    // Noted before anything is stored, so that what a failed run leaves names its users too.
    if (auto ok = note_staging_users(*disk, data_users_); !ok) return std::unexpected(ok.error());
  }
  auto accepted = migrate::sync_import::sync_import(*disk, ops, files);
  // Test hook: a non-zero knob ends the process with code 9 once the store has accepted the data
  // but before the driver learns of it. _Exit runs no destructors or exit handlers, so this
  // resembles a crash at that point.
  if (accepted && test_knob(kKnobMigrateExitAfterHandover).value_or(0) != 0) std::_Exit(9);
  return accepted;
}

std::expected<void, std::string> MigrateTarget::set_device_id(const std::string& device_id) {
  sessions_->db()->set_setting(kDeviceIdSetting, device_id);
  return {};
}

// An active account without a user id counts as no session, because the pair needs both the server
// address and the id.
std::optional<std::pair<std::string, std::string>> MigrateTarget::session() {
  auto account = sessions_->db()->active_account();
  if (!account || !account->user_id) return std::nullopt;
  return std::pair{account->server_url, *account->user_id};
}

// Takes over one legacy account. An account without a token, or not marked as authenticated, is
// skipped and reported as success, so it does not stop the migration.
std::expected<void, std::string> MigrateTarget::import_account(const migrate::LegacyAccount& account) {
  if (!account.token || !account.authenticated) return {};
  // Read before adopt, so that the server in use beforehand can be selected again at the end.
  const std::optional<std::string> before = sessions_->server();
  session::Tokens tokens;
  tokens.access_token = *account.token;
  tokens.refresh_token = account.refresh_token;
  tokens.user_id = account.user_id;
  if (auto ok = sessions_->adopt(account.server_url, account.login, tokens); !ok) {
    return std::unexpected(ok.error().message());
  }
  if (account.profile) {
    // The cache is keyed by the normalized server address; if the address cannot be normalized,
    // the account stays adopted and only the seeding is skipped.
    if (auto server = session::normalize_server(account.server_url)) {
      const std::pair<std::string_view, const Json*> answers[] = {{"/v1/me", &*account.profile},
                                                                    {"/v1/workspaces", &account.workspaces}};
      for (const auto& [path, body] : answers) {
        // An answer already cached is kept: the legacy copy only fills a gap and cannot replace
        // what is there.
        if (sessions_->db()->cache_get(*server, path)) continue;
        sessions_->db()->cache_put(*server, path,
                                   session::db::Cached{200, std::string("application/json"), kernel::json::dump(*body)});
      }
    }
  }
  // With no server in use before, there is nothing to return to and the selection stays as adopt
  // left it.
  if (before) (void)sessions_->switch_to(*before);
  return {};
}

kernel::Task<void> run_migration_into(const std::shared_ptr<App>& app) {
  const auto sessions = app->sessions;
  const fs::path legacy = app->legacy_root;
  const fs::path data_dir = app->data_dir;
  // The job owns copies of all it uses, so it does not depend on the coroutine's references while
  // on the pool. Its result has two layers: an empty optional means no run was due, while a filled
  // one holds either the report or the run's error.
  auto job = [sessions, legacy, data_dir]() -> std::optional<migrate::Result<migrate::Report>> {
    const fs::path dir = migration_dir(data_dir);
    auto account = sessions->db()->active_account();
    std::optional<std::string> user = account ? account->user_id : std::nullopt;
    if (!migrate::needed_for(legacy, dir, user)) return std::nullopt;
    MigrateTarget target(data_dir, sessions);
    return migrate::migrate(legacy, dir, target);
  };
  std::optional<migrate::Result<migrate::Report>> outcome;
  try {
    outcome = co_await kernel::blocking(std::move(job));
  } catch (const std::exception& e) {
    // An exception out of the job is recorded like an ordinary failed run and does not reach the
    // caller.
    log::warn(kWiringLog, "перенос упал", {{"error", e.what()}});
    record_failure(data_dir, e.what());
    co_return;
  }
  if (!outcome) co_return;
  if (!*outcome) {
    log::warn(kWiringLog, "перенос не удался: старая папка цела, повтор при следующем старте",
              {{"error", outcome->error().message()}});
    record_failure(data_dir, outcome->error().message());
    co_return;
  }
  clear_failure(data_dir);
  // The two dereferences open the optional and then the expected; both were checked above.
  const migrate::Report& r = **outcome;
  // The adopted accounts changed desktop.db behind the manager's in-memory copy.
  auto reload = [sessions] { sessions->reload_active(); };
  // Run on the blocking pool as well, and awaited so that the outcome is logged only after the
  // reload.
  co_await kernel::blocking(std::move(reload));
  log::info(kWiringLog, "перенос со старой Корвелы",
            {{"outcome", r.outcome},
             {"accounts", std::to_string(r.accounts)},
             {"ops", std::to_string(r.ops)},
             {"files", std::to_string(r.files)},
             {"read_only", std::to_string(r.read_only_ops)},
             {"refused", std::to_string(r.refused_ops)}});
}

// The caller is checked before any file is read. Then the failure note is tried, and last the
// report.
kernel::HttpResponse migration_status(const App& app, const kernel::Headers& headers) {
  if (!app.trusted(headers)) return localapi::empty_refusal(403);
  // A failed last run is told as such, never as nothing to migrate.
  if (auto text = kernel::fs::read_file(migration_dir(app.data_dir) / kFailedFile)) {
    // A note that does not parse, or is not an object, is passed over and the report answers
    // instead.
    if (auto failed = kernel::json::parse(*text); failed && failed->is_object()) {
      return localapi::json_response(200, Json{{"error", failed->value("error", std::string())},
                                            {"failedAt", failed->value("failedAt", std::string())},
                                            {"outcome", "failed"}});
    }
  }
  auto report = migrate::read_report(migration_dir(app.data_dir));
  if (!report) return localapi::json_response(200, Json{{"outcome", "none"}});
  // Missing files are given as a count; their list stays out of the answer.
  return localapi::json_response(200, Json{{"files", report->files},
                               {"finishedAt", report->finished_at},
                               {"foreignOwner", report->foreign_owner ? Json(*report->foreign_owner) : Json(nullptr)},
                               {"missingFiles", report->missing_files.size()},
                               {"ops", report->ops},
                               {"outcome", report->outcome},
                               {"readOnlyOps", report->read_only_ops},
                               {"refusedOps", report->refused_ops}});
}

}  // namespace q7::desktop::wiring
