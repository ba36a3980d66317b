/*
 * Holds one optional disk behind a shared mutex and mirrors its presence in a watch flag. set()
 * and clear() change both, get() copies the value out, and get_for_write() sleeps on the flag
 * until a disk arrives or its timer fires.
 */
#include "app/late_disk.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace q7::desktop::wiring {

LateDisk::LateDisk() = default;

void LateDisk::set(sync::disk::Disk disk) {
  {
    std::unique_lock lock(mutex_);
    current_ = std::move(disk);
  }
  ready_.set(true);
}

void LateDisk::clear() {
  ready_.set(false);
  // Declared before the lock, so destroyed after it: the detached disk's destructor runs with the
  // mutex already released.
  std::optional<sync::disk::Disk> gone;
  std::unique_lock lock(mutex_);
  gone.swap(current_);
}

std::optional<sync::disk::Disk> LateDisk::get() const {
  std::shared_lock lock(mutex_);
  return current_;
}

kernel::Task<std::optional<sync::disk::Disk>> LateDisk::get_for_write(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto rx = ready_.subscribe();
  if (rx.get_and_mark_seen()) co_return get();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  for (;;) {
    auto which = co_await (rx.changed() || timer.async_wait(boost::asio::use_awaitable));
    if (which.index() == 1 || !std::get<0>(which) || rx.get()) break;
  }
  co_return get();
}

}  // namespace q7::desktop::wiring
