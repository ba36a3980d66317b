/*
 * Reads wall time for stamps but sleeps on a steady timer, so resetting the system time neither
 * stretches nor cuts a wait.
 */
#include "sync/engine/clock.h"

#include "kernel/time.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace q7::sync::engine {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return kernel::now_ms(); }
  kernel::Task<void> sleep(std::chrono::milliseconds d, WaitKind) override {
    // Runs on the awaiting coroutine's own executor, suspending it without blocking a thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Built once, on the first call, even if threads race; callers can share it because it holds no
  // state.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace q7::sync::engine
