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

#include <chrono>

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

// The request may carry a body: a length above 0 is declared, or it comes chunked.
bool may_have_body(const kernel::Headers& headers) {
  return declared_request_length(headers.get("content-length")).value_or(0) != 0 ||
         headers.contains("transfer-encoding");
}

Decision road_to(Decision::Road road) {
  Decision d;
  d.road = road;
  return d;
}

Decision refused(Decision::Refusal why) {
  Decision d = road_to(Decision::Road::Refused);
  d.refusal = why;
  return d;
}

// The node, every step (`Decision::Read::Steps`), for the account `bound` names: where memory did not
// tell whether the caller has a window session (`known_window`), the blocking check does.
Task<HttpResponse> forward_any(std::shared_ptr<const Host> host, kernel::HttpRequest request, RequestCtx ctx,
                               Bound bound, std::optional<bool> known_window) {
  const kernel::Target& target = *bound.parts;
  const std::string path(target.path());
  const std::string method = request.method;
  const std::string& server = bound.server;

  // The window session: one seen before is known without the database.
  if (known_window) {
    bound.window = *known_window;
  } else {
    auto session_check = [host, headers = request.headers] {
      return host->window_session(headers).has_value();
    };
    bound.window = co_await kernel::blocking(std::move(session_check));
  }
  const bool window = bound.window;

  // Online read: a handler may answer a window's read itself.
  if (window && method == "GET") {
    for (const auto& h : host->offline_handlers()) {
      if (!h->may_answer_online_read(method, target)) continue;
      if (auto answer = co_await h->online_read(ctx, method, target, request.headers)) co_return std::move(*answer);
    }
  }
  // Online write: a handler may take the body; one that declines gives it back unread.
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

  // Upstream headers.
  // How a window's read has its answer read (the paths looked up once: most forwarded calls match none).
  const Decision::Read get_read = method == "GET" && window ? window_read(target) : Decision::Read::Passed;
  const bool cached_read = get_read == Decision::Read::Cached;
  // Answers read whole (cached, amended, handed to the handlers) must arrive as plain bytes.
  const bool may_read_whole = get_read != Decision::Read::Passed || (buffer_it && put_or_patch) ||
                              (method == "POST" && kernel::node_paths::upload_path(target) && declared &&
                               *declared > kUploadRefusalThreshold);
  Headers up = upstream_headers(request.headers, may_read_whole);

  // The user's token, only for a window and only when it belongs to this request's server.
  std::optional<std::string> sent_token;
  if (window) {
    auto bearer = co_await host->sessions->bearer_token();
    sent_token = add_token(up, bearer, server);
  }

  // A buffered body is read whole before anything is sent.
  std::optional<std::string> buffered;
  if (buffer_it) {
    buffered = co_await read_exact(body_stream(request.body), *declared);
    // The length is within the bound (and the server never reads past it): a body that did not come
    // whole broke off on the page's side.
    if (!buffered) co_return broken_body_answer();
  }

  // Buffered writes of a window to one place take turns until the answer is built.
  std::optional<WriteTurn> turn;
  if (buffered && window) turn.emplace(co_await write_turn(turn_key(target)));

  // Guard: a handler may refuse a window's buffered write before it is sent.
  if (buffered && window) {
    for (const auto& h : host->offline_handlers()) {
      if (auto refusal = co_await h->guard_online_write(ctx, method, target, *buffered)) co_return std::move(*refusal);
    }
  }

  // Send.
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
  if (ok && json_readable && get_read != Decision::Read::Passed) {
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

Decision::Read window_read(const kernel::Target& target) {
  if (kernel::node_paths::proxy_readable(target)) return Decision::Read::Cached;
  if (kernel::node_paths::detail_read(target)) return Decision::Read::Whole;
  return Decision::Read::Passed;
}

Decision decide(const Host& host, const kernel::HttpRequest& request, const kernel::Target& target,
                std::optional<std::string_view> server, Stage stage) {
  using Road = Decision::Road;
  using Refusal = Decision::Refusal;
  const std::string_view method = request.method;
  const kernel::Headers& headers = request.headers;
  // A path that will go to the node, now or later, must be read there as sent. The document router
  // sends ids of its own paths to the node; a serverless account's requests reach no node.
  const bool unsafe = unsafe_path(target);
  const bool serverless = server == kServerless;

  // The shell's document paths go to the document router; without a node, the paths the node would
  // answer stay with forwarding (the serverless road answers them).
  if (host.from_shell(headers) && kernel::node_paths::docs_path(method, target) &&
      !(serverless && kernel::node_paths::node_answer_path(target))) {
    return unsafe ? refused(Refusal::UnsafePath) : road_to(Road::Docs);
  }
  if (!server) return refused(Refusal::SignedOut);
  if (serverless) return road_to(Road::Serverless);
  if (unsafe) return refused(Refusal::UnsafePath);
  // Right after start the active account's offline handler may not be registered yet.
  if (stage == Stage::Arrived && std::chrono::steady_clock::now() - host.started <= kStartupPeriod &&
      host.offline_handlers().empty()) {
    return road_to(Road::AwaitHandlers);
  }
  // The node away, or failing while this request writes and a handler can queue it.
  const kernel::NetState net = host.net.state();
  if (net == kernel::NetState::Offline ||
      (net == kernel::NetState::Degraded && is_write(method) && !host.offline_handlers().empty())) {
    return road_to(Road::Offline);
  }

  Decision node = road_to(Road::Node);
  if (host.window_session_known) node.window = host.window_session_known(headers);
  // A window's read an offline handler may answer (an attachment download) takes every step.
  if (method == "GET" && node.window && !may_have_body(headers) &&
      !(*node.window && handler_may_answer(host, target))) {
    node.read = *node.window ? window_read(target) : Decision::Read::Passed;
  }
  return node;
}

namespace {

Task<HttpResponse> refused_now(Decision::Refusal why) {
  if (why == Decision::Refusal::SignedOut) co_return message_response(401, "Нет входа");
  co_return message_response(400, "недопустимый путь запроса");
}

Task<HttpResponse> to_docs(std::shared_ptr<const Host> host, kernel::HttpRequest request, RequestCtx ctx) {
  auto docs = co_await host->docs(request, ctx);
  if (docs) co_return std::move(*docs);
  co_return kernel::text_response(503, "docs");
}

Task<HttpResponse> after_handlers(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                  RequestCtx ctx, std::shared_ptr<const kernel::Target> parts,
                                  std::optional<session::db::Account> account);

std::optional<std::string_view> server_of(const std::optional<session::db::Account>& account) {
  if (!account) return std::nullopt;
  return account->server_url;
}

// What `decision` says, done. A plain function: the common GET's road is handed on without a frame of
// its own.
Task<HttpResponse> carry_out(std::shared_ptr<const Host> host, kernel::HttpRequest&& request,
                             RequestCtx&& ctx, std::shared_ptr<const kernel::Target> parts,
                             std::optional<session::db::Account>&& account, const Decision& decision) {
  using Road = Decision::Road;
  switch (decision.road) {
    case Road::Docs:
      return to_docs(std::move(host), std::move(request), std::move(ctx));
    case Road::Refused:
      return refused_now(decision.refusal);
    case Road::Serverless:
      return serverless::route(std::move(host), std::move(request), std::move(ctx));
    case Road::AwaitHandlers:
      return after_handlers(std::move(host), std::move(request), std::move(ctx), std::move(parts),
                            std::move(account));
    case Road::Offline:
      return forward_offline(std::move(host), std::move(request), std::move(ctx));
    case Road::Node:
      break;
  }
  // `decide` sends a call to the node only while an account is signed in. The server and its user are
  // the ones the decision was made for.
  Bound bound{std::move(parts), std::move(account->server_url), std::move(account->user_id),
              decision.window.value_or(false)};
  if (decision.read == Decision::Read::Steps) {
    return forward_any(std::move(host), std::move(request), std::move(ctx), std::move(bound),
                       decision.window);
  }
  // A GET without a body: only its headers go on.
  return forward_get(std::move(host), std::move(request.headers), std::move(ctx), std::move(bound),
                     decision.read);
}

Task<HttpResponse> after_handlers(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                  RequestCtx ctx, std::shared_ptr<const kernel::Target> parts,
                                  std::optional<session::db::Account> account) {
  co_await wait_for_handlers(host);
  const Decision decision = decide(*host, request, *parts, server_of(account), Stage::HandlersAwaited);
  co_return co_await carry_out(std::move(host), std::move(request), std::move(ctx), std::move(parts),
                               std::move(account), decision);
}

}  // namespace

Task<HttpResponse> forward(std::shared_ptr<const Host> host, kernel::HttpRequest request, RequestCtx ctx) {
  // Held apart from the request, which is handed on: the target taken apart once, and the account the
  // call is decided and sent for.
  std::shared_ptr<const kernel::Target> parts = request_parts(request);
  std::optional<session::db::Account> account = host->sessions->active();
  const Decision decision = decide(*host, request, *parts, server_of(account));
  return carry_out(std::move(host), std::move(request), std::move(ctx), std::move(parts), std::move(account),
                   decision);
}

}  // namespace q7::proxy
