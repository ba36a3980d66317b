// The sync service's offline-handler hooks: each binds the account's state (its Disk, the engine's
// kick and status, the node client, the download failures, the service's options) and calls the sync
// API's entry of the same name (sync/api/hooks.h), which answers, guards or follows up the request.
#include "kernel/node_paths.h"
#include "sync/api/hooks.h"
#include "sync/service/service.h"

namespace q7::sync::service {
using kernel::HttpResponse;

kernel::Task<std::optional<HttpResponse>> SyncService::offline_read(const kernel::RequestCtx& ctx,
                                                                    std::string_view method,
                                                                    const kernel::Target& target,
                                                                    const kernel::Headers&) {
  co_return co_await api::hooks::offline_read(handle(), ctx, std::string(method), target);
}

kernel::Task<std::optional<HttpResponse>> SyncService::offline_write(const kernel::RequestCtx& ctx,
                                                                     std::string_view method,
                                                                     const kernel::Target& target,
                                                                     const kernel::Headers& headers, std::string body) {
  co_return co_await api::hooks::offline_write(handle(), ctx, std::string(method), target, headers, std::move(body));
}

kernel::Task<kernel::AnswerOrBody> SyncService::offline_upload(const kernel::RequestCtx&, std::string_view method,
                                                               const kernel::Target& target,
                                                               const kernel::Headers& headers,
                                                               kernel::BodyStreamPtr body) {
  co_return co_await api::hooks::offline_upload(handle(), std::string(method), target, headers, std::move(body));
}

bool SyncService::may_answer_online_read(std::string_view method, const kernel::Target& target) const {
  // Only an attachment download can be answered here: every other forwarded read is told so before
  // any frame is made.
  return method == "GET" && kernel::node_paths::attachment_download(target);
}

kernel::Task<std::optional<HttpResponse>> SyncService::online_read(const kernel::RequestCtx&, std::string_view method,
                                                                   const kernel::Target& target,
                                                                   const kernel::Headers& headers) {
  // A caller that did not ask first still gets the same refusal, before the hook's frame (with its
  // copies of the target and of every request header) is made.
  if (!may_answer_online_read(method, target)) co_return std::nullopt;
  co_return co_await api::hooks::large_attachment_read(handle(), s_->download_failures, s_->options.content_wait,
                                                       std::string(method), target, headers);
}

std::optional<std::string> SyncService::amend_read(const kernel::RequestCtx& ctx, std::string_view method,
                                                   const kernel::Target& target,
                                                   std::optional<std::string_view> answer) {
  // The sync API amends only a node's answer to the reads local changes touch: any other passes
  // unchanged without the account's handle being taken.
  if (method != "GET" || !answer || !kernel::node_paths::amended_from_local(target)) return std::nullopt;
  return api::hooks::amend_read(handle(), ctx, method, target, answer);
}

kernel::Task<std::optional<HttpResponse>> SyncService::guard_online_write(const kernel::RequestCtx& ctx,
                                                                          std::string_view method,
                                                                          const kernel::Target& target,
                                                                          std::string_view body) {
  co_return co_await api::hooks::guard_online_write(handle(), s_->remote, ctx, std::string(method), target,
                                                    std::string(body));
}

void SyncService::after_online_write(const kernel::RequestCtx& ctx, std::string_view method,
                                     const kernel::Target& target, std::string_view body,
                                     std::optional<std::string_view> answer) {
  auto reread = api::hooks::after_online_write(handle(), s_->remote, ctx, method, target, body, answer);
  if (reread) spawn_task(std::move(*reread), "detail re-read", true);
}

kernel::Task<kernel::AnswerOrBody> SyncService::online_write(const kernel::RequestCtx&, std::string_view method,
                                                             const kernel::Target& target,
                                                             const kernel::Headers& headers,
                                                             kernel::BodyStreamPtr body) {
  co_return co_await api::hooks::online_write(handle(), s_->remote, s_->options.upload_limits, std::string(method),
                                              target, headers, std::move(body));
}

}  // namespace q7::sync::service
