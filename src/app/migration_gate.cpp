/*
 * Holds callers back while a first migration runs, using one watched flag in a process-wide gate.
 * expect_first_migration raises it, finish lowers it, and wait_done sleeps until it falls or the
 * limit passes.
 */
#include "app/migration_gate.h"

#include "kernel/race.h"
#include "migrate/driver.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace q7::desktop::wiring {

void MigrationGate::expect() {
  running_.set_if_changed(true);
}

void MigrationGate::finish() {
  running_.set_if_changed(false);
}

bool MigrationGate::running() const {
  return running_.get();
}

kernel::Task<bool> MigrationGate::wait_done(std::chrono::milliseconds limit) {
  // Subscribing before reading means an end that comes between the two is not missed.
  auto rx = running_.subscribe();
  if (!rx.get()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  for (;;) {
    auto which = co_await kernel::first_of(rx.changed(), timer.async_wait(boost::asio::use_awaitable));
    // Index 1 is the timer. The flag is read again even then, so an end that coincides with the
    // limit still counts. A change that leaves the flag raised loops on with the same timer,
    // keeping one limit for the whole wait.
    if (which.index() == 1 || !std::get<0>(which) || !rx.get()) co_return !rx.get();
  }
}

MigrationGate& migration_state() {
  static MigrationGate gate;
  return gate;
}

void expect_first_migration(const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir) {
  if (migrate::needed_for(legacy_root, data_dir / "migration", std::nullopt)) migration_state().expect();
}

}  // namespace q7::desktop::wiring
