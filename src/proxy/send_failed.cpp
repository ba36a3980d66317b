#include "proxy/send_failed.h"

#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "proxy/constants.h"
#include "proxy/offline_answer.h"
#include "proxy/ui_prefs.h"

namespace q7::proxy {

Task<HttpResponse> send_failed(std::shared_ptr<const Host> host, const RequestCtx& ctx, std::string_view method,
                               const Headers& headers, const Bound& bound, const kernel::ClientError& err,
                               const std::optional<std::string>& buffered) {
  const kernel::Target& target = *bound.parts;
  const std::string url = bound.server + target.text();
  const std::string path(target.path());
  // The node answered, with a head we do not read: it is there, and may have applied the request.
  if (err.kind == kernel::ClientErrorKind::BadAnswer) {
    log::warn(kProxyLog, "ответ узла не читается", {{"path", path}, {"error", without_url(err.message, url)}});
    co_return message_response(502, "ответ узла не читается");
  }
  log::debug(kProxyLog, "узел не ответил",
             {{"path", path},
              {"error", without_url(err.message, url)},
              {"connect", err.never_sent() ? "true" : "false"}});
  co_await host->net.report_failure();
  // Local data and cached answers belong to the signed-in user: a caller that is neither one of
  // their windows nor the shell gets none of them.
  if (!bound.window && !host->from_shell(headers)) co_return offline_refusal();
  if (method == "GET" && target.origin_form()) {
    for (const auto& h : host->offline_handlers()) {
      if (auto answer = co_await h->offline_read(ctx, "GET", target, Headers{})) co_return std::move(*answer);
    }
  }
  // A preference written without the node is kept for later and answered at once.
  if (method == "PUT" && kernel::node_paths::pref_path(path)) {
    if (buffered) co_await ui_prefs::remember_offline(host, path, *buffered);
    co_return co_await offline_answer_async(host, ctx, std::string(method), target);
  }
  // Replayable: the node never saw it, or the method is idempotent.
  if (buffered && (err.never_sent() || method == "PUT" || method == "PATCH" || method == "DELETE")) {
    for (const auto& h : host->offline_handlers()) {
      if (auto answer = co_await h->offline_write(ctx, method, target, headers, *buffered)) {
        co_return std::move(*answer);
      }
    }
  }
  co_return co_await offline_answer_async(host, ctx, std::string(method), target);
}

std::string without_url(std::string message, std::string_view url) {
  for (std::size_t at = message.find(url); !url.empty() && at != std::string::npos; at = message.find(url)) {
    message.erase(at, url.size());
  }
  return message;
}

}  // namespace q7::proxy
