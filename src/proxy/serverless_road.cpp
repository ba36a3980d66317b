/*
 * Answers an interface request without a server by asking several sources in a fixed order, where
 * the first one with an answer ends the search. The caller is checked and its body read whole
 * before any source is asked. Then come the empty answer for the event stream, the host's own
 * dispatcher, the offline handlers in list order, the fixed answers and at last a 501. What a
 * handler answers passes through one more step, which turns a refusal for lack of local data into
 * a 404.
 */
#include "proxy/serverless_road.h"

#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/router.h"
#include "kernel/runtime.h"
#include "proxy/constants.h"
#include "proxy/forward_bodies.h"
#include "proxy/forward_steps.h"
#include "proxy/offline_answer.h"
#include "proxy/request_target.h"
#include "proxy/serverless.h"
#include "sync/reply/constants.h"

namespace q7::proxy::serverless {
namespace {

namespace json = kernel::json;

kernel::HttpResponse not_found(std::string message) {
  json::Json body{{"code", "NOT_FOUND"}, {"local", true}, {"message", std::move(message)}};
  return json_response(404, json::dump(body));
}

}  // namespace

kernel::Task<std::optional<std::string>> own(const Host& host, std::string method, kernel::Target target,
                                             std::string body) {
  // The dispatcher is optional: without one the result equals a dispatcher that has no answer, and
  // `route` goes on to the handlers.
  if (!host.serverless.own) co_return std::nullopt;
  co_return co_await host.serverless.own(std::move(method), std::move(target), std::move(body));
}

std::optional<std::string> empty_answer(std::string_view method, const kernel::Target& target) {
  auto fixed = fixed_answer(method, target);
  if (!fixed) return std::nullopt;
  return json::dump(*fixed);
}

bool is_event_stream(const kernel::Target& target) {
  return event_stream_path(target);
}

kernel::HttpResponse not_here() {
  json::Json body{{"local", true}, {"message", "Недоступно без сервера"}};
  return json_response(501, json::dump(body));
}

kernel::Task<kernel::HttpResponse> handler_answer(kernel::HttpResponse answer) {
  // Other statuses leave at once, with a streamed body still unread.
  if (answer.status != 503) co_return answer;
  std::string body;
  if (auto* bytes = std::get_if<std::string>(&answer.body)) {
    if (bytes->size() > kHandlerRefusalLimit) co_return not_here();
    body = std::move(*bytes);
  } else if (auto* stream = std::get_if<kernel::BodyStreamPtr>(&answer.body)) {
    auto read = co_await kernel::read_all(**stream, kHandlerRefusalLimit);
    if (!read) co_return not_here();
    body = std::move(*read);
  } else {
    co_return answer;  // a file: not a refusal text
  }
  auto parsed = json::parse(body);
  // A missing "offline" does not compare equal to true, so an ordinary 503 stays one. {"offline":
  // true, "message": "x"} becomes a 404 with the message "x".
  if (parsed && parsed->is_object() && json::get_bool(*parsed, "offline") == true) {
    auto message = json::get_str(*parsed, "message");
    co_return not_found(message ? std::string(*message) : std::string("Не найдено"));
  }
  // The text was moved out or the stream drained above, so the body has to be put back; a streamed
  // 503 leaves as one string.
  answer.body = std::move(body);
  co_return answer;
}

kernel::Task<kernel::HttpResponse> route(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                         kernel::RequestCtx ctx) {
  const kernel::Target& target = request.target_parts();
  const std::string path(target.path());
  const std::string method = request.method;

  if (!co_await trusted(host, request.headers)) co_return message_response(401, "Нет входа");

  CallerBody read = co_await read_caller_body(body_stream(request.body), request.headers, kServerlessBodyLimit);
  if (read.kind == CallerBody::Kind::Broken) co_return broken_body_answer();
  if (read.kind == CallerBody::Kind::Over) co_return kernel::text_response(413, "body");
  const std::string& body = read.bytes;

  if (method == "GET" && is_event_stream(target)) {
    kernel::HttpResponse empty;
    empty.status = 204;
    empty.body = std::string();
    co_return empty;
  }

  // Method, target and body are passed as copies, because the handlers below still need them when
  // there is no answer here.
  if (auto answer = co_await own(*host, method, target, body)) {
    kernel::HttpResponse r = json_response(200, std::move(*answer));
    r.headers.set(std::string(sync::reply::kDataSourceHeader), std::string(sync::reply::kLocalSource));
    co_return r;
  }

  // The handler list is read after this wait, not before it.
  co_await wait_for_handlers(host);
  for (const auto& h : host->offline_handlers()) {
    std::optional<kernel::HttpResponse> answer;
    if (is_write(method)) {
      answer = co_await h->offline_write(ctx, method, target, request.headers, body);
    } else {
      answer = co_await h->offline_read(ctx, method, target, request.headers);
    }
    // No answer from a handler means the next one is asked; any answer, a refusal included, ends
    // the loop.
    if (answer) co_return co_await handler_answer(std::move(*answer));
  }

  if (auto fixed = empty_answer(method, target)) co_return json_response(200, std::move(*fixed));

  log::debug(kServerlessLog, "без сервера: ручки нет", {{"method", method}, {"path", path}});
  co_return not_here();
}

}  // namespace q7::proxy::serverless
