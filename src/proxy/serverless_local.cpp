// The local person and the local workspaces of serverless mode, kept in the installation's settings,
// and the mode's environment settings.
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "kernel/uuid.h"
#include "proxy/constants.h"
#include "proxy/serverless.h"
#include "session/db.h"
#include "session/session_manager.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace q7::proxy::serverless {
namespace {

namespace json = kernel::json;

// Gives Unix seconds as decimal text, the form in which createdAt is stored for the profile and
// the workspaces.
std::string serverless_local_iso_now() {
  return std::to_string(kernel::unix_seconds_now());
}

// The reference is borrowed from the session manager, so the Local must stay alive while it is
// used. The pool jobs below ensure this by capturing the shared pointer.
session::db::Db& db_of(const Local& local) {
  return *local.sessions().db();
}

// Missing and unparseable text both give no value, so callers rebuild a damaged record as if it
// had never existed. Stored JSON of the wrong type does come back, which is why some callers also
// check for an object or array.
std::optional<Json> setting_json(session::db::Db& db, std::string_view key) {
  auto text = db.setting(key);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A failed write is left to the next read, which finds the old value or none and builds it again.
void put_setting_json(session::db::Db& db, std::string_view key, const Json& value) {
  db.set_setting(key, json::dump(value));
}

// Empty text stands for both no active account and an account without a user id. put_local_user
// relies on this to stop early.
std::string user_id_of(session::db::Db& db) {
  auto account = db.active_account();
  return account && account->user_id ? *account->user_id : std::string();
}

// Anything other than an array is read as an empty list, and the next adoption then writes a
// proper array over it.
Json stored_workspaces(session::db::Db& db) {
  auto stored = setting_json(db, kLocalWorkspacesKey);
  if (stored && stored->is_array()) return std::move(*stored);
  return Json::array();
}

// JSON equality of a member, a missing member counting as null.
Json member_or_null(const Json& record, std::string_view key) {
  const Json* v = json::find(record, key);
  return v ? *v : Json(nullptr);
}

// Builds the record without storing it. createdBy is the user at this moment and is not refreshed
// by later reads. The alias is the plain one for the first workspace, and adopt_locked overwrites
// it for additional ones.
Json workspace_record(session::db::Db& db, std::string id, std::string name) {
  return Json{{"createdAt", serverless_local_iso_now()},
              {"createdBy", user_id_of(db)},
              {"invitation", nullptr},
              {"plan", "PAID"},
              {"storageAvailableKb", 0},
              {"storageByCategory", Json::array()},
              {"storageLimitGb", 0},
              {"storageLimitKb", 0},
              {"storageUsedKb", 0},
              {"totalMembers", 1},
              {"workspaceAlias", "computer"},
              {"workspaceIcon", ""},
              {"workspaceId", std::move(id)},
              {"workspaceName", std::move(name)}};
}

std::string numbered_alias(std::size_t n) {
  return std::string(kComputerAlias) + "-" + std::to_string(n);
}

// A stored local workspace record that needs no rewrite.
bool settled(const Json& record) {
  // Only an object whose alias is "local" needs the rewrite. A value that isn't an object also
  // counts as settled and is handed on unchanged.
  return !(record.is_object() && json::get_str(record, "workspaceAlias") == "local");
}

// Blocking, under the "local_workspace" lock.
Json workspace_locked(const Local& local) {
  session::db::Db& db = db_of(local);
  // The setting is read again although workspace and me have already looked, because another
  // caller may have created the record while this one waited for the lock.
  if (auto stored = setting_json(db, kLocalWorkspaceKey)) {
    if (!settled(*stored)) {
      (*stored)["workspaceAlias"] = kComputerAlias;
      put_setting_json(db, kLocalWorkspaceKey, *stored);
    }
    return std::move(*stored);
  }
  Json record;
  auto legacy = local.legacy_workspaces();
  // Only the first earlier workspace becomes the local record, keeping its id and name. Any others
  // are added by adopt_legacy_workspaces.
  if (legacy && !legacy->empty()) {
    db.set_setting(kWelcomeDoneKey, "1");
    record = workspace_record(db, legacy->front().id, legacy->front().name);
  } else {
    if (!legacy) {
      log::warn(kServerlessLog, "без сервера: пространство старой Корвелы не прочитано — заводим новое",
                {{"error", legacy.error()}});
    }
    // Reached both when there is no earlier workspace and when reading them failed. The id is
    // random, so creation has to happen once under the lock: two unguarded first calls would hand
    // out different ids.
    record = workspace_record(db, kernel::new_uuid_v4(), std::string(kLocalWorkspaceName));
  }
  put_setting_json(db, kLocalWorkspaceKey, record);
  return record;
}

// Blocking, under the "local_me" lock.
Json me_object_locked(const Local& local) {
  session::db::Db& db = db_of(local);
  // A stored profile that isn't an object is treated as missing and replaced by the defaults.
  if (auto stored = setting_json(db, kLocalMeKey); stored && stored->is_object()) return std::move(*stored);
  Json made{{"createdAt", serverless_local_iso_now()}, {"displayName", local_name()}};
  put_setting_json(db, kLocalMeKey, made);
  return made;
}

// The local record first, then the stored ones not already listed; an alias that would repeat
// becomes "computer-N" in the answer only.
Json list_of(Json first, const Json& stored) {
  Json list = Json::array();
  list.push_back(std::move(first));
  for (const Json& entry : stored) {
    // A missing id compares as null, so of several stored entries without an id only the first is
    // listed.
    const Json id = member_or_null(entry, "workspaceId");
    bool known = false;
    for (const Json& e : list) known = known || json::strict_equal(member_or_null(e, "workspaceId"), id);
    if (known) continue;
    Json copy = entry;
    const Json alias = member_or_null(entry, "workspaceAlias");
    // The plain alias counts as taken from the start, even if the first record carries a different
    // one.
    bool repeats = json::as_str(alias) == kComputerAlias;
    for (const Json& e : list) repeats = repeats || json::strict_equal(member_or_null(e, "workspaceAlias"), alias);
    // The number is the entry's place in the list. After a first record "computer", a stored
    // "computer" becomes "computer-2" because the list holds one entry; a following stored
    // "computer-2" now repeats and becomes "computer-3".
    if (repeats && copy.is_object()) copy["workspaceAlias"] = numbered_alias(list.size() + 1);
    list.push_back(std::move(copy));
  }
  return list;
}

// Collects ids from both settings, the single local record and the array of additional ones.
// Entries without a string id are skipped.
std::vector<std::string> workspaces_known(session::db::Db& db) {
  std::vector<std::string> ids;
  if (auto local = setting_json(db, kLocalWorkspaceKey)) {
    if (auto id = json::get_str(*local, "workspaceId")) ids.emplace_back(*id);
  }
  for (const Json& entry : stored_workspaces(db)) {
    if (auto id = json::get_str(entry, "workspaceId")) ids.emplace_back(*id);
  }
  return ids;
}

// Blocking, under the "local_workspace" and "local_workspaces" locks.
void adopt_locked(const Local& local, const std::vector<LegacyWorkspace>& list) {
  session::db::Db& db = db_of(local);
  for (const LegacyWorkspace& w : list) {
    // The ids are read again on every pass because the previous pass may have stored one. This
    // also makes a repeated id within the incoming list, or a second run with the same list, add
    // nothing.
    auto known = workspaces_known(db);
    if (std::find(known.begin(), known.end(), w.id) != known.end()) continue;
    // With no local record yet, the first unknown workspace takes that place and marks the welcome
    // as done; the rest go to the array.
    if (!setting_json(db, kLocalWorkspaceKey)) {
      put_setting_json(db, kLocalWorkspaceKey, workspace_record(db, w.id, w.name));
      db.set_setting(kWelcomeDoneKey, "1");
      continue;
    }
    Json stored = stored_workspaces(db);
    Json record = workspace_record(db, w.id, w.name);
    // The local record counts as number one, so with an empty array the first additional workspace
    // gets number 2 and the next gets 3.
    record["workspaceAlias"] = numbered_alias(stored.size() + 2);
    stored.push_back(std::move(record));
    put_setting_json(db, kLocalWorkspacesKey, stored);
  }
}

// The user object from the stored profile and the workspace list (the local record first).
Json me_from(const Json& profile, const Json& list, const std::string& user) {
  // The fallback applies only if the key is absent. A null saved by a profile update is returned
  // as null.
  auto stored = [&](std::string_view key, Json fallback) {
    const Json* v = json::find(profile, key);
    return v ? *v : std::move(fallback);
  };
  const std::string name = local_name();
  const Json display = stored("displayName", name);
  const Json first_id = list.empty() ? Json(nullptr) : member_or_null(list.front(), "workspaceId");
  Json active = first_id;
  // The wanted workspace is honoured only if its id is in the list. Otherwise the first one stays
  // active, so a stale choice can't point to a workspace the answer doesn't contain.
  if (const Json* wanted = json::find(profile, "activeWorkspaceId")) {
    for (const Json& e : list) {
      if (json::strict_equal(member_or_null(e, "workspaceId"), *wanted)) active = *wanted;
    }
  }
  return Json{{"activeWorkspaceId", active},
              {"connected", "local"},
              {"createdAt", stored("createdAt", serverless_local_iso_now())},
              {"darkMode", stored("darkMode", false)},
              {"displayName", display},
              {"email", ""},
              {"firstName", nullptr},
              {"id", user},
              {"lang", stored("lang", "ru")},
              {"lastName", nullptr},
              {"lastSeenAt", nullptr},
              {"lastSeenVisibility", "NOBODY"},
              {"metaData", stored("metaData", "{}")},
              {"mode", "DESKTOP"},
              {"mood", nullptr},
              {"name", display},
              {"nickname", stored("nickname", name)},
              {"passwordSet", false},
              {"plan", "PAID"},
              {"primaryMediaId", nullptr},
              {"profileMedia", Json::array()},
              {"profilePicture", Json{{"url", ""}}},
              {"profileRef", "user:" + user},
              {"profileSetup", Json{{"completed", true},
                                    {"completedAt", nullptr},
                                    {"missing", Json::array()},
                                    {"policyVersion", "1"},
                                    {"required", Json::array()}}},
              {"profileVersion", 1},
              {"taskCalendarFeed", nullptr},
              {"timeZone", stored("timeZone", nullptr)},
              {"twoFactorEnabled", false},
              {"username", nullptr},
              {"usernameCanonical", nullptr},
              {"usernameDiscoverability", "NOBODY"},
              {"workspaces", list}};
}

}  // namespace

// --- Local ------------------------------------------------------------------------------------------

Local::Local(Init init) : init_(std::move(init)) {}

// No value means that there is no disk, either because no source was configured or because the
// source returned none. Callers must check on each use, since the source is asked every time.
std::optional<sync::disk::Disk> Local::disk() const {
  if (!init_.disk) return std::nullopt;
  return init_.disk();
}

// A configured source takes precedence over the report in the data directory. An error is kept
// apart from an empty list so that workspace_locked can log it.
std::expected<std::vector<LegacyWorkspace>, std::string> Local::legacy_workspaces() const {
  if (init_.legacy) return init_.legacy();
  return reported_workspaces(init_.data_dir / "migration");
}

kernel::Task<kernel::AsyncMutex::Guard> Local::lock(std::string_view key) {
  kernel::AsyncMutex* mutex = nullptr;
  {
    // This mutex guards only the map and is released before the wait below. Holding it across a
    // suspension would block other threads, and the coroutine might resume on a different thread
    // from the one that locked it.
    std::lock_guard held(locks_mutex_);
    auto it = locks_.find(key);
    if (it == locks_.end()) it = locks_.emplace(std::string(key), std::make_unique<kernel::AsyncMutex>()).first;
    // The pointer stays valid after the map is unlocked because each mutex sits behind a
    // unique_ptr, so later insertions don't move it.
    mutex = it->second.get();
  }
  co_return co_await mutex->lock();
}

std::expected<std::vector<LegacyWorkspace>, std::string> reported_workspaces(
    const std::filesystem::path& migration_dir) {
  const std::filesystem::path file = migration_dir / "local-done.json";
  std::error_code ec;
  // No file means that there is nothing to take over, which is an empty list and not an error.
  // Only a failure of the existence check itself is reported.
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(ec.message());
    return std::vector<LegacyWorkspace>{};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("local-done.json: не открыт");
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::unexpected("local-done.json: не прочитан");
  std::vector<LegacyWorkspace> out;
  auto report = json::parse(text.str());
  // A report that cannot be read counts as no report, as the import itself treats it.
  if (!report) return out;
  const Json* list = json::get_array(*report, "workspaces");
  if (!list) return out;
  for (const Json& w : *list) {
    auto id = json::get_str(w, "id");
    auto name = json::get_str(w, "name");
    // Both members must be strings, and an entry lacking either is skipped without discarding the
    // others.
    if (id && name) out.push_back({std::string(*id), std::string(*name)});
  }
  return out;
}

// --- The person and the workspaces --------------------------------------------------------------

kernel::Task<std::string> user_id(std::shared_ptr<Local> local) {
  auto job = [local] { return user_id_of(db_of(*local)); };
  co_return co_await kernel::blocking(std::move(job));
}

// Takes the lock even for a plain read, since the first call may have to create and store the
// profile.
kernel::Task<Json> local_me_object(std::shared_ptr<Local> local) {
  auto held = co_await local->lock(kLocalMeKey);
  auto job = [local] { return me_object_locked(*local); };
  co_return co_await kernel::blocking(std::move(job));
}

kernel::Task<Json> workspace(std::shared_ptr<Local> local) {
  auto made = [local] { return setting_json(db_of(*local), kLocalWorkspaceKey); };
  // The common case ends here without a lock. An absent record or one with the old alias goes on
  // to the locked path, where workspace_locked checks again before writing.
  if (auto stored = co_await kernel::blocking(std::move(made)); stored && settled(*stored)) co_return std::move(*stored);
  auto held = co_await local->lock(kLocalWorkspaceKey);
  auto job = [local] { return workspace_locked(*local); };
  co_return co_await kernel::blocking(std::move(job));
}

// The local record is obtained first, and created if necessary, so the list has at least one entry
// even if no additional workspaces are stored.
kernel::Task<Json> workspaces(std::shared_ptr<Local> local) {
  Json first = co_await workspace(local);
  auto job = [local] { return stored_workspaces(db_of(*local)); };
  Json stored = co_await kernel::blocking(std::move(job));
  co_return list_of(std::move(first), stored);
}

kernel::Task<Json> me(std::shared_ptr<Local> local) {
  // The route is hot: once both records exist it is one read of the settings, without a lock.
  auto made = [local]() -> std::optional<Json> {
    session::db::Db& db = db_of(*local);
    auto profile = setting_json(db, kLocalMeKey);
    auto first = setting_json(db, kLocalWorkspaceKey);
    // Any missing or unsettled part sends the call to the locked path below, because this job must
    // not write anything.
    if (!profile || !profile->is_object() || !first || !settled(*first)) return std::nullopt;
    return me_from(*profile, list_of(std::move(*first), stored_workspaces(db)), user_id_of(db));
  };
  if (auto answer = co_await kernel::blocking(std::move(made))) co_return std::move(*answer);
  // Both locks (always in this order), then one trip to the blocking pool.
  auto profile_held = co_await local->lock(kLocalMeKey);
  auto workspace_held = co_await local->lock(kLocalWorkspaceKey);
  auto job = [local] {
    // The locked helpers are called directly because both guards are already held. Going through
    // local_me_object or workspace would ask for the same locks again.
    Json profile = me_object_locked(*local);
    Json list = list_of(workspace_locked(*local), stored_workspaces(db_of(*local)));
    return me_from(profile, list, user_id_of(db_of(*local)));
  };
  co_return co_await kernel::blocking(std::move(job));
}

kernel::Task<void> adopt_legacy_workspaces(std::shared_ptr<Local> local, std::vector<LegacyWorkspace> list) {
  if (list.empty()) co_return;
  auto one = co_await local->lock(kLocalWorkspaceKey);
  // Taken after the local workspace lock. As me takes the profile lock before that one, the order
  // across these functions is profile, workspace, workspaces; a new path should keep it to avoid a
  // deadlock.
  auto more = co_await local->lock(kLocalWorkspacesKey);
  auto job = [local, list = std::move(list)] { adopt_locked(*local, list); };
  co_await kernel::blocking(std::move(job));
}

kernel::Task<void> put_local_user(std::shared_ptr<Local> local, sync::disk::Disk disk) {
  const std::string user = co_await user_id(local);
  // Without a user id there is nobody to record on the disk, so nothing is written.
  if (user.empty()) co_return;
  Json person = co_await me(local);
  auto shown = json::get_str(person, "displayName");
  // displayName may hold any JSON value, since a profile update stores what it was sent. If it
  // isn't a string, the system name is used.
  std::string name = shown ? std::string(*shown) : local_name();
  auto job = [disk = std::move(disk), user, name = std::move(name)]() mutable {
    return disk.ensure_local_user(user, name, std::nullopt);
  };
  auto written = co_await kernel::blocking(std::move(job));
  // A failure is only logged, so update_profile still answers and the name in the settings stays
  // saved.
  if (!written) log::warn(kServerlessLog, "без сервера: человек в Диске не записан", {{"error", written.error().message()}});
}

// --- Names and environment --------------------------------------------------------------------------

std::string local_name() {
  // USER is tried before USERNAME. A value that is not valid UTF-8 is passed over, as the name
  // ends up in JSON, and so is one made only of white space. An accepted value is returned
  // untrimmed.
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !kernel::text::is_valid_utf8(value)) continue;
    if (!kernel::text::trim_white(value).empty()) return value;
  }
  return std::string(kDefaultPersonName);
}

Json local_brand_from(std::optional<std::string_view> text) {
  Json kept = Json::object();
  if (!text || !kernel::text::is_valid_utf8(*text)) return kept;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return kept;
  for (std::string_view key : kBrandKeys) {
    auto value = json::get_str(*parsed, key);
    // Each key is judged on its own: a value that is empty, not a string or over the limit is left
    // out while the others stay. The size counts bytes, so non-ASCII text reaches the limit with
    // fewer characters.
    if (value && !value->empty() && value->size() <= kBrandValueLimit) kept[std::string(key)] = *value;
  }
  return kept;
}

Json env_config() {
  Json config{{"apiBaseUrl", ""},
              {"appName", ""},
              {"livekit", Json{{"enabled", false}, {"url", ""}}},
              {"modules", Json{{"assistant", false}, {"booking", false}, {"mail", false}, {"meet", false},
                               {"video", false}}}};
  const char* raw = std::getenv("Q7_LOCAL_ENV_CONFIG");
  Json brand = local_brand_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  // Brand values go over the defaults last. Only keys from kBrandKeys with string values can
  // arrive here, so without the variable, or with unusable text in it, the defaults remain as they
  // are.
  for (auto& [key, value] : brand.items()) config[key] = value;
  return config;
}

}  // namespace q7::proxy::serverless
