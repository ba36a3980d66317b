#include "proxy/whole_read.h"

#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "proxy/body_limits.h"
#include "proxy/constants.h"
#include "proxy/forward_bodies.h"
#include "proxy/forward_headers.h"
#include "proxy/offline_answer.h"
#include "session/session_manager.h"

namespace q7::proxy {
namespace {

bool json_type(const Headers& h) {
  auto ct = h.get("content-type");
  return ct && kernel::text::visible_ascii(*ct) && ct->find("json") != std::string_view::npos;
}

// The answer's bytes are what they say (a node that compresses anyway is passed on untouched).
bool plain_encoding(const Headers& h) {
  auto ce = h.get("content-encoding");
  return !ce || ce->empty() || kernel::text::iequals_ascii(*ce, "identity");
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
  // A body that ended short of its declared length broke off all the same.
  if (read.kind == ReadOutcome::Kind::Whole) {
    const auto declared = declared_answer_length(node.headers.get("content-length"));
    if (declared && *declared != read.bytes.size()) read.kind = ReadOutcome::Kind::Broken;
  }
  if (read.kind == ReadOutcome::Kind::Broken) return offline_answer_async(host, ctx, "GET", target);
  // The node's headers are the answer's from here (the content type among them, whichever way).
  HttpResponse answer = answer_head(std::move(node));
  if (read.kind == ReadOutcome::Kind::Over) {
    answer.body = std::move(read.stream);
    return ready(std::move(answer));
  }
  std::string body = std::move(read.bytes);
  // A JSON answer without a byte holds nothing the window asked for (a node cut off before its body
  // sends just that): never kept in place of a good cached answer, nor handed on as one.
  if (body.empty() && node.status != 204) {
    log::warn(kProxyLog, "ответ узла не читается: пустой ответ", {{"path", std::string(target.path())}});
    return ready(message_response(502, "ответ узла не читается"));
  }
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


}  // namespace

bool readable_json(const Headers& h, const std::optional<std::uint64_t>& answer_length) {
  return json_type(h) && plain_encoding(h) && (!answer_length || *answer_length <= kAnswerReadLimit);
}

Task<HttpResponse> whole_read(std::shared_ptr<const Host> host, const RequestCtx& ctx, const Bound& bound,
                              std::optional<std::string> sent_token, bool cached_read,
                              kernel::StreamedResponse node) {
  ReadOutcome read = co_await read_up_to(node.body, kBodyLimit);
  Task<HttpResponse> rest =
      after_whole_read(host, ctx, bound, std::move(sent_token), cached_read, node, std::move(read));
  co_return co_await std::move(rest);
}

}  // namespace q7::proxy
