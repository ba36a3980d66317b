/*
 * Adapts the engine's sync interface to the free functions of the dispatch, items and api
 * namespaces. The class keeps no state: what a call needs comes in through the handle, the read
 * scope and the request context. Nearly every method forwards on the caller's thread and returns
 * the callee's result as it is. The exception is the offline write, which copies its arguments,
 * runs on the blocking pool and then notifies the engine if the dispatcher asked for it.
 */
#include "sync/dispatch/offline_api.h"

#include "kernel/optional_view.h"
#include "kernel/runtime.h"
#include "sync/api/dates.h"
#include "sync/dispatch/dispatch.h"
#include "sync/dispatch/edits.h"
#include "sync/api/replies.h"
#include "sync/items/amend.h"
#include "sync/items/create.h"
#include "sync/items/parent_types.h"

namespace q7::sync::dispatch {
using namespace api;
using kernel::HttpResponse;

std::optional<HttpResponse> OfflineApi::offline_read(const engine::SyncHandle& h, const store::ReadScope& scope,
                                                     const kernel::RequestCtx& ctx, std::string_view method,
                                                     std::string_view uri, const kernel::Headers&) {
  // A path no row of the read table takes gets nothing here: the proxy answers it as unreachable.
  return dispatch::offline_read(h, scope, ctx, method, uri);
}

// Answers from the read scope alone; the handle, context and headers are accepted only to fit the
// interface.
std::optional<HttpResponse> OfflineApi::created_read(const engine::SyncHandle&, const store::ReadScope& scope,
                                                     const kernel::RequestCtx&, std::string_view method,
                                                     std::string_view uri, const kernel::Headers&) {
  return items::created_read(scope, method, uri);
}

kernel::Task<std::optional<HttpResponse>> OfflineApi::offline_write(const engine::SyncHandle& h,
                                                                    const kernel::RequestCtx& ctx,
                                                                    std::string_view method, std::string_view uri,
                                                                    const kernel::Headers& headers, std::string body) {
  // Copied out before the wait, so the wake below does not depend on `h` still being alive when
  // the coroutine resumes.
  auto kick = h.kick;
  // The job runs on another thread, so it owns copies of everything, the viewed method and URI
  // included. It is mutable to move the body out, which makes it good for one run.
  auto job = [h, ctx, m = std::string(method), u = std::string(uri), hd = headers, b = body]() mutable {
    return dispatch::offline_write(h, ctx, m, u, hd, std::move(b));
  };
  auto answer = co_await kernel::blocking(std::move(job));
  // A write no row of the write table takes queues nothing: the proxy answers it as unreachable.
  if (!answer) co_return std::nullopt;
  // The notification follows the finished dispatcher call, and an answered write that does not set
  // `wake` leaves the engine alone.
  if (answer->wake) kick->notify_one();
  co_return std::move(answer->response);
}

// Runs directly on the caller's thread, without the blocking pool or the wake that `offline_write`
// adds.
engine::SyncApi::Result<HttpResponse> OfflineApi::upload_blob(const engine::SyncHandle& h, std::string_view uri,
                                                              const engine::TextFields& fields,
                                                              const engine::ReceivedFile& file) {
  // The handle is const, so the dispatcher is given a local copy of the facade that it may change.
  disk::Disk disk = h.disk;
  return dispatch::upload_blob(disk, uri, fields, file);
}

engine::SyncApi::Result<HttpResponse> OfflineApi::replay(const engine::SyncHandle& h, const kernel::RequestCtx& ctx,
                                                         std::string_view entity_type, std::string_view id,
                                                         std::string_view method, std::string_view uri,
                                                         std::string_view body) {
  return dispatch::replay(h, ctx, entity_type, id, method, uri, body);
}

std::optional<std::string> OfflineApi::amend_read(const engine::SyncHandle& h, const kernel::RequestCtx& ctx,
                                                  std::string_view uri, std::string_view body) {
  disk::Disk disk = h.disk;
  // The view points into `ctx.window`, so it is good only while the request context lives.
  const std::optional<std::string_view> window =
      kernel::optional_view(ctx.window);
  return items::amend_read(disk, window, uri, body);
}

std::string OfflineApi::resolve_parent_type(const engine::SyncHandle& h, std::string_view parent_id) {
  return items::resolve_parent_type(*h.disk.store(), parent_id, nullptr);
}

HttpResponse OfflineApi::err(const Error& e) {
  return api::err(e);
}

// Unlike `err`, this passes the Disk facade along, so the reply can draw on the account's local
// data.
HttpResponse OfflineApi::offline_err(const engine::SyncHandle& h, const Error& e) {
  return api::offline_err(h.disk, e);
}

// Lends a pointer to the entity's data for the length of the call; ownership stays with the
// caller.
engine::SyncApi::Result<HttpResponse> OfflineApi::file_response(const std::filesystem::path& path,
                                                                const store::Entity& entity) {
  return api::file_response(path, &entity.data);
}

HttpResponse OfflineApi::local_json(const kernel::json::Json& value) {
  return api::local_json(value);
}

// Only the entity's data goes in, so fields kept beside it, such as its version, are not added to
// the result.
kernel::json::Json OfflineApi::dates_iso(const store::Entity& entity) {
  return api::dates_iso(entity.data);
}

}  // namespace q7::sync::dispatch
