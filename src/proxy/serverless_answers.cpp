// Serverless mode's answers to the interface: its own (profile, preferences, workspaces, fixed shapes,
// form submissions), the fixed empty answers and the event-stream paths.
#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "kernel/uuid.h"
#include "proxy/constants.h"
#include "proxy/serverless.h"
#include "session/db.h"
#include "session/session_manager.h"

#include <algorithm>
#include <initializer_list>

namespace q7::proxy::serverless {
namespace {

namespace json = kernel::json;

// The result is the Unix time in whole seconds written as decimal digits, for instance
// "1700000000". Records built here carry that text in createdAt, submittedAt and updatedAt.
std::string iso_now() {
  return std::to_string(kernel::unix_seconds_now());
}

// An unreadable body and a literal null both come back as null, so callers can't tell them apart.
// They test for an object or array, or read members with a fallback, instead of handling a parse
// error.
Json parse_or_null(std::string_view body) {
  auto parsed = json::parse(body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

using Segments = kernel::Target::Segments;

// Every route below is matched on split segments through this call or is_any, except the
// integrations status check, which looks at the segments directly.
bool is(Segments segs, std::string_view pattern) {
  return kernel::node_paths::serverless_is(segs, pattern);
}

bool is_any(Segments segs, std::initializer_list<std::string_view> patterns) {
  return kernel::node_paths::serverless_is_any(segs, patterns);
}

// The comparison is exact and case-sensitive, so "get" does not match "GET".
bool method_in(std::string_view method, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), method) != names.end();
}

Json capabilities() {
  return Json{{"externalRoom", Json{{"enabled", true}, {"formats", Json::array({"docx", "xlsx", "pptx"})}}},
              {"fastdoc", Json{{"enabled", false}, {"url", ""}}},
              {"fastsheet", Json{{"enabled", false}, {"url", ""}}},
              {"fastslide", Json{{"enabled", false}, {"url", ""}}},
              {"preview", Json{{"enabled", false}, {"formats", Json::array()}}},
              {"sendLink", Json{{"enabled", false}}}};
}

Json install_state() {
  return Json{{"cardsEnabled", false},     {"cardsTotal", 0},         {"cardsWaitingPhone", 0},
              {"declined", true},          {"desktopInstalled", true}, {"firstPromptAt", nullptr},
              {"mobileInstalled", false},  {"promptAvailable", false}};
}

// The role id is built from the item, so item "abc" gives "local-owner-abc" on every call. The two
// timestamps are taken at the moment of the answer and differ between calls, because nothing here
// is stored.
Json owner_roles(const std::string& user, const std::string& item) {
  const std::string now = iso_now();
  return Json::array({Json{{"createdAt", now},
                           {"deleted", false},
                           {"deletedAt", "1970-01-01T00:00:00.000Z"},
                           {"groupId", nullptr},
                           {"id", "local-owner-" + item},
                           {"roleType", "mO"},
                           {"updatedAt", now},
                           {"userId", user},
                           {"version", 0},
                           {"workspaceItemId", item}}});
}

// The single member is built from the object that me returns. Only createdAt, name and id are
// taken from it, and one that is missing becomes null, so the shape of the answer stays the same.
Json members_from(const Json& person) {
  auto member = [&](std::string_view key) {
    const Json* v = json::find(person, key);
    return v ? *v : Json(nullptr);
  };
  return Json::array({Json{{"accepted", true},
                           {"avatarUrl", nullptr},
                           {"createdAt", member("createdAt")},
                           {"email", ""},
                           {"expiresAt", nullptr},
                           {"invitationId", nullptr},
                           {"invitationToken", nullptr},
                           {"invitedBy", nullptr},
                           {"name", member("name")},
                           {"roleId", nullptr},
                           {"roleType", "mO"},
                           {"timeZone", nullptr},
                           {"userId", member("id")}}});
}

Json form_limits() {
  return Json{{"accepting", true},      {"closeAt", nullptr},   {"closedMessage", nullptr},
              {"maxResponses", nullptr}, {"open", true},        {"reason", nullptr},
              {"remaining", nullptr},   {"showRemaining", false}};
}

// Merges the request into the stored profile, passes the new name on to the disk if there is one,
// then answers with a freshly built me object. An unreadable or non-object body changes no field,
// but the profile is still written back and the normal answer follows.
kernel::Task<Json> update_profile(std::shared_ptr<Local> local, std::string body) {
  {
    // The lock covers the whole read, merge and write, so two updates at once can't drop each
    // other's fields. The inner block ends it before put_local_user and me run, because me may ask
    // for the same lock on its slow path.
    auto held = co_await local->lock(kLocalMeKey);
    // The job holds its own shared pointer to local, which keeps the database owner alive while
    // the work runs on the blocking pool.
    auto job = [local, body = std::move(body)] {
      session::db::Db& db = *local->sessions().db();
      Json stored{{"createdAt", iso_now()}, {"displayName", local_name()}};
      if (auto text = db.setting(kLocalMeKey)) {
        // The defaults above stand if the stored text is missing, unreadable or not an object, so
        // a damaged profile is replaced by a fresh one at the write below.
        if (auto parsed = json::parse(*text); parsed && parsed->is_object()) stored = std::move(*parsed);
      }
      const Json update = parse_or_null(body);
      if (update.is_object()) {
        // In this order, so "name" wins over "displayName".
        for (std::string_view key : {"displayName", "name", "nickname", "lang", "darkMode", "metaData",
                                     "timeZone", "activeWorkspaceId"}) {
          // Only the listed keys are copied and others in the body are dropped. Values are stored
          // as given, whatever their JSON type, and a null counts as given. With
          // {"displayName":"A","name":"B"} the first pass stores "A" and the second overwrites it
          // with "B".
          const Json* v = json::find(update, key);
          if (v) stored[key == "name" ? "displayName" : std::string(key)] = *v;
        }
      }
      db.set_setting(kLocalMeKey, json::dump(stored));
    };
    co_await kernel::blocking(std::move(job));
  }
  if (auto disk = local->disk()) co_await put_local_user(local, std::move(*disk));
  co_return co_await me(local);
}

// All preferences live in one settings object, so changing one key means reading, editing and
// rewriting the whole object. The lock keeps simultaneous writes to different keys from undoing
// one another.
kernel::Task<Json> write_pref(std::shared_ptr<Local> local, std::string key, std::string body) {
  auto held = co_await local->lock(kLocalUiPrefsKey);
  auto job = [local, key = std::move(key), body = std::move(body)] {
    session::db::Db& db = *local->sessions().db();
    Json prefs = Json::object();
    if (auto text = db.setting(kLocalUiPrefsKey)) {
      if (auto parsed = json::parse(*text); parsed && parsed->is_object()) prefs = std::move(*parsed);
    }
    // An unreadable body is stored as null under the key and does not remove it. Other keys keep
    // their values.
    prefs[key] = parse_or_null(body);
    db.set_setting(kLocalUiPrefsKey, json::dump(prefs));
  };
  co_await kernel::blocking(std::move(job));
  co_return Json::object();
}

// Absent and unparseable settings both give no value. No lock is needed because this is a single
// read that writes nothing back.
std::optional<Json> read_prefs(const Local& local) {
  auto text = local.sessions().db()->setting(kLocalUiPrefsKey);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// The size is echoed as the page size only. The page is both first and last, with zero elements
// and zero total pages.
Json empty_page(std::uint64_t size) {
  return Json{{"content", Json::array()},
              {"empty", true},
              {"first", true},
              {"last", true},
              {"number", 0},
              {"numberOfElements", 0},
              {"size", size},
              {"totalElements", 0},
              {"totalPages", 0}};
}

// Separates a key that is absent, which gives no value, from a key stored as null, which gives a
// JSON null.
std::optional<Json> pref_value(const std::optional<Json>& prefs, std::string_view key) {
  if (!prefs) return std::nullopt;
  const Json* v = json::find(*prefs, key);
  if (!v) return std::nullopt;
  return *v;
}

// Names and values are both decoded with plus as space, and the first match wins. A parameter
// present without a value gives an empty string, which own_answer accepts as an item id; only a
// missing parameter gives no value.
std::optional<std::string> query_workspace_item_id(const kernel::Target& target) {
  for (const kernel::Target::Param& p : target.params()) {
    if (kernel::text::percent_decode(p.name, kernel::text::Plus::Space) == "workspaceItemId") {
      return kernel::text::percent_decode(p.value.value_or(std::string()), kernel::text::Plus::Space);
    }
  }
  return std::nullopt;
}

// Strings pass through without quotes, missing and null become empty text, and anything else is
// serialized. So "x" stays x, while an object such as {"a":1} becomes the text {"a":1}.
std::string field_text(const Json& value, std::string_view name) {
  const Json* v = json::find(value, name);
  if (!v || v->is_null()) return std::string();
  if (auto s = json::as_str(*v)) return std::string(*s);
  return json::dump(*v);
}

// Only the path is compared. The method plays no part, so a caller that cares about it must check
// it separately.
bool event_stream_path(const kernel::Target& target) {
  return is_any(kernel::node_paths::serverless_segments(target), {"v1/notifications/stream", "v1/livekit/events", "v1/livekit/chats/events"});
}

// Answers from the method and path alone, without settings or disk, so it can run without a Local
// and without waiting. No value means that this table has no entry for the request, which differs
// from an empty answer.
std::optional<Json> fixed_answer(std::string_view method, const kernel::Target& target) {
  const Segments segs = kernel::node_paths::serverless_segments(target);
  // The emptiness test must come first, since front on an empty list is undefined.
  if (segs.empty() || segs.front() != "v1") return std::nullopt;
  if (method == "POST") {
    if (is_any(segs, {"v1/object-context/action", "v1/telemetry/events"})) return Json::object();
    return std::nullopt;
  }
  if (method != "GET") return std::nullopt;
  if (is_any(segs, {"v1/cards", "v1/me/calendar", "v1/me/send-notices", "v1/me/cycle-reminders", "v1/dm/hidden",
                    "v1/dm/pins", "v1/livekit/dms", "v1/livekit/calls", "v1/livekit/groups",
                    "v1/livekit/room-archives", "v1/livekit/chats/list", "v1/mailbox/accounts",
                    "v1/calendar/delegations", "v1/favorites/rooms", "v1/notifications/room-prefs",
                    "v1/video-library/folders", "v1/me/calendar/subscriptions",
                    "v1/calendar/holidays/countries", "v1/project/*/milestones",
                    "v1/workspaces/*/projects/*/fields/with-options"})) {
    return Json::array();
  }
  if (is(segs, "v1/me/voiceprint-consent")) return Json{{"consented", false}};
  if (is(segs, "v1/comments/tree2")) return Json{{"items", Json::array()}};
  if (is(segs, "v1/forms/*/limits")) return form_limits();
  if (is_any(segs, {"v1/project/dashboard/activity", "v1/project/task/*/activity"})) {
    return empty_page(kActivityPage);
  }
  if (is(segs, "v1/continuity/projects/*")) {
    return Json{{"meetings", Json::array()}, {"pendingChanges", Json::array()}, {"state", Json::array()}};
  }
  if (is(segs, "v1/continuity/workspaces/*/portfolio")) return Json{{"intents", Json::array()}};
  if (is(segs, "v1/feature-flags/evaluate/*")) {
    // Counting from zero, index 3 is the segment under the star, so v1/feature-flags/evaluate/beta
    // answers with key "beta". The text is copied into the answer, which may outlive the target.
    return Json{{"enabled", false}, {"key", std::string(segs[3])}, {"reason", "local"}};
  }
  if (is(segs, "v1/access/items/*/inherit")) return Json{{"inheritAccess", true}, {"inheritRoles", true}};
  if (is(segs, "v1/access/workspaces/*/groups/detailed")) {
    return Json{{"groups", Json::array()}, {"workspaceId", std::string(segs[3])}};
  }
  return std::nullopt;
}

// Routes are tried in order and the first match answers. Target and body are taken by value, so
// they live in the coroutine frame across each wait. No value means that the request has no answer
// here, or that the submissions store is absent or failed.
kernel::Task<std::optional<Json>> own_answer(std::shared_ptr<Local> local, std::string method,
                                             kernel::Target target, std::string body) {
  const Segments segs = kernel::node_paths::serverless_segments(target);
  if (segs.empty() || segs.front() != "v1") co_return std::nullopt;
  const bool get = method == "GET";

  if (get && is_any(segs, {"v1/me", "v1/users/me"})) co_return co_await me(local);
  if (method_in(method, {"PUT", "POST", "PATCH"}) &&
      is_any(segs, {"v1/me", "v1/users/me", "v1/me/profile", "v1/me/update-profile"})) {
    co_return co_await update_profile(local, std::move(body));
  }
  if (get && is(segs, "v1/ui-prefs")) {
    auto job = [local] { return read_prefs(*local); };
    auto prefs = co_await kernel::blocking(std::move(job));
    co_return prefs ? std::move(*prefs) : Json::object();
  }
  if (is(segs, "v1/ui-prefs/*")) {
    if (get) {
      auto job = [local] { return read_prefs(*local); };
      // A key that was never stored and one stored as null both answer null, unlike the
      // whole-object route above, which falls back to an empty object.
      auto value = pref_value(co_await kernel::blocking(std::move(job)), segs[2]);
      co_return value ? std::move(*value) : Json(nullptr);
    }
    if (method_in(method, {"PUT", "POST"})) co_return co_await write_pref(local, std::string(segs[2]), std::move(body));
    // Other methods stop here, so a DELETE on a preference gets no answer and changes nothing.
    co_return std::nullopt;
  }
  if (is(segs, "v1/forms/data/*/submissions")) {
    // This check matters because submissions treats any method other than GET and POST as a
    // deletion.
    if (!method_in(method, {"GET", "POST", "DELETE"})) co_return std::nullopt;
    co_return co_await submissions(local, method, std::string(segs[3]), std::move(body));
  }
  if (get && is(segs, "v1/access/roles")) {
    auto item = query_workspace_item_id(target);
    if (!item) co_return std::nullopt;
    co_return owner_roles(co_await user_id(local), *item);
  }
  if (method == "POST" && is(segs, "v1/object-context/open")) co_return Json::object();
  // Everything below is for GET only. Routes that accept other methods have to stand above this
  // line.
  if (!get) co_return std::nullopt;

  if (is(segs, "v1/workspaces")) co_return co_await workspaces(local);
  if (is(segs, "v1/custom/workspaces/*/members")) co_return members_from(co_await me(local));
  if (is(segs, "v1/capabilities")) co_return capabilities();
  if (is(segs, "v1/notifications")) co_return empty_page(kNotificationsPage);
  if (is(segs, "v1/me/contacts")) co_return empty_page(kContactsPage);
  if (is_any(segs, {"v1/share-replies", "v1/shared-with-me", "v1/devices/list", "v1/me/contacts/requests",
                    "v1/me/contacts/recommendations"})) {
    co_return Json::array();
  }
  if (is_any(segs, {"v1/me/features", "v1/workspaces/*/first-week"})) co_return Json::object();
  if (is_any(segs, {"v1/esign/status", "v1/mail-hosting/me"})) co_return Json{{"enabled", false}};
  if (is(segs, "v1/access/check")) co_return Json{{"hasAccess", true}};
  if (is(segs, "v1/notifications/counts")) co_return Json{{"all", 0}, {"mentions", 0}};
  if (is(segs, "v1/app-install/state")) co_return install_state();
  // Any depth between the two fixed names matches, including none: v1/integrations/status and
  // v1/integrations/x/y/status both answer not connected.
  if (segs.size() >= 3 && segs[1] == "integrations" && segs.back() == "status") co_return Json{{"connected", false}};
  co_return std::nullopt;
}

kernel::Task<std::optional<Json>> submissions(std::shared_ptr<Local> local, std::string method,
                                              std::string form_id, std::string body) {
  auto disk = local->disk();
  if (!disk) co_return std::nullopt;
  // The lock key contains the form id, so changes to one form wait for each other while different
  // forms proceed independently.
  const std::string key = std::string(kSubmissionsType) + "/" + form_id;
  // Declared at function level so that a lock taken on the next line lasts until the blocking job
  // has finished. A GET takes none, because it only reads.
  kernel::AsyncMutex::Guard held;
  if (method != "GET") held = co_await local->lock(key);

  auto job = [disk = std::move(*disk), method = std::move(method), form_id = std::move(form_id),
              body = std::move(body)]() -> std::optional<Json> {
    auto row = disk.store()->caches().detail(kSubmissionsType, form_id);
    if (!row) {
      log::warn(kServerlessLog, "без сервера: ответы формы не прочитаны", {{"error", row.error().message()}});
      return std::nullopt;
    }
    // A form with no stored row, or with a row that is not an array, starts as an empty list. This
    // is distinct from a failed read, which returns above so that the write below can't replace
    // answers that were not read.
    Json list = *row && (*row)->is_array() ? std::move(**row) : Json::array();
    if (method == "GET") return list;

    const Json request = parse_or_null(body);
    Json answer = Json::object();
    if (method == "POST") {
      const std::string now = iso_now();
      auto given = json::get_str(request, "submissionId");
      // A missing or empty submissionId gets a new UUID, which is returned in the answer so that
      // the caller can send it again to update the same record.
      const std::string id = given && !given->empty() ? std::string(*given) : kernel::new_uuid_v4();
      const bool submitted = json::get_bool(request, "isSubmitted").value_or(false);
      Json record{{"data", field_text(request, "data")},
                  {"formId", form_id},
                  {"geo", ""},
                  {"id", id},
                  {"metadata", field_text(request, "metadata")},
                  {"submitted", submitted},
                  {"submittedAt", now},
                  {"updatedAt", now}};
      auto same = std::find_if(list.begin(), list.end(),
                               [&](const Json& e) { return json::get_str(e, "id") == std::string_view(id); });
      if (same != list.end()) {
        const Json* first = json::find(*same, "submittedAt");
        // Resubmitting replaces the whole record but keeps its first submittedAt. Sent at 100 and
        // again at 160, it ends with submittedAt 100 and updatedAt 160, in the same place in the
        // list.
        record["submittedAt"] = first ? *first : Json(nullptr);
        *same = std::move(record);
      } else {
        list.push_back(std::move(record));
      }
      answer = Json{{"isSubmitted", submitted}, {"result", nullptr}, {"submissionId", id}, {"updatedAt", now}};
    } else {
      std::vector<std::string> ids;
      // Deletion expects an array of id strings. Elements of other types are skipped, and a body
      // that isn't an array yields no ids, so the list is written back with the same records.
      if (request.is_array()) {
        for (const Json& e : request) {
          if (auto s = json::as_str(e)) ids.emplace_back(*s);
        }
      }
      Json kept = Json::array();
      for (Json& e : list) {
        auto id = json::get_str(e, "id");
        // Records without a string id can't match and are kept. Ids that match nothing are
        // ignored, and the answer is an empty object either way.
        if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) continue;
        kept.push_back(std::move(e));
      }
      list = std::move(kept);
    }
    // The full list replaces the stored one in a single write. If that fails, the prepared answer
    // is dropped, so the caller isn't told of a change that was not saved.
    if (auto written = disk.store()->caches().put_detail(kSubmissionsType, form_id, std::nullopt, list); !written) {
      log::warn(kServerlessLog, "без сервера: ответы формы не сохранены", {{"error", written.error().message()}});
      return std::nullopt;
    }
    return answer;
  };
  co_return co_await kernel::blocking(std::move(job));
}

}  // namespace q7::proxy::serverless
