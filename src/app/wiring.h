// The wiring that brings the signed-in account up after the READY line and keeps exactly that
// account running: the background start heals the account stores, lowers the first-migration gate,
// hands the staging store of a migration to the signed-in account and starts the account; the
// account watcher then restarts all of it whenever the active account changes.
//
// Starting an account opens its `Disk`, starts its sync service and registers three things: the
// service in the App's sync slot, the service as the App's one offline handler and the account's
// content store in the documents' late-bound content store. Every change of account clears all three before
// anything of the new account starts, and a start that fails leaves all three empty, so a write made for one
// account can never land in another account's queue. What the service and its hooks see of the
// session is pinned to the account they were started for: once another account is active they get
// no token and decline every request.
#pragma once
#include "app/late_store.h"
#include "kernel/task.h"
#include "proxy/serverless.h"
#include "sync/disk/disk.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q7::session {
class SessionManager;
namespace db {
struct Account;
}
}  // namespace q7::session

namespace q7::desktop {
class App;
}

namespace q7::desktop::wiring {

// Who is signed in, as far as the local stores care: the user id and the key of the server ("local"
// for the serverless account). None without an active account or without its user id.
struct AccountKey {
  std::string user_id;
  std::string server_key;
  friend bool operator==(const AccountKey&, const AccountKey&) = default;
};
using Identity = std::optional<AccountKey>;

Identity identity_of(const std::optional<session::db::Account>& account);
// Blocking: reads the active account from the accounts database.
Identity active_identity(session::SessionManager& sessions);
// The in-memory copy of the active account; never blocks.
Identity current_identity(const session::SessionManager& sessions);

// The folders of the local stores.
std::filesystem::path sync_base(const std::filesystem::path& data_dir);
std::filesystem::path staging_dir(const std::filesystem::path& data_dir);
// A store folder: none without an account or its user id; the error text when which folder is the
// account's could not be read (`sync::accounts::account_dir_for`).
using DiskDir = std::expected<std::optional<std::filesystem::path>, std::string>;
// `account`'s store folder.
DiskDir disk_dir_of(const std::optional<session::db::Account>& account, const std::filesystem::path& sync_base);
// Blocking: the active account's store folder.
DiskDir active_disk_dir(session::SessionManager& sessions, const std::filesystem::path& sync_base);

// Blocking: opens the staging store and the active account's store with the damage check, so a
// damaged file is repaired before anything writes to it; a repair that lost queued operations
// makes the first migration run again. Logs; never fails.
void heal_disks(session::SessionManager& sessions, const std::filesystem::path& data_dir);

// Blocking: hands the staging store to `account` (the signed-in one, as read by the caller), by
// renaming it into the account's folder when that does not exist yet, else by moving its queue over
// and deleting it. A staging store that records another owner than the account's user is left where
// it is on both roads. Nothing happens without an account or its user id.
void adopt_staging(const std::optional<session::db::Account>& account, const std::filesystem::path& data_dir);
// Adds the user ids to those the staging store's data belongs to (its meta "legacy_users").
std::expected<void, std::string> note_staging_users(const sync::disk::Disk& staging,
                                                    const std::vector<std::string>& user_ids);

// The prefetch of attachment contents takes files of at most 50 MiB whose size is known.
bool prefetch_content(const kernel::json::Json& data);

// Everything the account start needs, shared by the background start and the watcher.
struct Wiring {
  std::shared_ptr<App> app;
  kernel::Executor ex;  // where the account's service runs its tasks
  // The documents' content store; the account's store is attached to it (none in tests that do not
  // look at the documents).
  std::shared_ptr<LateStore> docs = nullptr;
};

// Starts the active account (see the top of this file) when it is still `prepared`, the account the
// steps before the start (migrated store, earlier cache) acted on; returns the account it acted on,
// none when nobody with a user id is signed in. When the active account is no longer `prepared`,
// nothing is touched and `prepared` is returned, so the watcher sees the difference. Logs its outcome.
kernel::Task<Identity> start_sync(Wiring w, Identity prepared);
// Stops the running service and clears the sync slot, the offline handlers and the content store.
void stop_account(App& app, LateStore* docs = nullptr);
// Spawns the account watcher; `last` is the account the caller's own start acted on.
void watch_account(Wiring w, Identity last);
// Spawns the background start (called once, after the READY line).
void start_background(Wiring w);

// Serverless preparation of the local account's store: the local person, the local workspaces and,
// once per installation, a welcome page. Logs its failures; never fails the start.
kernel::Task<void> prepare_local_disk(std::shared_ptr<App> app, sync::disk::Disk disk);
// Imports the earlier product's serverless workspaces once, adopts those it reported and retries
// their missing files. Logs its failures; never fails the start.
kernel::Task<void> import_legacy_local(std::shared_ptr<App> app, sync::disk::Disk disk);
// The earlier serverless database's workspaces (the serverless mode picks its first workspace there).
std::expected<std::vector<::q7::proxy::serverless::LegacyWorkspace>, std::string> read_legacy_workspaces(
    const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir);

}  // namespace q7::desktop::wiring
