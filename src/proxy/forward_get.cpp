#include "proxy/forward_get.h"

#include "kernel/task.h"
#include "proxy/body_limits.h"
#include "proxy/forward_bodies.h"
#include "proxy/forward_headers.h"
#include "proxy/send_failed.h"
#include "proxy/whole_read.h"
#include "session/session_manager.h"


#include <expected>
#include <optional>
#include <string>

namespace q7::proxy {
namespace {

// What the common call keeps for after the send.
struct GetOut {
  std::optional<std::string> sent_token;              // a token from the store
  std::shared_ptr<const session::BearerLine> sent_line;  // or the one memory held

  bool cached_read = false;
  bool read_whole = false;
};

using Opened = std::expected<kernel::StreamedResponse, kernel::ClientError>;

// The common call's body, for `send_failed`: an object that outlives the call, since the task that
// function returns reads it only once it is awaited, after `after_get` has returned (a temporary made
// in `after_get` would be gone by then).
const std::optional<std::string> kNoBody;

// What becomes of the common call once the node answered or did not: the steps of forward_steps.h, as
// `forward_any` (forward.cpp) takes them. A plain function: only the waits it picks are coroutines, so
// the sending frame holds no room for the rare ones.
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
  co_await stamp_online_work(host, bound.parts->path(), node.status);
  co_return co_await rest_of_get(host, ctx, bound, get, node);
}

Task<HttpResponse> after_get(const std::shared_ptr<const Host>& host, const Headers& headers, const RequestCtx& ctx,
                             const Bound& bound, GetOut& get, Opened& sent) {
  if (!sent) return send_failed(host, ctx, "GET", headers, bound, sent.error(), kNoBody);
  kernel::StreamedResponse& node = *sent;
  note_node_answer(*host, node.status);
  if (stamps_due(*host, bound.parts->path(), node.status)) return get_after_stamps(host, ctx, bound, get, node);
  return rest_of_get(host, ctx, bound, get, node);
}

}  // namespace

// The common call, as `decide` (forward.cpp) tells it: no handler may answer it online, and how its
// answer is read is decided. The rest as `forward_any` takes it; the rare steps (a token from the store,
// a failed send, stamps, a whole read) in coroutines of their own.
Task<HttpResponse> forward_get(std::shared_ptr<const Host> host, Headers headers, RequestCtx ctx, Bound bound,
                               Decision::Read read) {
  const kernel::Target& target = *bound.parts;
  // Upstream headers: an answer read whole must arrive as plain bytes.
  GetOut get;
  get.cached_read = read == Decision::Read::Cached;
  get.read_whole = read != Decision::Read::Passed;
  kernel::ClientRequest out;
  out.url = bound.server + target.text();
  out.headers = upstream_headers(headers, get.read_whole);
  // The user's token, only for a window: from memory without a coroutine when it is there.
  if (bound.window && !known_token(*host->sessions, out.headers, bound.server, get.sent_line)) {
    return get_with_stored_token(std::move(host), std::move(headers), std::move(ctx), std::move(bound),
                                 std::move(get), std::move(out));
  }
  // Send: the node client's call is made here and starts when `send_get` waits for it.
  std::shared_ptr<kernel::HttpClient> client = host->reads.client();
  Task<Opened> opening = client->open(std::move(out));
  return send_get(std::move(host), std::move(headers), std::move(ctx), std::move(bound), std::move(get),
                  std::move(client), std::move(opening));
}

}  // namespace q7::proxy
