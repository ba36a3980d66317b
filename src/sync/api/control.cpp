/*
 * Answers the interface's sync requests from the account's local store and nudges the engine
 * through the handle's kick. Each read runs a plain function on the blocking pool that builds the
 * whole JSON answer, so the coroutines leave store work to that pool. A changing request is fully
 * checked first, by read_body and then read_seq or read_choice, before a job is started. A store
 * error becomes reply::err, and only a change that succeeded wakes the engine. The shared state is
 * the SyncHandle, copied into each coroutine and job.
 */
#include "sync/api/control.h"
#include "kernel/optional_view.h"
#include "kernel/text.h"

#include "kernel/runtime.h"
#include "sync/reply/lookups.h"
#include "sync/reply/replies.h"
#include "sync/conflict/conflict.h"
#include "sync/engine/constants.h"
#include "sync/engine/status.h"
#include "sync/items/readers.h"
#include "sync/conflict/copy.h"

#include <fmt/format.h>

#include <array>

namespace q7::sync::api {
namespace json = kernel::json;
using json::Json;
using kernel::HttpRequest;
using kernel::HttpResponse;
using kernel::PathParams;
using kernel::RequestCtx;
using kernel::Task;

namespace {

constexpr std::string_view kNeedJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kNotJson = "Failed to parse the request body as JSON";
constexpr std::string_view kWrongShape = "Failed to deserialize the JSON body into the target type";
constexpr std::string_view kNoConflictId = "нет id конфликта";
constexpr std::string_view kChoiceWords = "choice: keep_both | keep_mine | keep_server";
constexpr std::string_view kResolveSuffix = "/resolve";

struct Choice {
  std::string_view word;
  store::Resolution resolution;
};
// Each resolution has a long and a short word, matched exactly, case included; kChoiceWords names
// only the long ones. The words must stay distinct, because resolve scans the whole table and a
// later match would replace an earlier one.
constexpr std::array<Choice, 6> kChoices = {{{"keep_mine", store::Resolution::KeepMine},
                                             {"mine", store::Resolution::KeepMine},
                                             {"keep_server", store::Resolution::KeepServer},
                                             {"server", store::Resolution::KeepServer},
                                             {"keep_both", store::Resolution::KeepBoth},
                                             {"both", store::Resolution::KeepBoth}}};

HttpResponse json_answer(std::uint16_t status, const Json& body) { return kernel::json_response(status, json::dump(body)); }

// An absent text becomes null, so its key is present in the answer either way.
Json opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A body held in any form but a string reads as empty text, which read_body then refuses as
// unparsable JSON.
std::string_view body_of(const HttpRequest& request) {
  if (const auto* bytes = std::get_if<std::string>(&request.body)) return *bytes;
  return {};
}

// Parameters after ';' are cut, then case and surrounding blanks are dropped: "Application/JSON ;
// charset=utf-8" becomes "application/json". A suffixed type such as "application/problem+json"
// passes as well.
bool is_json_type(std::string_view value) {
  std::string type(value.substr(0, value.find(';')));
  for (char& c : type) c = kernel::text::ascii_lower(c);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// The JSON body reader of every route that reads one: none when the body is optional and no
// Content-Type was sent; the rejection answer (plain text) otherwise. `field` is the one member
// that may not be named twice.
std::expected<std::optional<Json>, HttpResponse> read_body(const HttpRequest& request, bool optional,
                                                           std::string_view field) {
  const auto type = request.headers.get("content-type");
  if (!type) {
    // Optional forgives only a missing header: a body sent without Content-Type is not read and
    // counts as none, while an empty body sent with a JSON type still goes to the parser and gets
    // 400.
    if (optional) return std::optional<Json>{};
    return std::unexpected(kernel::text_response(415, std::string(kNeedJson)));
  }
  if (!is_json_type(*type)) return std::unexpected(kernel::text_response(415, std::string(kNeedJson)));
  const std::string_view body = body_of(request);
  auto value = json::parse(body);
  if (!value) return std::unexpected(kernel::text_response(400, fmt::format("{}: {}", kNotJson, value.error().message)));
  // The second parse serves only to find a repeated `field`: with "seq", {"seq":1,"seq":2} gets
  // 422, while {"x":1,"x":2} passes and the value of the first parse is returned. The test relies
  // on the wording at the end of parse_unique's message, so the two must change together.
  if (auto unique = json::parse_unique(body);
      !unique && unique.error().message.ends_with(fmt::format("duplicate key \"{}\"", field))) {
    return std::unexpected(kernel::text_response(422, fmt::format("{}: duplicate field `{}`", kWrongShape, field)));
  }
  return std::optional<Json>(std::move(*value));
}

// For JSON that parsed but has the wrong form; text that does not parse gets 400 in read_body
// instead.
HttpResponse wrong_shape(std::string_view what) {
  return kernel::text_response(422, fmt::format("{}: {}", kWrongShape, what));
}

// RetryBody: {"seq": integer|null} (other members ignored) or [seq].
std::expected<std::optional<std::int64_t>, HttpResponse> read_seq(const std::optional<Json>& body) {
  // No body, {}, {"seq":null} and [null] all come out as no number, which settle_failed takes as
  // all failed operations; {"seq":7} and [7] give 7. An empty array does not mean all: the size
  // check refuses it.
  if (!body) return std::optional<std::int64_t>{};
  const Json* seq = nullptr;
  if (body->is_object()) {
    seq = json::find(*body, "seq");
  } else if (body->is_array()) {
    if (body->size() != 1) return std::unexpected(wrong_shape("expected an array of one element"));
    seq = &(*body)[0];
  } else {
    return std::unexpected(wrong_shape("expected struct RetryBody"));
  }
  if (!seq || seq->is_null()) return std::optional<std::int64_t>{};
  auto n = json::as_i64(*seq);
  // A seq that is present but unreadable as i64 is refused rather than dropped, since dropping it
  // would widen the request from one operation to all of them.
  if (!n) return std::unexpected(wrong_shape("seq: expected i64"));
  return std::optional<std::int64_t>(*n);
}

// ResolveBody: {"choice": string} (other members ignored) or [choice].
std::expected<std::string, HttpResponse> read_choice(const Json& body) {
  const Json* choice = nullptr;
  if (body.is_object()) {
    choice = json::find(body, "choice");
    if (!choice) return std::unexpected(wrong_shape("missing field `choice`"));
  } else if (body.is_array()) {
    if (body.size() != 1) return std::unexpected(wrong_shape("expected an array of one element"));
    choice = &body[0];
  } else {
    return std::unexpected(wrong_shape("expected struct ResolveBody"));
  }
  auto text = json::as_str(*choice);
  // Unlike seq, the choice has no default: a null fails here just as a missing member fails above.
  // Whether the word is a known one is left to resolve.
  if (!text) return std::unexpected(wrong_shape("choice: expected a string"));
  return std::string(*text);
}

// Takes the last path segment before the suffix: "/desktop/sync/conflicts/12/resolve" loses
// "/resolve", the text after the last slash is "12", and the result is 12. None means that segment
// was not a decimal i64.
std::optional<std::int64_t> conflict_id(std::string_view target) {
  std::string_view path = kernel::target_path(target);
  while (path.ends_with(kResolveSuffix)) path.remove_suffix(kResolveSuffix.size());
  const auto slash = path.rfind('/');
  return items::decimal_i64(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- Answers built on the blocking pool ---------------------------------------------------------

Json status_answer(const api::SyncHandle& h) {
  // This is a copy, so correcting low_disk below changes this answer only and not the status the
  // engine published.
  engine::Status status = h.status.get();
  auto store = h.disk.store();
  // The disk as it is now, by the engine's own rule, rather than as its last cycle saw it (a minute
  // ago while the node is away): space freed meanwhile shows at once. A copy left read-only for want
  // of space keeps the engine's word until it is opened again.
  if (!store->read_only()) status.low_disk = h.disk.blobs().free_space() < engine::kLowDiskBytes;
  std::string_view phase;
  // LOCAL outranks the cursor. A stored cursor gives BOOTSTRAP_DONE, online or not; without one
  // the phase is BOOTSTRAP_RUNNING while online and NO_SYNC_STATE while offline. A cursor that
  // cannot be read also gives NO_SYNC_STATE.
  if (status.local_only) {
    phase = "LOCAL";
  } else if (auto cursor = store->meta("cursor"); !cursor) {
    phase = "NO_SYNC_STATE";
  } else if (*cursor) {
    phase = "BOOTSTRAP_DONE";
  } else {
    phase = status.online ? "BOOTSTRAP_RUNNING" : "NO_SYNC_STATE";
  }
  // Stays null unless the store holds a recovery record.
  Json recovered = nullptr;
  if (auto record = store->recovery()) {
    Json saved = Json::object();
    for (const auto& [table, count] : record->saved) saved[table] = count;
    recovered = Json{{"at", record->at},
                     {"inProgress", record->in_progress},
                     {"message", record->message},
                     {"movedTo", record->moved_to},
                     {"opsComplete", record->ops_complete},
                     {"opsKeptAside", record->ops_kept_aside},
                     {"opsSaved", record->ops_saved},
                     {"reason", record->reason},
                     {"saved", std::move(saved)}};
  }
  return Json{{"phase", phase}, {"readOnly", store->read_only()}, {"recovered", std::move(recovered)},
              {"status", engine::to_json(status)}};
}

store::Result<Json> queue_answer(const api::SyncHandle& h) {
  auto store = h.disk.store();
  // Recorded writes without the states they were made on, which the view never shows.
  auto ops = store->queue().listed_ops();
  if (!ops) return std::unexpected(std::move(ops.error()));
  Json list = Json::array();
  for (const auto& op : *ops) {
    auto name = reply::op_display_name(*store, op);
    // The first name that cannot be read fails the whole answer, so a shortened list is never
    // returned as if it were the full queue.
    if (!name) return std::unexpected(std::move(name.error()));
    list.push_back(Json{{"attempts", op.attempts},
                        {"createdAt", op.created_at},
                        {"entityId", op.entity_id},
                        {"entityType", op.entity_type},
                        {"lastError", opt(op.last_error)},
                        {"name", opt(*name)},
                        {"operation", op.operation.text()},
                        {"seq", op.seq},
                        {"state", store::op_state_text(op.state)}});
  }
  return Json{{"ops", std::move(list)}};
}

// A path is given only for a blob the store has at this moment; a known hash whose content is not
// here gives null, the same as no hash.
Json blob_path(const disk::Disk& disk, const std::optional<std::string>& hash) {
  if (!hash || !disk.blobs().has(*hash)) return nullptr;
  return disk.blobs().path(*hash).string();
}

// Where the conflicting item lies: the name of its parent; none for an item without a stored parent.
store::Result<std::optional<std::string>> location_of(const store::Reader& store, const store::Conflict& c) {
  auto row = store.entities().entity(c.entity_type, c.entity_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !(*row)->parent_id) return std::optional<std::string>{};
  auto parent = reply::find_any(store, *(*row)->parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return std::optional<std::string>{};
  // The first of these members that holds a string names the parent, so "title" counts only when
  // "name" gives nothing.
  for (auto key : {"name", "title", "originalFileName"}) {
    if (auto text = json::get_str((*parent)->data, key)) return std::optional<std::string>(std::string(*text));
  }
  return std::optional<std::string>{};
}

store::Result<Json> conflict_entry(const disk::Disk& disk, const store::Conflict& c) {
  auto store = disk.store();
  std::optional<store::Op> op;
  if (c.op_seq) {
    auto found = store->queue().op(*c.op_seq);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) op = std::move(**found);
  }
  // Points into op above, so op must neither move nor be reset while the pointer is in use. It is
  // null when the conflict names no operation or the queue no longer finds it, and the entry is
  // still built.
  const store::Op* op_ptr = op ? &*op : nullptr;
  auto [display, server] = conflict::display_names(c, op_ptr);
  Json server_display = nullptr;
  // Filled only when it differs: if both names are "Plan", displayName is "Plan" and
  // serverDisplayName is null.
  if (server && server != display) server_display = *server;
  auto place = location_of(*store, c);
  if (!place) return std::unexpected(std::move(place.error()));
  const std::optional<std::string> location = std::move(*place);

  Json choices = Json::array();
  for (auto r : c.choices) choices.push_back(std::string(store::resolution_json(r)));
  std::optional<std::string> name;
  // Local data decides alone when there is any: even if entity_name finds nothing in it, the
  // server's data is not tried.
  if (c.local_data) name = store::entity_name(*c.local_data);
  else if (c.server_data) name = store::entity_name(*c.server_data);

  Json entry{{"choices", std::move(choices)},
             {"createdAt", c.created_at},
             {"displayName", opt(display)},
             {"entityId", c.entity_id},
             {"entityType", c.entity_type},
             {"id", c.id},
             {"kind", std::string(store::kind_text(c.kind))},
             {"localFile", blob_path(disk, c.local_blob)},
             {"name", opt(name)},
             {"serverDisplayName", std::move(server_display)},
             {"serverFile", blob_path(disk, c.server_blob)},
             {"serverVersion", c.server_version ? Json(*c.server_version) : Json(nullptr)}};
  // This only views the text of location, which therefore has to stay a named local until
  // sheet_details has returned.
  const std::optional<std::string_view> where = kernel::optional_view(location);
  Json sheet = conflict::sheet_details(c, op_ptr, where);
  if (sheet.is_object()) {
    // Written last, so a sheet member replaces an entry member of the same name; a sheet that is
    // no object adds nothing.
    for (auto& [key, value] : sheet.items()) entry[key] = value;
  }
  return entry;
}

store::Result<Json> conflicts_answer(const api::SyncHandle& h) {
  auto rows = h.disk.store()->conflicts().list(false);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json list = Json::array();
  for (const auto& c : *rows) {
    auto entry = conflict_entry(h.disk, c);
    // As in queue_answer, one failing entry fails the whole list instead of being left out.
    if (!entry) return std::unexpected(std::move(entry.error()));
    list.push_back(std::move(*entry));
  }
  return Json{{"conflicts", std::move(list)}};
}

// --- Handlers -----------------------------------------------------------------------------------

Task<HttpResponse> kick(api::SyncHandle h) {
  // The engine's cycle is not waited for, hence the 202: the status sent along may still be the
  // one from before the wake-up.
  h.kick->notify_one();
  co_return json_answer(202, Json{{"accepted", true}, {"status", engine::to_json(h.status.get())}});
}

Task<HttpResponse> status(api::SyncHandle h) {
  auto job = [h] { return status_answer(h); };
  co_return json_answer(200, co_await kernel::blocking(std::move(job)));
}

// Shared ending of the queue and conflicts reads; the result is taken by value and so lives in
// this coroutine's frame.
Task<HttpResponse> answered(store::Result<Json> result) {
  if (!result) co_return reply::err(result.error());
  co_return json_answer(200, *result);
}

Task<HttpResponse> queue(api::SyncHandle h) {
  auto job = [h] { return queue_answer(h); };
  co_return co_await answered(co_await kernel::blocking(std::move(job)));
}

Task<HttpResponse> conflicts(api::SyncHandle h) {
  auto job = [h] { return conflicts_answer(h); };
  co_return co_await answered(co_await kernel::blocking(std::move(job)));
}

// Retry (or discard) failed operations: one, or all of them.
Task<HttpResponse> settle_failed(api::SyncHandle h, const HttpRequest& request, bool retry) {
  // The request is a reference and is read only before the first co_await; the job gets copies of
  // what it needs.
  auto body = read_body(request, true, "seq");
  if (!body) co_return std::move(body.error());
  auto seq = read_seq(*body);
  if (!seq) co_return std::move(seq.error());
  auto job = [h, s = *seq, retry]() {
    // Retrying goes through the queue but discarding through the conflicts; both get the same
    // optional number, where none stands for all failed operations.
    return retry ? h.disk.store()->queue().retry_failed(s) : h.disk.store()->conflicts().discard_failed(s);
  };
  auto changed = co_await kernel::blocking(std::move(job));
  if (!changed) co_return reply::err(changed.error());
  // Comes after the store call has returned, so the woken engine finds the change in place; a
  // failed call has already returned and wakes nothing.
  h.kick->notify_one();
  co_return json_answer(200, Json{{retry ? "retried" : "discarded", *changed}});
}

Task<HttpResponse> resolve(api::SyncHandle h, const HttpRequest& request) {
  auto body = read_body(request, false, "choice");
  if (!body) co_return std::move(body.error());
  // The second dereference relies on the `false` above: read_body returns an empty optional only
  // when the body is optional.
  auto word = read_choice(**body);
  if (!word) co_return std::move(word.error());
  const auto id = conflict_id(request.target);
  if (!id) co_return json_answer(400, Json{{"error", kNoConflictId}});
  std::optional<store::Resolution> resolution;
  for (const auto& choice : kChoices) {
    if (choice.word == *word) resolution = choice.resolution;
  }
  // A string outside the table gets 400 with the accepted words as JSON, whereas a body of the
  // wrong shape was refused with 422 in plain text.
  if (!resolution) co_return json_answer(400, Json{{"error", kChoiceWords}});
  auto job = [h, id = *id, r = *resolution]() { return h.disk.store()->conflicts().resolve_conflict_ex(id, r, q7::sync::conflict::copy_policy()); };
  auto resolved = co_await kernel::blocking(std::move(job));
  if (!resolved) co_return reply::err(resolved.error());
  h.kick->notify_one();
  // The copy's id and name and the operation's id are null when the resolution reports none.
  co_return json_answer(200, Json{{"copyId", opt(resolved->copy)},
                                  {"copyName", opt(resolved->copy_name)},
                                  {"opId", opt(resolved->op_id)},
                                  {"resolved", true}});
}

}  // namespace

kernel::Router control_router(api::SyncHandle h) {
  kernel::Router r;
  // One lambda serves all five wake-up routes because kick takes nothing from the request, neither
  // parameters nor body.
  auto wake = [h](const HttpRequest&, RequestCtx&, const PathParams&) { return kick(h); };
  r.route("GET", "/desktop/sync/init", wake, {kernel::BodyUse::Stream, 0});
  r.route("GET", "/desktop/sync/fast-sync", wake, {kernel::BodyUse::Stream, 0});
  r.route("GET", "/desktop/sync/deep-sync", wake, {kernel::BodyUse::Stream, 0});
  r.route("POST", "/desktop/sync/workspace", wake, {kernel::BodyUse::Stream, 0});
  r.route("POST", "/local/manualSync", wake, {kernel::BodyUse::Stream, 0});
  r.route("GET", "/desktop/sync/status",
          [h](const HttpRequest&, RequestCtx&, const PathParams&) { return status(h); });
  r.route("GET", "/desktop/sync/queue",
          [h](const HttpRequest&, RequestCtx&, const PathParams&) { return queue(h); });
  // body_of sees only a body held as a string, so the retry, discard and resolve routes keep the
  // default body use instead of the Stream setting of the wake-ups.
  r.route("POST", "/desktop/sync/queue/retry",
          [h](const HttpRequest& req, RequestCtx&, const PathParams&) { return settle_failed(h, req, true); });
  r.route("POST", "/desktop/sync/queue/discard",
          [h](const HttpRequest& req, RequestCtx&, const PathParams&) { return settle_failed(h, req, false); });
  r.route("GET", "/desktop/sync/conflicts",
          [h](const HttpRequest&, RequestCtx&, const PathParams&) { return conflicts(h); });
  // The {id} here only lets the pattern match: the handler ignores PathParams, and conflict_id
  // cuts the number out of the target itself.
  r.route("POST", "/desktop/sync/conflicts/{id}/resolve",
          [h](const HttpRequest& req, RequestCtx&, const PathParams&) { return resolve(h, req); });
  return r;
}

}  // namespace q7::sync::api
