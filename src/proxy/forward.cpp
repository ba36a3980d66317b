#include "proxy/forward.h"

#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "kernel/router.h"
#include "kernel/runtime.h"
#include "proxy/body_limits.h"
#include "proxy/constants.h"
#include "proxy/forward_bodies.h"
#include "proxy/forward_get.h"
#include "proxy/forward_headers.h"
#include "proxy/forward_steps.h"
#include "proxy/offline_answer.h"
#include "proxy/offline_road.h"
#include "proxy/request_target.h"
#include "proxy/send_failed.h"
#include "proxy/serverless_road.h"
#include "proxy/ui_prefs.h"
#include "proxy/whole_read.h"
#include "proxy/writes.h"
#include "session/session_manager.h"


namespace q7::proxy {
namespace {

using kernel::BodyStreamPtr;

Task<void> after_write(std::shared_ptr<const Host> host, const RequestCtx& ctx, std::string method,
                       std::shared_ptr<const kernel::Target> target, std::string body,
                       std::optional<std::string> answer) {
  auto job = [host, ctx, method = std::move(method), target = std::move(target), body = std::move(body),
              answer = std::move(answer)] {
    std::optional<std::string_view> a;
    if (answer) a = *answer;
    for (const auto& h : host->offline_handlers()) h->after_online_write(ctx, method, *target, body, a);
  };
  co_await kernel::blocking(std::move(job));
}

// Whether an offline handler may answer this GET online (asked without a coroutine).
bool handler_may_answer(const Host& host, const kernel::Target& target) {
  for (const auto& h : host.offline_handlers()) {
    if (h->may_answer_online_read("GET", target)) return true;
  }
  return false;
}

// Every other call, step by step.
Task<HttpResponse> forward_any(std::shared_ptr<const Host> host, kernel::HttpRequest request, RequestCtx ctx) {
  // Held here: the request itself is handed on below, its target with it.
  Bound bound;
  bound.parts = request_parts(request);
  const kernel::Target& target = *bound.parts;
  const std::string path(target.path());
  const std::string method = request.method;

  // A path that will go to the node, now or later, must be read there as sent. The document router
  // sends ids of its own paths to the node; a serverless account's requests reach no node.
  const bool unsafe = unsafe_path(target);

  // 1. The shell's document paths go to the document router.
  if (shell_docs_call(*host, request.headers, method, target)) {
    if (unsafe) co_return message_response(400, "недопустимый путь запроса");
    auto docs = co_await host->docs(request, ctx);
    if (docs) co_return std::move(*docs);
    co_return kernel::text_response(503, "docs");
  }

  // 2. No server signed in. The server and its user are taken once, together.
  {
    std::optional<session::db::Account> account = host->sessions->active();
    if (!account) co_return message_response(401, "Нет входа");
    bound.server = std::move(account->server_url);
    bound.user_id = std::move(account->user_id);
  }
  const std::string& server = bound.server;

  // 3. Serverless mode answers everything itself.
  if (server == kServerless) co_return co_await serverless::route(host, std::move(request), std::move(ctx));
  if (unsafe) co_return message_response(400, "недопустимый путь запроса");

  // 4. Right after start the active account's offline handler may not be registered yet.
  if (in_startup_period(*host)) co_await wait_for_handlers(host);

  // 5, 6. The node away, or failing while this request writes and a handler can queue it.
  if (takes_offline_road(*host, method)) co_return co_await forward_offline(host, std::move(request), std::move(ctx));

  // 7. Window session: a session seen before is known without the database.
  std::optional<bool> known_window;
  if (host->window_session_known) known_window = host->window_session_known(request.headers);
  if (known_window) {
    bound.window = *known_window;
  } else {
    auto session_check = [host, headers = request.headers] {
      return host->window_session(headers).has_value();
    };
    bound.window = co_await kernel::blocking(std::move(session_check));
  }
  const bool window = bound.window;

  // 8. Online read.
  if (window && method == "GET") {
    for (const auto& h : host->offline_handlers()) {
      if (!h->may_answer_online_read(method, target)) continue;
      if (auto answer = co_await h->online_read(ctx, method, target, request.headers)) co_return std::move(*answer);
    }
  }
  // 9. Online write: a handler may take the body; one that declines gives it back unread.
  if (window && method == "POST") {
    BodyStreamPtr body = body_stream(request.body);
    for (const auto& h : host->offline_handlers()) {
      auto taken = co_await h->online_write(ctx, method, target, request.headers, body);
      if (auto* answer = std::get_if<HttpResponse>(&taken)) co_return std::move(*answer);
      body = std::get<BodyStreamPtr>(std::move(taken));
    }
    request.body = std::move(body);
  }

  const std::optional<std::uint64_t> declared = declared_request_length(request.headers.get("content-length"));
  const bool buffer_it = is_write(method) && declared && *declared <= kBodyLimit &&
                         !host->offline_handlers().empty();
  const bool put_or_patch = method == "PUT" || method == "PATCH";

  // 10. Upstream headers.
  // A window's read of a cached path (looked up once: most forwarded calls match no pattern).
  const bool cached_read = method == "GET" && window && kernel::node_paths::proxy_readable(target);
  // Answers read whole (cached, amended, handed to the handlers) must arrive as plain bytes.
  const bool may_read_whole =
      (method == "GET" && window && (cached_read || kernel::node_paths::detail_read(target))) ||
      (buffer_it && put_or_patch) ||
      (method == "POST" && kernel::node_paths::upload_path(target) && declared && *declared > kUploadRefusalThreshold);
  Headers up = upstream_headers(request.headers, may_read_whole);

  // 11. The user's token, only for a window and only when it belongs to this request's server.
  std::optional<std::string> sent_token;
  if (window) {
    auto bearer = co_await host->sessions->bearer_token();
    sent_token = add_token(up, bearer, server);
  }

  // 12. A buffered body is read whole before anything is sent.
  std::optional<std::string> buffered;
  if (buffer_it) {
    buffered = co_await read_exact(body_stream(request.body), *declared);
    // The length is within the bound (and the server never reads past it): a body that did not come
    // whole broke off on the page's side.
    if (!buffered) co_return broken_body_answer();
  }

  // 13. Buffered writes of a window to one place take turns until the answer is built.
  std::optional<WriteTurn> turn;
  if (buffered && window) turn.emplace(co_await write_turn(turn_key(target)));

  // 14. Guard.
  if (buffered && window) {
    for (const auto& h : host->offline_handlers()) {
      if (auto refusal = co_await h->guard_online_write(ctx, method, target, *buffered)) co_return std::move(*refusal);
    }
  }

  // 15. Send.
  auto page_body_broken = std::make_shared<bool>(false);
  kernel::ClientRequest out;
  out.method = method;
  out.url = server + target.text();
  out.headers = std::move(up);
  if (buffered) {
    out.body = *buffered;
    out.total_timeout = host->write_timeout;
  } else if (!is_write(method) && declared.value_or(0) == 0 && !request.headers.contains("transfer-encoding")) {
    out.body = std::string();
  } else {
    out.body = std::make_shared<WatchedStream>(body_stream(request.body), page_body_broken);
  }
  const std::string url = out.url;
  std::shared_ptr<kernel::HttpClient> client = is_write(method) ? host->writes.client() : host->reads.client();
  auto sent = co_await client->open(std::move(out));

  // Send-failure steps.
  if (!sent && *page_body_broken) {
    // The page's own body broke off: the node is not to blame and nothing is queued from half a body.
    log::debug(kProxyLog, "тело запроса страницы оборвалось", {{"path", path}});
    co_return broken_body_answer();
  }
  if (!sent) co_return co_await send_failed(host, ctx, method, request.headers, bound, sent.error(), buffered);

  // Node-answer steps.
  kernel::StreamedResponse node = std::move(*sent);
  const std::uint16_t status = node.status;
  const bool ok = status >= 200 && status <= 299;

  // Preferences: the node took this one; whatever it answered, pending ones may go now.
  note_node_answer(*host, status);
  if (method == "PUT" && ok && kernel::node_paths::pref_path(path)) co_await ui_prefs::forget(host, path);
  if (stamps_due(*host, path, status)) co_await stamp_online_work(host, path, status);

  // A gateway that failed an idempotent buffered write: queue it instead, in the signed-in user's
  // account, so only for one of their windows or the shell; anyone else gets the node's own answer.
  if (buffered && (put_or_patch || method == "DELETE") && (status == 502 || status == 504) &&
      (window || host->from_shell(request.headers))) {
    for (const auto& h : host->offline_handlers()) {
      if (auto answer = co_await h->offline_write(ctx, method, target, request.headers, *buffered)) {
        log::info(kProxyLog, "шлюз узла не ответил на запись — в очередь",
                  {{"path", path}, {"status", std::to_string(status)}});
        co_return std::move(*answer);
      }
    }
  }

  HttpResponse answer = answer_head(node);
  const std::optional<std::uint64_t> answer_length = declared_answer_length(node.headers.get("content-length"));
  const bool json_readable = readable_json(node.headers, answer_length);

  // Cached read and detail read.
  if (method == "GET" && ok && window && json_readable && (cached_read || kernel::node_paths::detail_read(target))) {
    co_return co_await whole_read(host, ctx, bound, std::move(sent_token), cached_read, std::move(node));
  }

  // Accepted write: the handlers learn what the node made of it.
  if (ok && buffered && put_or_patch) {
    if (json_readable) {
      ReadOutcome read = co_await read_up_to(node.body, kBodyLimit);
      if (read.kind == ReadOutcome::Kind::Whole) {
        co_await after_write(host, ctx, method, bound.parts, *buffered, read.bytes);
        answer.headers.remove("content-length");
        answer.body = std::move(read.bytes);
        co_return answer;
      }
      if (read.kind == ReadOutcome::Kind::Broken) {
        log::debug(kProxyLog, "ответ узла на запись оборвался", {{"path", path}, {"error", without_url(read.error, url)}});
        co_await after_write(host, ctx, method, bound.parts, *buffered, std::nullopt);
        co_return message_response(502, "ответ узла оборвался");
      }
      co_await after_write(host, ctx, method, bound.parts, *buffered, std::nullopt);
      answer.body = std::move(read.stream);
      co_return answer;
    }
    co_await after_write(host, ctx, method, bound.parts, *buffered, std::nullopt);
    answer.body = std::move(node.body);
    co_return answer;
  }

  // Refused upload: the interface learns the limit.
  if (method == "POST" && (status == 400 || status == 413) && kernel::node_paths::upload_path(target) && declared &&
      *declared > kUploadRefusalThreshold && (!answer_length || *answer_length <= kRefusalBodyLimit)) {
    ReadOutcome read = co_await read_up_to(node.body, kRefusalBodyLimit);
    if (read.kind == ReadOutcome::Kind::Over) {
      answer.body = std::move(read.stream);
      co_return answer;
    }
    std::string body = read.kind == ReadOutcome::Kind::Whole ? std::move(read.bytes) : std::string();
    if (auto with_limit = with_max_bytes(status, body, kUploadRefusalThreshold)) body = std::move(*with_limit);
    answer.headers.remove("content-length");
    answer.body = std::move(body);
    co_return answer;
  }

  co_return co_await passed_on(method, std::move(node));
}

}  // namespace

Task<HttpResponse> forward(std::shared_ptr<const Host> host, kernel::HttpRequest request, RequestCtx ctx) {
  // The common call is told from memory alone, before any coroutine: a GET without a body that the
  // general road's steps would send to the node (a safe path, not the shell's document call, past the
  // start-up period, the node not away, an account signed in to a node), from a caller whose window
  // session memory knows. Anything else takes every step in order.
  if (request.method == "GET") {
    std::shared_ptr<const kernel::Target> parts = request_parts(request);
    const kernel::Headers& headers = request.headers;
    if (!unsafe_path(*parts) && !shell_docs_call(*host, headers, "GET", *parts) &&
        declared_request_length(headers.get("content-length")).value_or(0) == 0 &&
        !headers.contains("transfer-encoding") && host->window_session_known && !in_startup_period(*host) &&
        !takes_offline_road(*host, "GET")) {
      std::optional<session::db::Account> account = host->sessions->active();
      if (account && account->server_url != kServerless) {
        std::optional<bool> window = host->window_session_known(headers);
        // A window's read an offline handler may answer (an attachment download) takes every step.
        if (window && !(*window && handler_may_answer(*host, *parts))) {
          Bound bound{std::move(parts), std::move(account->server_url), std::move(account->user_id), *window};
          // A GET without a body: only its headers go on.
          return forward_get(std::move(host), std::move(request.headers), std::move(ctx), std::move(bound));
        }
      }
    }
  }
  return forward_any(std::move(host), std::move(request), std::move(ctx));
}

}  // namespace q7::proxy
