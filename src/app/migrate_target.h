// The receiving side of the earlier product's migration: the migrated queue and files go into the active
// account's store, or into the staging store `_perenos` ("perenos": a move) when no account with a user id is
// active; the signed-in legacy accounts are adopted (their profile seeds the offline answers of "/v1/me" and
// "/v1/workspaces"); the legacy device id is kept in the settings. Blocking: the migration calls it on the
// blocking pool.
#pragma once
#include "kernel/http.h"
#include "kernel/task.h"
#include "migrate/driver.h"

#include <filesystem>
#include <memory>

namespace q7::session {
class SessionManager;
}

namespace q7::desktop {
class App;
}

namespace q7::desktop::wiring {

class MigrateTarget final : public migrate::Target {
 public:
  MigrateTarget(std::filesystem::path data_dir, std::shared_ptr<session::SessionManager> sessions)
      : data_dir_(std::move(data_dir)), sessions_(std::move(sessions)) {}

  std::expected<void, std::string> import_account(const migrate::LegacyAccount& account) override;
  std::expected<migrate::sync_import::Accepted, std::string> import_sync(
      const std::vector<migrate::LegacyOp>& ops, const std::vector<migrate::LegacyFile>& files) override;
  std::expected<void, std::string> set_device_id(const std::string& device_id) override;
  std::optional<std::pair<std::string, std::string>> session() override;
  void data_users(const std::vector<std::string>& user_ids) override { data_users_ = user_ids; }

 private:
  std::filesystem::path data_dir_;
  std::vector<std::string> data_users_;
  std::shared_ptr<session::SessionManager> sessions_;
};

std::filesystem::path migration_dir(const std::filesystem::path& data_dir);

// Runs the migration when it is due for the active account, on the blocking pool; logs its outcome.
kernel::Task<void> run_migration_into(const std::shared_ptr<App>& app);

// GET "/desktop/migration/status": the last report's figures, {"outcome": "none"} without one; 403 for
// an untrusted caller.
kernel::HttpResponse migration_status(const App& app, const kernel::Headers& headers);

}  // namespace q7::desktop::wiring
