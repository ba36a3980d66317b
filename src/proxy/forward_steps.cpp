/*
 * Waits a bounded time for offline handlers, checks who is calling, and turns the status of a node
 * answer into follow-up work. The session lookups go through `kernel::blocking`, off the
 * coroutine's own executor. After an answer, `stamps_due` tells without a coroutine whether
 * `stamp_online_work` has to be awaited.
 */
#include "proxy/forward_steps.h"

#include "kernel/node_paths.h"
#include "kernel/runtime.h"
#include "proxy/constants.h"
#include "proxy/ui_prefs.h"
#include "session/session_manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace q7::proxy {

// Does not tell why it ended: handlers found, no account with a user id, or rounds used up. A
// caller must look at the handlers again.
kernel::Task<void> wait_for_handlers(std::shared_ptr<const Host> host) {
  for (int round = 0; round < kHandlerWaitRounds; ++round) {
    if (!host->offline_handlers().empty()) co_return;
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

namespace {

// 502, 503 or 504: a gateway before the node answered for it.
bool gateway_failure(std::uint16_t status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

// A 404 or 500 still counts as reaching the node; a 503 reports nothing here, not even a failure.
void note_node_answer(const Host& host, std::uint16_t status) {
  if (!gateway_failure(status)) host.net.report_success();
}

namespace {

bool touch_due(const Host& host, std::string_view path, std::uint16_t status) {
  const bool ok = status >= 200 && status <= 299;
  return ok && !kernel::node_paths::public_path(path) && host.touched && host.sessions->touch_due();
}

}  // namespace

bool stamps_due(const Host& host, std::string_view path, std::uint16_t status) {
  return host.prefs->flag.load() || touch_due(host, path, status);
}

Task<void> stamp_online_work(std::shared_ptr<const Host> host, std::string_view path, std::uint16_t status) {
  // `flush_soon` does nothing while the flag is down.
  if (host->prefs->flag.load()) co_await ui_prefs::flush_soon(host);
  // Asked afresh: the flag alone may have led here, and the flush may have taken a while.
  if (touch_due(*host, path, status)) {
    kernel::Executor ex = co_await boost::asio::this_coro::executor;
    host->touched(std::move(ex));
  }
}

}  // namespace q7::proxy
