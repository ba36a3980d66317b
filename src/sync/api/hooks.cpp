#include "sync/api/hooks.h"

#include "kernel/json.h"
#include "kernel/json_check.h"
#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "kernel/optional_view.h"
#include "kernel/router.h"
#include "kernel/runtime.h"
#include "sync/api/dispatch.h"
#include "sync/api/after_write.h"
#include "sync/api/edits.h"
#include "sync/engine/checks.h"
#include "sync/engine/engine.h"
#include "sync/items/amend.h"
#include "sync/items/create.h"
#include "sync/reply/replies.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace q7::sync::api {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Only "download" parameters (with or without a value, or any name that begins with it) may come with
// an attachment read that the local copy answers.
bool only_download_params(const kernel::Target& target) {
  for (const kernel::Target::Param& p : target.params()) {
    if ((!p.name.empty() || p.value) && !p.name.starts_with("download")) return false;
  }
  return true;
}

HttpResponse partial_answer(std::uint64_t received, std::uint64_t total, bool offline) {
  return kernel::json_response(503, json::dump(Json{
      {"code", "CONTENT_PARTIAL"},
      {"message", fmt::format("Связь с сервером прервалась: скачано {} из {} МБ. Файл докачается с этого места, "
                              "когда появится сеть",
                              received / 1'048'576, total / 1'048'576)},
      {"offline", offline},
      {"received", received},
      {"success", false},
      {"total", total}}));
}

// The engine gave up on the file: the window learns why instead of waiting on.
HttpResponse failed_answer(const std::string& reason, std::uint64_t received, std::uint64_t total) {
  return kernel::json_response(502, json::dump(Json{{"code", "CONTENT_FAILED"},
                                                   {"message", fmt::format("Файл не скачался: {}", reason)},
                                                   {"offline", false},
                                                   {"received", received},
                                                   {"success", false},
                                                   {"total", total}}));
}

// A window's online write applied locally as a recorded write that the queue sends later, instead of
// going to the node ("why" is logged); wakes the engine. A write that failed queued nothing: its error
// is the write's own, never "not cached, retry later".
kernel::Task<HttpResponse> queue_write(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                       std::string entity_type, std::string id, const std::string& method,
                                       const kernel::Target& target, const std::string& body,
                                       std::string_view why) {
  log::info(kApiLogTarget, "запись окна при сети — в очередь, а не на узел", {{"entity", id}, {"why", std::string(why)}});
  auto kick = h.kick;
  auto job = [h, ctx, type = std::move(entity_type), id = std::move(id), method, target, body]() {
    return api::replay(h, ctx, type, id, method, target, body);
  };
  auto answer = co_await kernel::blocking(std::move(job));
  kick->notify_one();
  if (!answer) co_return reply::err(answer.error());
  co_return std::move(*answer);
}

// What the clash test of a window's write reads of the detail it was shown and of the node's detail
// now (engine::window_clash), out of their texts: of a content write the draft and content members
// (their text when a string: another value only counts as there) and "updatedAt"; of any other write the
// members it writes. None when the text is no JSON object. The rest of a long detail is passed over,
// never built.
std::optional<Json> clash_view(std::string_view text, const Json& mine, bool content) {
  auto members = json::object_member_texts(text);
  if (!members || !*members) return std::nullopt;
  Json view = Json::object();
  for (const auto& m : **members) {
    const bool draft_text = m.name == "draftContent" || m.name == "content";
    const bool read = content ? draft_text || m.name == "hasDraft" || m.name == "updatedAt"
                              : mine.contains(m.name) && !engine::is_meta_key(m.name);
    if (!read) continue;
    if (content && draft_text && !m.value.starts_with('"')) {
      view[m.name] = nullptr;
      continue;
    }
    auto value = json::parse(m.value);
    if (!value) return std::nullopt;
    view[m.name] = std::move(*value);
  }
  return view;
}

// A received file stored as a new queued attachment; wakes the engine.
kernel::Task<HttpResponse> upload(api::SyncHandle h, kernel::Target target, api::TextFields fields,
                                  api::ReceivedFile file) {
  auto kick = h.kick;
  auto job = [disk = h.disk, target = std::move(target), fields = std::move(fields),
              file = std::move(file)]() mutable { return api::upload_blob(disk, target, fields, file); };
  auto answer = co_await kernel::blocking(std::move(job));
  kick->notify_one();
  // The file is already kept: what failed is its row, which takes no room of the file's size.
  if (!answer) co_return reply::err(h.disk.with_sizes(std::move(answer.error()), 0));
  co_return std::move(*answer);
}

}  // namespace

kernel::Task<std::optional<HttpResponse>> Hooks::offline_read(const kernel::RequestCtx& ctx, std::string_view method,
                                                              const kernel::Target& target, const kernel::Headers&) {
  if (!active()) co_return std::nullopt;
  auto job = [h = handle(), ctx, m = std::string(method), t = target]() {
    return h.disk.store()->reading([&](const store::ReadScope& scope) -> std::optional<HttpResponse> {
      // A path no row of the read table takes gets nothing from the dispatcher.
      if (auto answer = api::offline_read(h, scope, ctx, m, t)) return answer;
      return items::created_read(scope, m, t);
    });
  };
  try {
    co_return co_await kernel::blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

kernel::Task<std::optional<HttpResponse>> Hooks::offline_write(const kernel::RequestCtx& ctx, std::string_view method,
                                                               const kernel::Target& target,
                                                               const kernel::Headers& headers, std::string body) {
  if (!active()) co_return std::nullopt;
  auto kick = parts_.handle.kick;
  auto job = [h = handle(), ctx, m = std::string(method), t = target, hd = headers, b = std::move(body)]() mutable {
    return api::offline_write(h, ctx, m, t, hd, std::move(b));
  };
  auto answer = co_await kernel::blocking(std::move(job));
  // A write no row of the write table takes queues nothing: the proxy answers it as unreachable.
  if (!answer) co_return std::nullopt;
  if (answer->wake) kick->notify_one();
  co_return std::move(answer->response);
}

kernel::Task<kernel::AnswerOrBody> Hooks::offline_upload(const kernel::RequestCtx&, std::string_view method,
                                                         const kernel::Target& target, const kernel::Headers& headers,
                                                         kernel::BodyStreamPtr body) {
  if (!active()) co_return body;
  api::SyncHandle h = handle();
  const auto row = kernel::node_paths::window_upload_row(method, target);
  if (!row || row->replaced_id || !window_upload::is_form_data(headers)) co_return body;
  if (auto length = window_upload::declared_length(headers)) {
    auto free_job = [blobs = h.disk.blobs()]() { return blobs.free_space(); };
    const std::uint64_t free = co_await kernel::blocking(std::move(free_job));
    // Refused as the blob store refuses a file: the margin stays free, but what is needed is the file.
    if (free < saturating_add(*length, kUploadSpaceMargin)) co_return reply::err(Error(error::DiskFull{*length, free}));
  }
  auto got = co_await window_upload::receive(*body, headers, h.disk.blobs());
  if (!got) co_return std::move(got.error());
  api::TextFields fields;
  for (auto& [name, value] : got->fields) fields[name] = value;
  api::ReceivedFile file{got->blob, got->file_name, got->content_type};
  // A write that failed queued nothing: its error is the write's own, never "not cached, retry later".
  co_return co_await upload(std::move(h), target, std::move(fields), std::move(file));
}

bool Hooks::may_answer_online_read(std::string_view method, const kernel::Target& target) const {
  return method == "GET" && kernel::node_paths::attachment_download(target);
}

kernel::Task<std::optional<HttpResponse>> Hooks::online_read(const kernel::RequestCtx&, std::string_view method,
                                                             const kernel::Target& target,
                                                             const kernel::Headers& headers) {
  if (!active()) co_return std::nullopt;
  if (method != "GET" || headers.contains("range")) co_return std::nullopt;
  auto download = kernel::node_paths::attachment_download(target);
  if (!download || !only_download_params(target)) co_return std::nullopt;
  const std::string id = std::move(*download);
  const api::SyncHandle h = handle();
  const auto failures = parts_.download_failures;
  const ContentWait wait = parts_.content_wait;
  disk::Disk disk = h.disk;
  auto store = disk.store();

  auto read_job = [store, id]() { return store->entities().entity("ATTACHMENT", id); };
  auto read = co_await kernel::blocking(std::move(read_job));
  // Unreadable or absent, the download is the node's to answer: nothing is reported missing here.
  if (!read || !*read) co_return std::nullopt;
  const store::Entity entity = std::move(**read);
  if (entity.deleted || entity.local_dirty || !entity.data.is_object()) co_return std::nullopt;
  const Json* size_field = json::find(entity.data, "fileSize");
  const auto size = size_field ? json::as_i64(*size_field) : std::nullopt;
  if (!size || *size <= kBigAttachmentBytes) co_return std::nullopt;
  const auto total = static_cast<std::uint64_t>(*size);
  auto free_job = [blobs = disk.blobs()]() { return blobs.free_space(); };
  if (co_await kernel::blocking(std::move(free_job)) < saturating_add(total, kBigAttachmentMargin))
    co_return std::nullopt;
  const std::optional<std::string> version =
      entity.version ? std::optional(std::to_string(*entity.version)) : std::nullopt;

  // The local copy's answer: none when there is no copy, a failed answer when it cannot be served.
  struct Local {
    bool present = false;
    std::optional<HttpResponse> answer;
  };
  auto local_copy = [disk, id, version, entity]() mutable -> Local {
    auto row = disk.store()->caches().content(id);
    // A copy that cannot be read is fetched from the node like one never kept.
    if (!row || !*row) return {};
    if (!(*row)->local && (*row)->version_key != version) return {};
    auto path = disk.content_path(id);
    if (!path || !*path) return {};
    auto answer = reply::file_response(**path, &entity.data);
    return Local{true, answer ? std::optional(std::move(*answer)) : std::nullopt};
  };
  {
    auto job = local_copy;
    auto local = co_await kernel::blocking(std::move(job));
    if (local.present) co_return std::move(local.answer);
  }

  // Only what goes wrong from this wait on is this window's answer.
  const std::string version_text = version.value_or(std::string(engine::kLatestVersion));
  failures->forget(id);
  auto want_job = [store, id]() { return store->caches().want_content(id); };
  if (!co_await kernel::blocking(std::move(want_job))) co_return std::nullopt;
  h.kick->notify_one();

  const std::string key = engine::partial_key(id, version_text);
  auto partial_job = [blobs = disk.blobs(), key]() { return blobs.partial_len(key); };
  std::uint64_t partial = co_await kernel::blocking(partial_job);
  const auto wait_start = std::chrono::steady_clock::now();
  auto clock_start = wait_start;
  auto status = h.status;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto job = local_copy;
    auto local = co_await kernel::blocking(std::move(job));
    if (local.present) co_return std::move(local.answer);
    if (auto reason = failures->reason(id, version_text)) co_return failed_answer(*reason, partial, total);
    if (std::chrono::steady_clock::now() - wait_start > wait.max) {
      co_return partial_answer(partial, total, false);
    }
    timer.expires_after(wait.poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (const auto now_len = co_await kernel::blocking(partial_job); now_len != partial) {
      partial = now_len;
      clock_start = std::chrono::steady_clock::now();
    }
    const bool online = status.get().online;
    if (!online) co_return partial_answer(partial, total, true);
    if (std::chrono::steady_clock::now() - clock_start > wait.stall) {
      co_return partial_answer(partial, total, false);
    }
  }
}

kernel::Task<std::optional<HttpResponse>> Hooks::guard_online_write(const kernel::RequestCtx& ctx,
                                                                    std::string_view method_view,
                                                                    const kernel::Target& target,
                                                                    std::string_view body_view) {
  if (!active()) co_return std::nullopt;
  const std::shared_ptr<node::HttpRemote> remote = parts_.remote;
  if (!remote) co_return std::nullopt;
  const api::SyncHandle h = handle();
  const std::string method(method_view);
  const std::string body(body_view);
  auto written = after_write::op_target_from_path(method, target);
  if (!written) co_return std::nullopt;
  const std::string& type = written->entity_type;
  if (type != "PAGE" && type != "FORM" && type != "PROJECTTASK") co_return std::nullopt;
  auto store = h.disk.store();
  if (store->read_only()) co_return std::nullopt;

  // The window's own write is small; what it was shown and the node's detail may be long documents,
  // of which only the members the clash test reads are built.
  const std::optional<Json> mine = after_write::body_object(body);
  const bool content = written->draft;
  struct Seen {
    bool queued = false;
    bool own = false;
    std::optional<Json> seen;
  };
  auto seen_job = [store, window = ctx.window, type, id = written->id, mine, content]() {
    Seen out;
    if (auto q = store->queue().queued(id); q && *q) {
      out.queued = true;
      return out;
    }
    if (auto own = store->caches().served_own(window, type, id); own && *own) {
      out.own = true;
      return out;
    }
    if (!mine) return out;
    if (auto text = store->caches().served_answer(window, type, id); text && *text) {
      out.seen = clash_view(**text, *mine, content);
    }
    return out;
  };
  const Seen seen = co_await kernel::blocking(std::move(seen_job));
  if (seen.queued) {
    co_return co_await queue_write(h, ctx, type, written->id, method, target, body,
                                   "за неотправленной правкой");
  }
  if (seen.own || !seen.seen || !mine) co_return std::nullopt;
  auto path = after_write::detail_path(type, written->id);
  if (!path) co_return std::nullopt;
  auto req = co_await remote->request("GET", *path);
  if (!req) co_return std::nullopt;
  auto answer = co_await remote->send(std::move(*req));
  if (!answer || !node::is_2xx(answer->status)) co_return std::nullopt;
  auto view_job = [text = std::make_shared<const std::string>(std::move(answer->body)), mine, content]() {
    return clash_view(*text, *mine, content);
  };
  const std::optional<Json> node = co_await kernel::blocking(std::move(view_job));
  if (!node) co_return std::nullopt;
  if (!engine::window_clash(*mine, &*seen.seen, *node, content, false)) co_return std::nullopt;
  co_return co_await queue_write(h, ctx, type, written->id, method, target, body,
                                 "узел ушёл вперёд от вида окна");
}

void Hooks::after_online_write(const kernel::RequestCtx& ctx, std::string_view method, const kernel::Target& target,
                               std::string_view body, std::optional<std::string_view> answer) {
  if (!active()) return;
  const auto& store = parts_.handle.disk.store();
  auto after = after_write::after_online_write(*store, ctx, method, target, body, answer.value_or(""));
  if (!after || !parts_.remote || !parts_.follow_up) return;
  parts_.follow_up(after_write::reread(store, parts_.remote, std::move(*after)));
}

kernel::Task<kernel::AnswerOrBody> Hooks::online_write(const kernel::RequestCtx&, std::string_view method,
                                                       const kernel::Target& target, const kernel::Headers& headers,
                                                       kernel::BodyStreamPtr body) {
  if (!active()) co_return body;
  co_return co_await window_upload::accept(std::move(body), parts_.remote, handle(), parts_.upload_limits,
                                           std::string(method), target, headers);
}

std::optional<std::string> Hooks::amend_read(const kernel::RequestCtx& ctx, std::string_view method,
                                             const kernel::Target& target, std::optional<std::string_view> answer) {
  // The sync API amends only a node's answer to the reads local changes touch: any other passes
  // unchanged without the account's handle being taken; none is built when there is no answer.
  if (method != "GET" || !answer || !kernel::node_paths::amended_from_local(target)) return std::nullopt;
  if (!active()) return std::nullopt;
  disk::Disk disk = parts_.handle.disk;
  return items::amend_read(disk, kernel::optional_view(ctx.window), target, *answer);
}

}  // namespace q7::sync::api
