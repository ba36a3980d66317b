// Templates behind coro_sync.h: the waiting machinery shared by the primitives and Watch<T>. Included by
// coro_sync.h.
#pragma once
// Its parent first, so the part also compiles on its own (the parent includes it at its end).
#include "kernel/coro_sync.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <map>
#include <utility>
#include <vector>

namespace q7::kernel::detail {

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A suspended wait. It keeps its executor's io_context busy (as the library's own operations do), so
// `io_context::run` does not return under a task that is still waiting; and like theirs, it goes away
// with that io_context (see WaitCore::watch_context).
class Waiter {
 public:
  // `ex` is the handler's associated executor (the awaiting coroutine's).
  Waiter(WaitHandler handler, const Executor& ex);
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;

  // Completes the wait on the handler's own executor, never inline.
  void complete(boost::system::error_code ec) &&;
  asio::execution_context& context() const { return *context_; }

 private:
  WaitHandler handler_;
  Executor work_;
  asio::execution_context* context_;
};

// The waiters of one primitive, in arrival order. The primitive keeps its own fields next to them,
// guarded by the same `mutex`. Must be owned by a shared_ptr: a pending cancellation refers to it
// weakly.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  std::mutex mutex;

  // The caller holds `mutex`. Hooks the handler's cancellation slot, so a cancelled wait leaves the
  // queue and completes with operation_aborted.
  void enqueue_locked(Waiter waiter, asio::cancellation_slot slot);
  // The caller holds `mutex` and completes what it took after unlocking.
  std::optional<Waiter> take_first_locked();
  std::vector<Waiter> take_all_locked();
  std::size_t size_locked() const { return waiters_.size(); }

  // Removes the wait `id` if it is still queued and completes it with operation_aborted.
  void cancel(std::uint64_t id);

  // Called without `mutex`, before a wait from `ctx` is queued. When `ctx` shuts down, the waits of
  // its tasks still queued here are destroyed unrun, as the context destroys its own pending
  // operations. Otherwise a task parked here, holding (indirectly) the very primitive it waits on,
  // would keep itself alive for ever.
  void watch_context(asio::execution_context& ctx);
  // Destroys the queued waits that belong to `ctx`.
  void drop_waiters_of(asio::execution_context& ctx);

 private:
  std::map<std::uint64_t, Waiter> waiters_;  // ids grow, so the map is the arrival order
  std::uint64_t next_id_ = 0;
};

void complete_all(std::vector<Waiter> waiters, boost::system::error_code ec = {});

// Waits until `ready()` holds. `ready` runs under the core's lock and may take what it finds (a permit,
// the lock); it is asked once before suspending and once more when the wait is registered, and a
// wake-up after that counts as ready. Returns whether the coroutine suspended.
template <class Ready>
Task<bool> suspend_unless(WaitCore& core, Ready& ready) {
  {
    std::lock_guard lock(core.mutex);
    if (ready()) co_return false;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [&core, &ready](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        Waiter w(WaitHandler(std::move(handler)), ex);
        core.watch_context(w.context());
        std::unique_lock lock(core.mutex);
        if (ready()) {
          lock.unlock();
          std::move(w).complete({});
          return;
        }
        core.enqueue_locked(std::move(w), slot);
      },
      asio::use_awaitable);
  co_return true;
}

// Whether the running coroutine was asked to stop (its cancellation state is sticky).
Task<bool> cancellation_requested();

}  // namespace q7::kernel::detail

namespace q7::kernel {

template <class T>
struct Watch<T>::State : detail::WaitCore {
  explicit State(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;  // advanced by every publication
  bool closed = false;        // the sender is gone
};

template <class T>
Watch<T>::Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

template <class T>
Watch<T>::~Watch() {
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    woken = state_->take_all_locked();
  }
  detail::complete_all(std::move(woken));
}

template <class T>
T Watch<T>::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

template <class T>
bool Watch<T>::set_if_changed(T value) {
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->value == value) return false;
    state_->value = std::move(value);
    ++state_->version;
    woken = state_->take_all_locked();
  }
  detail::complete_all(std::move(woken));
  return true;
}

template <class T>
void Watch<T>::set(T value) {
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    woken = state_->take_all_locked();
  }
  detail::complete_all(std::move(woken));
}

template <class T>
WatchReceiver<T> Watch<T>::subscribe() const {
  WatchReceiver<T> r(state_);
  std::lock_guard lock(state_->mutex);
  r.seen_ = state_->version;
  return r;
}

template <class T>
WatchReceiver<T>::WatchReceiver(std::shared_ptr<typename Watch<T>::State> s) : state_(std::move(s)) {}

template <class T>
T WatchReceiver<T>::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

template <class T>
T WatchReceiver<T>::get_and_mark_seen() {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
  return state_->value;
}

template <class T>
bool WatchReceiver<T>::has_changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

template <class T>
Task<bool> WatchReceiver<T>::changed() {
  auto s = state_;  // kept alive for the wait even when the sender goes meanwhile
  auto ready = [&] { return s->version != seen_ || s->closed; };
  for (;;) {
    std::optional<bool> result;
    {
      std::lock_guard lock(s->mutex);
      if (s->version != seen_) {
        seen_ = s->version;
        result = true;
      } else if (s->closed) {
        result = false;
      }
    }
    if (result) co_return *result;
    co_await detail::suspend_unless(*s, ready);
  }
}

}  // namespace q7::kernel
