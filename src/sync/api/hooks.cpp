#include "sync/api/hooks.h"

#include "kernel/optional_view.h"
#include "kernel/runtime.h"
#include "sync/reply/replies.h"
#include "sync/api/dispatch.h"
#include "sync/api/edits.h"
#include "sync/items/amend.h"
#include "sync/items/create.h"

namespace q7::sync::api::hooks {
using kernel::HttpResponse;

kernel::Task<std::optional<HttpResponse>> offline_read(api::SyncHandle h, kernel::RequestCtx ctx,
                                                       std::string method, std::string uri) {
  auto job = [h = std::move(h), ctx = std::move(ctx), m = std::move(method), u = std::move(uri)]() {
    return h.disk.store()->reading([&](const store::ReadScope& scope) -> std::optional<HttpResponse> {
      // A path no row of the read table takes gets nothing from the dispatcher.
      if (auto answer = api::offline_read(h, scope, ctx, m, u)) return answer;
      return items::created_read(scope, m, u);
    });
  };
  try {
    co_return co_await kernel::blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

kernel::Task<std::optional<HttpResponse>> offline_write(api::SyncHandle h, kernel::RequestCtx ctx,
                                                        std::string method, std::string uri,
                                                        kernel::Headers headers, std::string body) {
  auto kick = h.kick;
  auto job = [h = std::move(h), ctx = std::move(ctx), m = std::move(method), u = std::move(uri),
              hd = std::move(headers), b = std::move(body)]() mutable {
    return api::offline_write(h, ctx, m, u, hd, std::move(b));
  };
  auto answer = co_await kernel::blocking(std::move(job));
  // A write no row of the write table takes queues nothing: the proxy answers it as unreachable.
  if (!answer) co_return std::nullopt;
  if (answer->wake) kick->notify_one();
  co_return std::move(answer->response);
}

kernel::Task<HttpResponse> upload(api::SyncHandle h, std::string uri, api::TextFields fields,
                                  api::ReceivedFile file) {
  auto kick = h.kick;
  auto job = [disk = h.disk, u = std::move(uri), fields = std::move(fields), file = std::move(file)]() mutable {
    return api::upload_blob(disk, u, fields, file);
  };
  auto answer = co_await kernel::blocking(std::move(job));
  kick->notify_one();
  if (!answer) co_return reply::err(answer.error());
  co_return std::move(*answer);
}

kernel::Task<HttpResponse> queue_write(api::SyncHandle h, kernel::RequestCtx ctx, std::string entity_type,
                                       std::string id, std::string method, std::string uri, std::string body) {
  auto kick = h.kick;
  auto job = [h = std::move(h), ctx = std::move(ctx), type = std::move(entity_type), id = std::move(id),
              method = std::move(method), uri = std::move(uri), body = std::move(body)]() {
    return api::replay(h, ctx, type, id, method, uri, body);
  };
  auto answer = co_await kernel::blocking(std::move(job));
  kick->notify_one();
  if (!answer) co_return reply::err(answer.error());
  co_return std::move(*answer);
}

std::optional<std::string> amend_read(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                      std::string_view uri, std::string_view body) {
  disk::Disk disk = h.disk;
  return items::amend_read(disk, kernel::optional_view(ctx.window), uri, body);
}

}  // namespace q7::sync::api::hooks
