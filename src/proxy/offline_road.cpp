#include "proxy/offline_road.h"

#include "kernel/node_paths.h"
#include "proxy/body_limits.h"
#include "proxy/constants.h"
#include "proxy/forward_bodies.h"
#include "proxy/forward_steps.h"
#include "proxy/offline_answer.h"
#include "proxy/request_target.h"
#include "proxy/ui_prefs.h"
#include "sync/error/error.h"
#include "sync/reply/replies.h"

#include <fmt/format.h>

namespace q7::proxy {

kernel::Task<kernel::HttpResponse> forward_offline(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                                   kernel::RequestCtx ctx) {
  const kernel::Target& target = request.target_parts();
  const std::string path(target.path());
  const std::string method = request.method;

  if (!co_await trusted(host, request.headers)) co_return message_response(401, "Нет сессии окна");

  // A preference written without the node is kept for later; the answer is the usual one either way.
  if (method == "PUT" && kernel::node_paths::pref_path(path)) {
    CallerBody body = co_await read_caller_body(body_stream(request.body), request.headers, kPrefBodyLimit);
    if (body.kind == CallerBody::Kind::Broken) co_return broken_body_answer();
    if (body.kind == CallerBody::Kind::Whole) co_await ui_prefs::remember_offline(host, path, std::move(body.bytes));
    co_return co_await offline_answer_async(host, ctx, method, target);
  }

  if (!is_write(method)) {
    for (const auto& h : host->offline_handlers()) {
      if (auto answer = co_await h->offline_read(ctx, method, target, request.headers)) co_return std::move(*answer);
    }
    co_return co_await offline_answer_async(host, ctx, method, target);
  }

  // Nobody could take the write: its body stays unread.
  if (host->offline_handlers().empty()) co_return co_await offline_answer_async(host, ctx, method, target);

  // A file upload is taken as a stream; a handler that declines gives it back unread.
  kernel::BodyStreamPtr body = body_stream(request.body);
  for (const auto& h : host->offline_handlers()) {
    auto taken = co_await h->offline_upload(ctx, method, target, request.headers, body);
    if (auto* answer = std::get_if<kernel::HttpResponse>(&taken)) co_return std::move(*answer);
    body = std::get<kernel::BodyStreamPtr>(std::move(taken));
  }

  // A body that declares more than the limit would only be read to be refused.
  const auto declared = declared_request_length(request.headers.get("content-length"));
  if (declared && *declared > host->offline_body_limit) {
    co_return co_await offline_answer_async(host, ctx, method, target);
  }
  CallerBody read = co_await read_caller_body(std::move(body), request.headers, host->offline_body_limit);
  if (read.kind == CallerBody::Kind::Broken) co_return broken_body_answer();
  if (read.kind == CallerBody::Kind::Over) co_return co_await offline_answer_async(host, ctx, method, target);
  const std::string& whole = read.bytes;
  // A body nested deeper than the program reads is the caller's error, whichever handler would take it.
  if (nests_too_deep(whole)) {
    co_return sync::reply::err(sync::Error(
        sync::error::BadRequest{fmt::format("тело вложено глубже {} уровней", kernel::json::kMaxDepth)}));
  }

  for (const auto& h : host->offline_handlers()) {
    if (auto answer = co_await h->offline_write(ctx, method, target, request.headers, whole)) {
      co_return std::move(*answer);
    }
  }
  co_return co_await offline_answer_async(host, ctx, method, target);
}

}  // namespace q7::proxy
