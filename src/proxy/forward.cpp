#include "proxy/forward.h"

#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "proxy/serverless_road.h"
#include "proxy/constants.h"
#include "proxy/offline_answer.h"
#include "proxy/offline_road.h"
#include "proxy/paths.h"
#include "proxy/road_support.h"
#include "proxy/ui_prefs.h"
#include "proxy/writes.h"
#include "session/session_manager.h"

#include <boost/asio/this_coro.hpp>

#include <array>

namespace q7::proxy {
namespace {

using kernel::BodyStreamPtr;
using kernel::Headers;
using kernel::HttpResponse;
using kernel::RequestCtx;
using kernel::Task;

constexpr std::string_view kProxyLog = "q7_desktop::proxy";

// "proxy-authorization" and "proxy-authenticate" are a proxy's credentials and its challenge for them:
// they belong to one hop, and a page's never reach the node nor the node's the page.
constexpr std::array<std::string_view, 9> kHopByHop{"connection",          "keep-alive",         "proxy-connection",
                                                    "transfer-encoding",   "upgrade",            "te",
                                                    "trailer",             "proxy-authorization", "proxy-authenticate"};
// Never passed on to the node besides the hop-by-hop names. "content-length" goes too: the client
// frames the body it sends itself.
// "user-agent" and "x-ostrel-client" are the program's own: the client adds them to every node request,
// and a page's values must not stand in for them.
constexpr std::array<std::string_view, 10> kNotForwarded{
    "host", "origin", "cookie", "referer", "authorization", "x-ostrel-window", "x-q7-launch-secret",
    "content-length", "user-agent", "x-ostrel-client"};

bool hop_by_hop(std::string_view name) {
  for (std::string_view h : kHopByHop) {
    if (kernel::text::iequals_ascii(h, name)) return true;
  }
  return false;
}

bool not_forwarded(std::string_view name) {
  if (hop_by_hop(name)) return true;
  for (std::string_view h : kNotForwarded) {
    if (kernel::text::iequals_ascii(h, name)) return true;
  }
  return false;
}

// The names a "Connection" header lists: hop-by-hop for this one request, never passed on.
bool named_by_connection(const Headers& headers, std::string_view name) {
  for (const kernel::Header& h : headers) {
    if (!kernel::text::iequals_ascii(h.name, "connection")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = kernel::text::trim_ascii(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!token.empty() && kernel::text::iequals_ascii(token, name)) return true;
    }
  }
  return false;
}

// The page's body on its way to the node; notes when the page's side broke off, so that failure is
// told apart from the node's.
class WatchedStream final : public kernel::BodyStream {
 public:
  WatchedStream(BodyStreamPtr inner, std::shared_ptr<bool> broken)
      : inner_(std::move(inner)), broken_(std::move(broken)) {}
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    auto piece = co_await inner_->next();
    if (!piece) *broken_ = true;
    co_return piece;
  }
  std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }

 private:
  BodyStreamPtr inner_;
  std::shared_ptr<bool> broken_;
};

// Bytes already read handed on first, then the rest of the stream.
class PrefixedStream final : public kernel::BodyStream {
 public:
  PrefixedStream(std::string head, BodyStreamPtr rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (!head_.empty()) {
      std::string out = std::move(head_);
      head_.clear();
      co_return std::optional<std::string>(std::move(out));
    }
    co_return co_await rest_->next();
  }

 private:
  std::string head_;
  BodyStreamPtr rest_;
};

// The first piece already read (bytes, the end or a failure) handed on first, then the rest.
class ReplayedStream final : public kernel::BodyStream {
 public:
  using Piece = std::expected<std::optional<std::string>, std::string>;
  ReplayedStream(Piece first, BodyStreamPtr rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  Task<Piece> next() override {
    if (first_) {
      Piece out = std::move(*first_);
      first_.reset();
      co_return out;
    }
    co_return co_await rest_->next();
  }
  std::optional<std::uint64_t> size_hint() const override { return rest_->size_hint(); }

 private:
  std::optional<Piece> first_;
  BodyStreamPtr rest_;
};

// Answers up to this length that have come whole leave as bytes, head and body in one write; a
// stream costs the loopback server a write per piece and one for its end.
constexpr std::uint64_t kWholeAnswerLimit = 64 * 1024;

// A body read as far as `limit`: whole, or (past the limit) handed on as a stream of everything, or
// broken off.
struct ReadOutcome {
  enum class Kind { Whole, Over, Broken } kind = Kind::Whole;
  std::string bytes;     // Whole
  BodyStreamPtr stream;  // Over
  std::string error;     // Broken
};

Task<ReadOutcome> read_up_to(BodyStreamPtr stream, std::uint64_t limit) {
  ReadOutcome out;
  std::string bytes;
  while (true) {
    auto piece = co_await stream->next();
    if (!piece) {
      out.kind = ReadOutcome::Kind::Broken;
      out.error = std::move(piece.error());
      co_return out;
    }
    if (!*piece) break;
    bytes += **piece;
    if (bytes.size() > limit) {
      out.kind = ReadOutcome::Kind::Over;
      out.stream = std::make_shared<PrefixedStream>(std::move(bytes), std::move(stream));
      co_return out;
    }
  }
  out.bytes = std::move(bytes);
  co_return out;
}

// Exactly `length` bytes, or none when the body breaks off, ends early or runs longer.
Task<std::optional<std::string>> read_exact(BodyStreamPtr stream, std::uint64_t length) {
  auto all = co_await kernel::read_all(*stream, length);
  if (!all || all->size() != length) co_return std::nullopt;
  co_return std::move(*all);
}

bool json_type(const Headers& h) {
  auto ct = h.get("content-type");
  return ct && kernel::text::visible_ascii(*ct) && ct->find("json") != std::string_view::npos;
}

// The answer's bytes are what they say (a node that compresses anyway is passed on untouched).
bool plain_encoding(const Headers& h) {
  auto ce = h.get("content-encoding");
  return !ce || ce->empty() || kernel::text::iequals_ascii(*ce, "identity");
}

std::string without_url(std::string message, std::string_view url) {
  for (std::size_t at = message.find(url); !url.empty() && at != std::string::npos; at = message.find(url)) {
    message.erase(at, url.size());
  }
  return message;
}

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

// The headers the node gets: the page's own minus those never passed on, its Cookie without the
// program's cookies, and no "accept-encoding" when the answer may be read whole (it must arrive as
// plain bytes then).
Headers upstream_headers(const Headers& headers, bool may_read_whole) {
  Headers up;
  // At most every header, the cookies kept and the token added later.
  up.reserve(headers.size() + 2);
  // The names a "Connection" header lists are looked for only when there is one (most calls have none).
  const bool lists_names = headers.contains("connection");
  for (const kernel::Header& h : headers) {
    if (!not_forwarded(h.name) && !(lists_names && named_by_connection(headers, h.name))) {
      up.add(h.name, h.value);
    }
  }
  if (auto cookie = headers.get("cookie"); cookie && kernel::text::visible_ascii(*cookie)) {
    std::string kept = strip_token_cookies(*cookie);
    if (!kept.empty() && kernel::text::visible_ascii(kept)) up.add("cookie", std::move(kept));
  }
  if (may_read_whole) up.remove("accept-encoding");
  return up;
}

// The user's token as the node's "authorization"; the token sent, if any.
std::optional<std::string> put_token(Headers& up, std::string token) {
  session::BearerLine line = session::bearer_line(std::move(token));
  if (!line.sendable) return std::nullopt;
  up.set("authorization", std::move(line.value));
  return std::move(line.token);
}

// The user's token goes only when it belongs to this request's server; the token sent, if any.
std::optional<std::string> add_token(Headers& up, const std::optional<session::BearerToken>& bearer,
                                     std::string_view server) {
  if (!bearer || bearer->server != server) return std::nullopt;
  return put_token(up, bearer->token);
}

// `add_token` with the token memory holds, its header value made already; false (nothing added)
// when memory does not tell. The line sent, if any.
bool known_token(session::SessionManager& sessions, Headers& up, const std::string& server,
                 std::shared_ptr<const session::BearerLine>& sent_line) {
  std::optional<std::shared_ptr<const session::BearerLine>> known = sessions.bearer_line_known_for(server);
  if (!known) return false;
  if (*known && (*known)->sendable) {
    up.set("authorization", (*known)->value);
    sent_line = std::move(*known);
  }
  return true;
}

// The node's answer head as the page gets it: no hop-by-hop headers, no token cookies.
HttpResponse answer_head(const kernel::StreamedResponse& node) {
  HttpResponse answer;
  answer.status = node.status;
  answer.headers.reserve(node.headers.size() + 1);  // and the data source's
  for (const kernel::Header& h : node.headers) {
    if (hop_by_hop(h.name)) continue;
    if (kernel::text::iequals_ascii(h.name, "set-cookie")) {
      std::string_view v = kernel::text::visible_ascii(h.value) ? std::string_view(h.value) : std::string_view();
      if (v.starts_with("accessToken=") || v.starts_with("refreshToken=")) continue;
    }
    answer.headers.add(h.name, h.value);
  }
  answer.headers.set("x-ostrel-data-source", "remote");
  return answer;
}

// The same head taking the node's headers over when the page gets every one of them as it is (the
// common answer): nothing is copied then.
HttpResponse answer_head(kernel::StreamedResponse&& node) {
  for (const kernel::Header& h : node.headers) {
    if (hop_by_hop(h.name)) return answer_head(node);
    if (kernel::text::iequals_ascii(h.name, "set-cookie")) return answer_head(node);
  }
  HttpResponse answer;
  answer.status = node.status;
  answer.headers = std::move(node.headers);
  answer.headers.set("x-ostrel-data-source", "remote");
  return answer;
}

bool gateway_failure(std::uint16_t status) { return status == 502 || status == 503 || status == 504; }

// A JSON answer of plain bytes, not announced past the read limit.
bool readable_json(const Headers& h, const std::optional<std::uint64_t>& answer_length) {
  return json_type(h) && plain_encoding(h) && (!answer_length || *answer_length <= kAnswerReadLimit);
}

// What forwarding knows of the request once it is bound for the node.
struct Bound {
  std::shared_ptr<const kernel::Target> parts;
  std::string server;                  // the active account's, when the request started
  std::optional<std::string> user_id;  // of that account
  bool window = false;                 // the request has a window session
};

// The request never reached the node, or its answer never came: local answers where they may be
// given, else the offline answer.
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

Task<HttpResponse> ready(HttpResponse answer) { co_return answer; }

// A detail read amended from local changes, which reads the store: on the blocking pool.
Task<HttpResponse> amended_off_thread(std::shared_ptr<const Host> host, RequestCtx ctx,
                                      std::shared_ptr<const kernel::Target> parts, HttpResponse answer,
                                      std::string body) {
  auto job = [host, ctx, parts, body = std::move(body)]() mutable {
    if (auto amended = amend(*host, ctx, "GET", *parts, body)) body = std::move(*amended);
    return body;
  };
  answer.body = co_await kernel::blocking(std::move(job));
  co_return answer;
}

// What becomes of a whole read: the offline answer when it broke off, a stream past the limit, a
// refusal of a body nested too deep; else kept in the response cache for the account it was fetched
// for (a cached read) and amended from local changes. Only the waits are coroutines.
Task<HttpResponse> after_whole_read(const std::shared_ptr<const Host>& host, const RequestCtx& ctx, const Bound& bound,
                                    std::optional<std::string> sent_token, bool cached_read,
                                    kernel::StreamedResponse& node, ReadOutcome read) {
  const kernel::Target& target = *bound.parts;
  if (read.kind == ReadOutcome::Kind::Broken) return offline_answer_async(host, ctx, "GET", target);
  // The node's headers are the answer's from here (the content type among them, whichever way).
  HttpResponse answer = answer_head(std::move(node));
  if (read.kind == ReadOutcome::Kind::Over) {
    answer.body = std::move(read.stream);
    return ready(std::move(answer));
  }
  std::string body = std::move(read.bytes);
  if (nests_too_deep(body)) {
    log::warn(kProxyLog, "ответ узла не читается: вложенность глубже предела", {{"path", std::string(target.path())}});
    return ready(message_response(502, "ответ узла не читается"));
  }
  answer.headers.remove("content-length");
  // The cache's writer job stores the answer as it came; this request does not wait for it.
  if (cached_read && body.size() <= kAnswerReadLimit) {
    host->sessions->queue_answer_for(
        session::SessionManager::CacheOwner{bound.server, bound.user_id, std::move(sent_token)}, target.text(),
        session::db::Cached{node.status, std::optional<std::string>(answer.headers.get("content-type")), body});
  }
  // Only the answers local changes amend read the store (the handlers pass every other one back
  // at once, unparsed): those are amended here, without a hop to the blocking pool.
  if (!kernel::node_paths::amended_from_local(target)) {
    if (auto amended = amend(*host, ctx, "GET", target, body)) body = std::move(*amended);
    answer.body = std::move(body);
    return ready(std::move(answer));
  }
  return amended_off_thread(host, ctx, bound.parts, std::move(answer), std::move(body));
}

// A window's good JSON answer to a cached or detail read, read whole.
Task<HttpResponse> whole_read(std::shared_ptr<const Host> host, const RequestCtx& ctx, const Bound& bound,
                              std::optional<std::string> sent_token, bool cached_read,
                              kernel::StreamedResponse node) {
  ReadOutcome read = co_await read_up_to(node.body, kBodyLimit);
  Task<HttpResponse> rest =
      after_whole_read(host, ctx, bound, std::move(sent_token), cached_read, node, std::move(read));
  co_return co_await std::move(rest);
}

// The answer the page gets with the node's body as the node sent it: the bytes when it declares a
// short length and they are all there in one piece, else a stream of what the node sends (starting
// with the piece looked at).
Task<HttpResponse> passed_on(std::string_view method, kernel::StreamedResponse node) {
  const std::optional<std::uint64_t> declared = declared_answer_length(node.headers.get("content-length"));
  HttpResponse answer = answer_head(std::move(node));
  const std::uint16_t status = node.status;
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) {
    answer.body = std::move(node.body);
    co_return answer;
  }
  if (!declared || *declared > kWholeAnswerLimit) {
    answer.body = std::move(node.body);
    co_return answer;
  }
  auto first = co_await node.body->next();
  // The loopback server states the length of bytes itself.
  if (first && !*first && *declared == 0) {
    answer.headers.remove("content-length");
    answer.body = std::string();
    co_return answer;
  }
  if (first && *first && (*first)->size() == *declared) {
    auto end = co_await node.body->next();
    if (end && !*end) {
      answer.headers.remove("content-length");
      answer.body = std::move(**first);
      co_return answer;
    }
    // More than declared, or a failure after it: the stream tells, as it would have.
    answer.body = BodyStreamPtr(std::make_shared<PrefixedStream>(
        std::move(**first), std::make_shared<ReplayedStream>(std::move(end), std::move(node.body))));
    co_return answer;
  }
  answer.body = BodyStreamPtr(std::make_shared<ReplayedStream>(std::move(first), std::move(node.body)));
  co_return answer;
}

// Whether an offline handler may answer this GET online (asked without a coroutine).
bool handler_may_answer(const Host& host, const kernel::Target& target) {
  for (const auto& h : host.offline_handlers()) {
    if (h->may_answer_online_read("GET", target)) return true;
  }
  return false;
}

// What the common call keeps for after the send.
struct GetOut {
  std::optional<std::string> sent_token;              // a token from the store
  std::shared_ptr<const session::BearerLine> sent_line;  // or the one memory held

  bool cached_read = false;
  bool read_whole = false;
};

using Opened = std::expected<kernel::StreamedResponse, kernel::ClientError>;

// What becomes of the common call once the node answered or did not: the same steps as
// `forward_any`'s. A plain function: only the waits it picks are coroutines, so the sending frame
// holds no room for the rare ones.
Task<HttpResponse> after_get(const std::shared_ptr<const Host>& host, const Headers& headers, const RequestCtx& ctx,
                             const Bound& bound, GetOut& get, Opened& sent);

// Waits for the node (`opening`, made on `client` but not started) and for what becomes of the call.
// Kept small: its frame is made for every forwarded read (the request itself is in `opening`'s).
Task<HttpResponse> send_get(std::shared_ptr<const Host> host, Headers headers, RequestCtx ctx, Bound bound,
                            GetOut get, std::shared_ptr<kernel::HttpClient> client, Task<Opened> opening) {
  Opened sent = co_await std::move(opening);
  client.reset();
  co_return co_await after_get(host, headers, ctx, bound, get, sent);
}

// The common call when memory does not hold the token: from the store first.
Task<HttpResponse> get_with_stored_token(std::shared_ptr<const Host> host, Headers headers, RequestCtx ctx,
                                         Bound bound, GetOut get, kernel::ClientRequest out) {
  std::optional<session::BearerToken> bearer = co_await host->sessions->bearer_token();
  get.sent_token = add_token(out.headers, bearer, bound.server);
  std::shared_ptr<kernel::HttpClient> client = host->reads.client();
  Task<Opened> opening = client->open(std::move(out));
  co_return co_await send_get(std::move(host), std::move(headers), std::move(ctx), std::move(bound), std::move(get),
                              std::move(client), std::move(opening));
}

// The answer read whole or passed on.
Task<HttpResponse> rest_of_get(const std::shared_ptr<const Host>& host, const RequestCtx& ctx, const Bound& bound,
                               GetOut& get, kernel::StreamedResponse& node) {
  const bool ok = node.status >= 200 && node.status <= 299;
  if (!(ok && get.read_whole &&
        readable_json(node.headers, declared_answer_length(node.headers.get("content-length"))))) {
    return passed_on("GET", std::move(node));
  }
  // The token is kept with a cached answer: copied only for such a read.
  if (get.sent_line) get.sent_token = get.sent_line->token;
  return whole_read(host, ctx, bound, std::move(get.sent_token), get.cached_read, std::move(node));
}

// The node answered while pending preferences are to go or the offline sign-in's term is due to be
// stamped: those steps first.
Task<HttpResponse> get_after_stamps(const std::shared_ptr<const Host>& host, const RequestCtx& ctx, const Bound& bound,
                                    GetOut& get, kernel::StreamedResponse& node) {
  // `flush_soon` does nothing while the flag is down.
  if (host->prefs->flag.load()) co_await ui_prefs::flush_soon(host);
  // Work done online keeps the offline sign-in's term running from now.
  const bool ok = node.status >= 200 && node.status <= 299;
  if (ok && !kernel::node_paths::public_path(bound.parts->path()) && host->touched && host->sessions->touch_due()) {
    kernel::Executor ex = co_await boost::asio::this_coro::executor;
    host->touched(std::move(ex));
  }
  co_return co_await rest_of_get(host, ctx, bound, get, node);
}

Task<HttpResponse> after_get(const std::shared_ptr<const Host>& host, const Headers& headers, const RequestCtx& ctx,
                             const Bound& bound, GetOut& get, Opened& sent) {
  if (!sent) return send_failed(host, ctx, "GET", headers, bound, sent.error(), std::nullopt);
  kernel::StreamedResponse& node = *sent;
  if (!gateway_failure(node.status)) host->net.report_success();
  const bool ok = node.status >= 200 && node.status <= 299;
  // Asked again in `get_after_stamps`, in the same order as `forward_any` takes them.
  if (host->prefs->flag.load() ||
      (ok && !kernel::node_paths::public_path(bound.parts->path()) && host->touched && host->sessions->touch_due())) {
    return get_after_stamps(host, ctx, bound, get, node);
  }
  return rest_of_get(host, ctx, bound, get, node);
}

// The common call: a GET without a body, from a caller whose window session memory knows, while the
// node is not away, and that no offline handler may answer. The same steps as `forward_any` takes
// for it; the rare ones (a token from the store, a failed send, stamps, a whole read) in coroutines
// of their own.
Task<HttpResponse> forward_get(std::shared_ptr<const Host> host, Headers headers, RequestCtx ctx, Bound bound) {
  const kernel::Target& target = *bound.parts;
  // 8. Online read: no handler may answer this one (`forward` asked them).
  // 10. Upstream headers; a window's read of a cached path (looked up once: most forwarded calls
  // match no pattern).
  GetOut get;
  get.cached_read = bound.window && kernel::node_paths::proxy_readable(target);
  get.read_whole = bound.window && (get.cached_read || kernel::node_paths::detail_read(target));
  kernel::ClientRequest out;
  out.url = bound.server + target.text();
  out.headers = upstream_headers(headers, get.read_whole);
  // 11. The user's token, only for a window: from memory without a coroutine when it is there.
  if (bound.window && !known_token(*host->sessions, out.headers, bound.server, get.sent_line)) {
    return get_with_stored_token(std::move(host), std::move(headers), std::move(ctx), std::move(bound),
                                 std::move(get), std::move(out));
  }
  // 15. Send: the node client's call is made here and starts when `send_get` waits for it.
  std::shared_ptr<kernel::HttpClient> client = host->reads.client();
  Task<Opened> opening = client->open(std::move(out));
  return send_get(std::move(host), std::move(headers), std::move(ctx), std::move(bound), std::move(get),
                  std::move(client), std::move(opening));
}

// Every other call, step by step.
Task<HttpResponse> forward_any(std::shared_ptr<const Host> host, kernel::HttpRequest request, RequestCtx ctx) {
  // Held here: the request itself is handed on below, its target with it.
  Bound bound;
  bound.parts = request_parts(request);
  const kernel::Target& target = *bound.parts;
  const std::string path(target.path());
  const std::string method = request.method;

  if (unsafe_path(target)) co_return message_response(400, "недопустимый путь запроса");

  // 1. The shell's document paths go to the document router.
  if (host->from_shell(request.headers) && kernel::node_paths::docs_path(method, target) &&
      !(host->sessions->is_local_mode() && kernel::node_paths::node_answer_path(target))) {
    auto docs = co_await host->docs(request, ctx);
    if (docs) co_return std::move(*docs);
    co_return text_answer(503, "docs");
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

  // 4. Right after start the active account's offline handler may not be registered yet.
  if (std::chrono::steady_clock::now() - host->started <= kStartupPeriod) co_await wait_for_handlers(host);

  // 5, 6. The node away, or failing while this request writes and a handler can queue it.
  const kernel::NetState state = host->net.state();
  if (state == kernel::NetState::Offline ||
      (state == kernel::NetState::Degraded && is_write(method) && !host->offline_handlers().empty())) {
    co_return co_await forward_offline(host, std::move(request), std::move(ctx));
  }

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
    if (!buffered) co_return message_response(400, "тело запроса оборвалось");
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
    co_return message_response(400, "тело запроса оборвалось");
  }
  if (!sent) co_return co_await send_failed(host, ctx, method, request.headers, bound, sent.error(), buffered);

  // Node-answer steps.
  kernel::StreamedResponse node = std::move(*sent);
  const std::uint16_t status = node.status;
  const bool ok = status >= 200 && status <= 299;

  // Preferences: the node took this one; whatever it answered, pending ones may go now.
  if (!gateway_failure(status)) host->net.report_success();
  if (method == "PUT" && ok && kernel::node_paths::pref_path(path)) co_await ui_prefs::forget(host, path);
  // `flush_soon` does nothing while the flag is down.
  if (host->prefs->flag.load()) co_await ui_prefs::flush_soon(host);
  // Work done online keeps the offline sign-in's term running from now.
  if (ok && !kernel::node_paths::public_path(path) && host->touched && host->sessions->touch_due()) {
    kernel::Executor ex = co_await boost::asio::this_coro::executor;
    host->touched(std::move(ex));
  }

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
  // The common call is told from memory alone, before any coroutine: a GET without a body, past the
  // start-up period, the node not away, an account signed in to a node, a caller whose window
  // session memory knows. Anything else takes every step in order.
  if (request.method == "GET") {
    std::shared_ptr<const kernel::Target> parts = request_parts(request);
    const kernel::Headers& headers = request.headers;
    if (!unsafe_path(*parts) &&
        !(host->from_shell(headers) && kernel::node_paths::docs_path("GET", *parts) &&
          !(host->sessions->is_local_mode() && kernel::node_paths::node_answer_path(*parts))) &&
        declared_request_length(headers.get("content-length")).value_or(0) == 0 &&
        !headers.contains("transfer-encoding") && host->window_session_known &&
        std::chrono::steady_clock::now() - host->started > kStartupPeriod &&
        host->net.state() != kernel::NetState::Offline) {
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
