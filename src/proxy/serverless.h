// What serverless mode answers in place of the node: the local person and the local workspaces kept in
// the installation's settings, the mode's own answers to the interface (profile, preferences, fixed
// shapes, form submissions kept in the account's store), the fixed empty answers, the event-stream
// paths and the environment settings of the mode.
//
// Every create-if-missing and read-modify-write of "local_me", "local_ui_prefs", "local_workspace",
// "local_workspaces" and of one form's submissions runs under one asynchronous lock per key, so two
// first requests never make two workspaces and no concurrent write is lost; the settings and store
// work itself runs on the blocking pool.
#pragma once
#include "kernel/json.h"
#include "kernel/coro_sync.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "sync/disk/disk.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::session {
class SessionManager;
}

namespace q7::proxy::serverless {

using kernel::json::Json;

// One workspace of the earlier product's serverless data.
struct LegacyWorkspace {
  std::string id;
  std::string name;
};
using LegacyRead = std::function<std::expected<std::vector<LegacyWorkspace>, std::string>()>;

// Blocking: the workspaces listed by the report of the earlier product's serverless import
// ("local-done.json" in the migration folder); empty when there is no readable report.
std::expected<std::vector<LegacyWorkspace>, std::string> reported_workspaces(
    const std::filesystem::path& migration_dir);

// The serverless model of one program: settings through the session manager, the running account's
// store through `disk`, and the per-key locks.
class Local {
 public:
  struct Init {
    std::shared_ptr<session::SessionManager> sessions;
    std::filesystem::path data_dir;
    std::filesystem::path legacy_root;
    // The running sync service's store; none while the account's store is not open.
    std::function<std::optional<sync::disk::Disk>()> disk;
    // The earlier product's local workspaces; unset: the import report's list.
    LegacyRead legacy;
  };
  explicit Local(Init init);

  session::SessionManager& sessions() const { return *init_.sessions; }
  std::optional<sync::disk::Disk> disk() const;
  std::expected<std::vector<LegacyWorkspace>, std::string> legacy_workspaces() const;
  // The lock of one settings key or form.
  kernel::Task<kernel::AsyncMutex::Guard> lock(std::string_view key);

 private:
  Init init_;
  std::mutex locks_mutex_;
  std::map<std::string, std::unique_ptr<kernel::AsyncMutex>, std::less<>> locks_;
};

// --- Local person, workspaces, environment (asynchronous: they take the key locks) -----------------

// The active account's user id; empty without one.
kernel::Task<std::string> user_id(std::shared_ptr<Local> local);
// The stored profile object, made with its defaults when missing or not an object.
kernel::Task<Json> local_me_object(std::shared_ptr<Local> local);
// The local workspace record, made once (taken from the earlier product when it left one).
kernel::Task<Json> workspace(std::shared_ptr<Local> local);
// The local workspace record followed by the further ones, with their aliases made distinct.
kernel::Task<Json> workspaces(std::shared_ptr<Local> local);
// The local user object the interface expects of "/v1/me".
kernel::Task<Json> me(std::shared_ptr<Local> local);
// Adds the earlier product's workspaces that are not known yet.
kernel::Task<void> adopt_legacy_workspaces(std::shared_ptr<Local> local, std::vector<LegacyWorkspace> list);
// Brings the store's USER entity in line with the profile; logs its failure.
kernel::Task<void> put_local_user(std::shared_ptr<Local> local, sync::disk::Disk disk);

// USER, else USERNAME, when set and not blank; else "Я".
std::string local_name();
// The members of Q7_LOCAL_ENV_CONFIG's object that the mode's settings take.
Json local_brand_from(std::optional<std::string_view> text);
// The environment settings of the mode (defaults and Q7_LOCAL_ENV_CONFIG's brand).
Json env_config();

// --- The mode's answers ---------------------------------------------------------------------------

Json empty_page(std::uint64_t size);
std::optional<Json> pref_value(const std::optional<Json>& prefs, std::string_view key);
std::optional<std::string> query_workspace_item_id(const kernel::Target& target);
std::string field_text(const Json& value, std::string_view name);

// The mode's own answer to a call; none lets the caller ask the offline handler and the fixed answers.
kernel::Task<std::optional<Json>> own_answer(std::shared_ptr<Local> local, std::string method,
                                             kernel::Target target, std::string body);
// The answers kept for one form; none without a running store or when the store fails.
kernel::Task<std::optional<Json>> submissions(std::shared_ptr<Local> local, std::string method,
                                              std::string form_id, std::string body);
// Fixed empty answers and fixed shapes; none for everything else.
std::optional<Json> fixed_answer(std::string_view method, const kernel::Target& target);
// The paths of the interface's event streams.
bool event_stream_path(const kernel::Target& target);

}  // namespace q7::proxy::serverless
