#include "app/shutdown.h"

#include "app/launch.h"
#include "kernel/log.h"
#include "kernel/panic.h"
#include "kernel/runtime.h"
#include "kernel/coro_sync.h"
#include "migrate/driver.h"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>
#include <thread>

namespace q7::desktop {

namespace {

// Re-arms itself after every signal, so the handlers stay installed for the rest of the process and
// a repeated signal is absorbed instead of killing the process mid-drain.
struct SignalWatch {
  std::shared_ptr<boost::asio::signal_set> signals;
  std::shared_ptr<kernel::Notify> fired;

  void operator()(const boost::system::error_code& ec, int) const {
    if (ec == boost::asio::error::operation_aborted) return;
    fired->notify_one();
    signals->async_wait(SignalWatch{signals, fired});
  }
};

// A duration as a short text: "3s", "1.5s", "200ms".
std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace

std::atomic<bool>& stop_flag() {
  // One flag for the whole program: the migration's imports read it between their steps.
  return migrate::SHUTDOWN;
}

struct ShutdownSignal::State {
  std::shared_ptr<kernel::Notify> fired = std::make_shared<kernel::Notify>();
};

std::shared_ptr<ShutdownSignal> ShutdownSignal::arm(kernel::Executor ex, bool watch_stdin) {
  auto out = std::make_shared<ShutdownSignal>();
  out->state_ = std::make_shared<State>();
  auto fired = out->state_->fired;

  auto signals = std::make_shared<boost::asio::signal_set>(ex);
  for (int sig : {SIGINT, SIGTERM}) {
    boost::system::error_code ec;
    signals->add(sig, ec);
    // Without a handler for this signal there is nothing to wait for: that branch ends at once.
    if (ec) fired->notify_one();
  }
  signals->async_wait(SignalWatch{signals, fired});

  if (watch_stdin) {
    // A blocking read works for every kind of standard input (pipe, terminal, file), which the
    // reactor cannot promise; the job ends only with the input.
    kernel::BlockingPool::shared().submit([fired] {
      std::array<char, kStdinChunk> buf{};
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      log::info("q7_desktop", "оболочка закрылась — выходим");
      fired->notify_one();
    });
  }
  return out;
}

kernel::Task<void> ShutdownSignal::fired() {
  auto fired = state_->fired;
  co_await fired->notified();
  // Whoever waits next learns it at once too.
  fired->notify_one();
}

kernel::Task<void> shutdown_signal(bool watch_stdin) {
  auto signal = ShutdownSignal::arm(co_await boost::asio::this_coro::executor, watch_stdin);
  co_await signal->fired();
}

void on_shutdown() {
  (void)stop_flag().exchange(true);
  try {
    std::thread([] {
      kernel::set_thread_name("q7-exit-watchdog");
      exit_watchdog();
    }).detach();
  } catch (const std::system_error& e) {
    kernel::panic(fmt::format("сторож выхода не запущен: {}", e.what()));
  }
}

void exit_watchdog(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  log::warn("q7_desktop",
            fmt::format("фоновая работа не остановилась за {} — выходим, она повторится при запуске",
                        short_duration(delay)));
  end_process(0);
}

}  // namespace q7::desktop
