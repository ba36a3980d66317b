/*
 * Helper steps for answering an interface call, with database and session lookups moved to the
 * blocking pool so that the coroutine's thread is not held up. A body is first turned into a
 * stream, then read whole up to a limit and checked against its declared length; the outcome tells
 * the caller whether the bytes may be used. The remaining functions decide who may get local data,
 * wait for a handler to appear, and shape plain answers and log texts.
 */
#include "proxy/road_support.h"

#include "kernel/runtime.h"
#include "proxy/body_limits.h"
#include "proxy/constants.h"
#include "proxy/forward_bodies.h"
#include "proxy/offline_answer.h"
#include "session/session_manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace q7::proxy {

kernel::BodyStreamPtr body_stream(kernel::Body& body) {
  // A null stream falls through to the empty one at the end, so callers need no null check. Bytes
  // held as a string are moved out, so the body can be taken this way once.
  if (auto* s = std::get_if<kernel::BodyStreamPtr>(&body); s && *s) return *s;
  if (auto* b = std::get_if<std::string>(&body)) return kernel::stream_from_bytes(std::move(*b));
  return kernel::stream_from_bytes({});
}

// Returns nothing about the outcome: after the last round it simply ends, so the caller must look
// at the handlers again.
kernel::Task<void> wait_for_handlers(std::shared_ptr<const Host> host) {
  for (int round = 0; round < kHandlerWaitRounds; ++round) {
    if (!host->offline_handlers().empty()) co_return;
    // Asked anew each round, so the wait ends early if the account is gone or has no user id.
    auto job = [sessions = host->sessions] {
      auto a = sessions->db()->active_account();
      return a && a->user_id;
    };
    if (!co_await kernel::blocking(std::move(job))) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, host->handler_wait_nap);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

kernel::Task<bool> trusted(std::shared_ptr<const Host> host, const kernel::Headers& headers) {
  if (host->from_shell(headers)) co_return true;
  auto check = [host, headers] { return host->window_session(headers).has_value(); };
  co_return co_await kernel::blocking(std::move(check));
}

kernel::Task<kernel::HttpResponse> offline_answer_async(std::shared_ptr<const Host> host, kernel::RequestCtx ctx,
                                                        std::string method, kernel::Target target) {
  // The closure owns its values because `offline_answer` takes references and a view, which must
  // stay valid on the other thread.
  auto answer = [host, ctx = std::move(ctx), method = std::move(method), target = std::move(target)] {
    return offline_answer(*host, ctx, method, target);
  };
  co_return co_await kernel::blocking(std::move(answer));
}

kernel::Task<CallerBody> read_caller_body(kernel::BodyStreamPtr stream, const kernel::Headers& headers,
                                          std::uint64_t limit) {
  ReadOutcome read = co_await read_up_to(std::move(stream), limit);
  CallerBody out;
  switch (read.kind) {
    case ReadOutcome::Kind::Over:
      out.kind = CallerBody::Kind::Over;
      co_return out;
    case ReadOutcome::Kind::Broken:
      out.kind = CallerBody::Kind::Broken;
      co_return out;
    case ReadOutcome::Kind::Whole:
      break;
  }
  // A stream that ended early without saying so broke off all the same.
  const auto declared = declared_request_length(headers.get("content-length"));
  // Too many bytes count as broken just as too few do: 10 declared and 7 read gives Broken.
  // `headers` is used after the read was awaited, so the caller must keep it alive until then.
  if (declared && *declared != read.bytes.size()) {
    out.kind = CallerBody::Kind::Broken;
    co_return out;
  }
  out.bytes = std::move(read.bytes);
  co_return out;
}

kernel::HttpResponse broken_body_answer() {
  return message_response(400, "тело запроса оборвалось");
}

kernel::HttpResponse text_answer(std::uint16_t status, std::string text) {
  kernel::HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

std::string without_url(std::string message, std::string_view url) {
  // An empty `url` is found at position 0 every time and would loop forever, hence the test. Each
  // search restarts at the front, so an occurrence that a cut has just joined together goes too.
  for (std::size_t at = message.find(url); !url.empty() && at != std::string::npos; at = message.find(url)) {
    message.erase(at, url.size());
  }
  return message;
}

bool gateway_failure(std::uint16_t status) { return status == 502 || status == 503 || status == 504; }

}  // namespace q7::proxy
