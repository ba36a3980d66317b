/*
 * Serves the routes that list, dismiss or take over operations queued under a user's other server
 * addresses. A handler checks that the caller is the shell or a window, then runs the folder and
 * store work as a job on the blocking pool. Each job calls found afresh, and the two POST routes
 * match the requested name against that fresh list through pick, so a name from an earlier answer
 * may no longer count. A hand-over moves the queue first, then sets the source folder aside, and
 * wakes the sync engine last.
 */
#include "app/elsewhere_routes.h"

#include "app/app_state.h"
#include "app/wiring.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/time.h"
#include "localapi/readers.h"
#include "localapi/replies.h"
#include "migrate/sync_import.h"
#include "session/db.h"
#include "session/session_manager.h"
#include "sync/service/service.h"

#include <algorithm>
#include <string>
#include <variant>

namespace q7::desktop::elsewhere {

namespace fs = std::filesystem;
namespace json = kernel::json;
using kernel::HttpRequest;
using kernel::HttpResponse;
using kernel::Task;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

namespace {

constexpr std::string_view kElsewhereLog = "q7_desktop::elsewhere";
constexpr std::string_view kReadOnlyText = "read only";

HttpResponse text(std::uint16_t status, std::string body) {
  return kernel::text_response(status, std::move(body));
}

// The body of keep and send-here: {"dir": text}. A "dir" named twice is refused like a missing one.
std::expected<std::string, HttpResponse> read_pick(const HttpRequest& request) {
  auto body = localapi::read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  static constexpr localapi::RecordField kFields[] = {{"dir", localapi::FieldKind::String}};
  auto record = localapi::record_of(*body, kFields);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::string* bytes = std::get_if<std::string>(&request.body);
  // A second parse looks for a repeated "dir", because the record read above no longer shows
  // whether the key came twice. Other errors of this parse are passed over here; a body not held
  // as a string skips the check.
  if (bytes) {
    auto unique = json::parse_unique(*bytes);
    if (!unique && unique.error().message.find("duplicate key \"dir\"") != std::string::npos) {
      return std::unexpected(text(422, "Failed to deserialize the JSON body into the target type: duplicate field `dir`"));
    }
  }
  return (*record)["dir"].get<std::string>();
}

// The shell is recognised from the headers alone, without leaving the coroutine; the window
// session lookup goes to the blocking pool. The headers are taken by value so that the job owns
// them.
Task<bool> trusted(std::shared_ptr<const App> app, kernel::Headers headers) {
  if (app->from_shell(headers)) co_return true;
  auto job = [app, headers = std::move(headers)] { return app->window_session(headers).has_value(); };
  co_return co_await kernel::blocking(std::move(job));
}

// The name must match an entry exactly. The result points into `f.items`, so it is good only while
// `f` lives and its list is unchanged.
const sync::accounts::Elsewhere* pick(const Found& f, std::string_view dir) {
  auto it = std::find_if(f.items.begin(), f.items.end(), [&](const auto& e) { return e.dir == dir; });
  return it == f.items.end() ? nullptr : &*it;
}

// What the hand-over answers: the counts, or a refusal.
struct Handed {
  std::uint64_t ops = 0;
  std::uint64_t files = 0;
};
using SendOutcome = std::variant<Handed, HttpResponse>;

// Blocking. The checks run from general to specific: 409 without an account or a Found, 404 for a
// name not in the list, 409 for a read-only store. Nothing is moved before all of them pass.
SendOutcome hand_over(const App& app, const std::string& dir) {
  auto account = app.sessions->db()->active_account();
  if (!account || !account->user_id) return kernel::empty_response(409);
  const std::string user_id = *account->user_id;
  auto f = found(app);
  if (!f) return kernel::empty_response(409);
  if (!pick(*f, dir)) return kernel::empty_response(404);
  if (f->disk.store()->read_only()) return text(409, std::string(kReadOnlyText));

  const fs::path base = wiring::sync_base(app.data_dir);
  // The other folders are siblings of the user's plain folder. `dir` becomes part of a path only
  // after pick has matched it to a listed entry.
  const fs::path source_dir = sync::accounts::plain_dir(base, user_id).parent_path() / dir;
  std::expected<migrate::sync_import::Accepted, std::string> moved =
      [&]() -> std::expected<migrate::sync_import::Accepted, std::string> {
    auto source = sync::disk::Disk::open(source_dir);
    if (!source) return std::unexpected(source.error().message());
    return migrate::sync_import::move_queue(*source, f->disk, user_id);
  }();  // the source store is closed here, before its folder moves
  // On failure the source folder stays where it is, and the caller gets the store's text with 409.
  if (!moved) {
    log::warn(kElsewhereLog, "очередь прежнего адреса не перенесена", {{"error", moved.error()}, {"dir", dir}});
    return text(409, moved.error());
  }

  // The folder moved aside is never the account's own: without knowing which that is, none moves.
  auto active_dir = wiring::active_disk_dir(*app.sessions, base);
  // Two cases end here: the lookup failed, or it worked and found no folder. Only the first has an
  // error text to log.
  if (!active_dir || !*active_dir) {
    log::warn(kElsewhereLog, "перенесённая очередь осталась на месте: папка учётки не прочитана",
              {{"error", active_dir ? std::string() : active_dir.error()}, {"dir", dir}});
  } else {
    // A clock set before 1970 would give a negative time, which is raised to 0.
    std::int64_t now = std::max<std::int64_t>(kernel::now_ms(), 0);
    auto retired = sync::accounts::retire(base, user_id, **active_dir, dir, now);
    if (!retired) {
      // Only logged, because the operations are already in the active queue by now: a refusal here
      // would report a finished hand-over as failed.
      log::warn(kElsewhereLog, "перенесённая очередь осталась на месте", {{"error", retired.error().message()}, {"dir", dir}});
    }
  }
  return Handed{moved->ops, moved->files};
}

}  // namespace

// Each missing piece gives nullopt, which list turns into an empty list and the POST routes into
// 409.
std::optional<Found> found(const App& app) {
  auto account = app.sessions->db()->active_account();
  if (!account || !account->user_id) return std::nullopt;
  const fs::path base = wiring::sync_base(app.data_dir);
  auto active_dir = wiring::active_disk_dir(*app.sessions, base);
  if (!active_dir || !*active_dir) return std::nullopt;
  auto service = app.sync_slot().service;
  if (!service) return std::nullopt;
  sync::disk::Disk disk = service->disk();
  // Lets go of the service handle before the folders are scanned; from here on the work needs only
  // `disk`.
  service.reset();
  // The scan must come before the return, which moves `disk` into the result.
  auto items = sync::accounts::elsewhere(base, *account->user_id, **active_dir, disk);
  return Found{std::move(disk), std::move(items)};
}

// `request` is held by reference, so it must still be alive when the body runs; after the caller
// check it is no longer read. Without an account or a running service the answer is 200 with no
// items, not 409.
Task<HttpResponse> list(std::shared_ptr<const App> app, const HttpRequest& request) {
  if (!co_await trusted(app, request.headers)) co_return kernel::empty_response(403);
  auto job = [app] {
    auto f = found(*app);
    return f ? std::move(f->items) : std::vector<sync::accounts::Elsewhere>{};
  };
  auto items = co_await kernel::blocking(std::move(job));
  co_return localapi::json_response(200, {{"items", json::Json(items)}});
}

Task<HttpResponse> keep(std::shared_ptr<const App> app, const HttpRequest& request) {
  auto dir = read_pick(request);
  if (!dir) co_return std::move(dir.error());
  if (!co_await trusted(app, request.headers)) co_return kernel::empty_response(403);
  auto job = [app, dir = std::move(*dir)]() -> HttpResponse {
    auto f = found(*app);
    if (!f) return kernel::empty_response(409);
    const auto* item = pick(*f, dir);
    if (!item) return kernel::empty_response(404);
    if (auto kept = sync::accounts::keep(f->disk, *item); !kept) return text(409, kept.error().message());
    // The count comes from the listing made at the start of this job, not from a new look after
    // keep.
    return localapi::json_response(200, {{"kept", item->pending}});
  };
  co_return co_await kernel::blocking(std::move(job));
}

Task<HttpResponse> send_here(std::shared_ptr<const App> app, const HttpRequest& request) {
  auto dir = read_pick(request);
  if (!dir) co_return std::move(dir.error());
  if (!co_await trusted(app, request.headers)) co_return kernel::empty_response(403);
  // The name is copied, not moved as in keep, because the log line after the hand-over still uses
  // it.
  auto job = [app, dir = *dir] { return hand_over(*app, dir); };
  SendOutcome outcome = co_await kernel::blocking(std::move(job));
  if (auto* refusal = std::get_if<HttpResponse>(&outcome)) co_return std::move(*refusal);
  const Handed handed = std::get<Handed>(outcome);
  // The handed-over operations go out at once.
  if (auto service = app->sync_slot().service) service->kick()->notify_one();
  log::info(kElsewhereLog, "очередь прежнего адреса отправляется на этот",
            {{"ops", std::to_string(handed.ops)}, {"files", std::to_string(handed.files)}, {"dir", *dir}});
  co_return localapi::json_response(200, {{"files", handed.files}, {"ops", handed.ops}});
}

// Each handler holds its own shared pointer, so the App lives at least as long as the routes.
void add_routes(Router& r, const std::shared_ptr<const App>& app) {
  r.route("GET", "/desktop/sync/elsewhere",
          [app](const HttpRequest& req, kernel::RequestCtx&, const PathParams&) { return list(app, req); });
  r.route("POST", "/desktop/sync/elsewhere/keep",
          [app](const HttpRequest& req, kernel::RequestCtx&, const PathParams&) { return keep(app, req); });
  r.route("POST", "/desktop/sync/elsewhere/send-here",
          [app](const HttpRequest& req, kernel::RequestCtx&, const PathParams&) { return send_here(app, req); });
}

}  // namespace q7::desktop::elsewhere
