/*
 * Parks coroutines until a wake-up, a lock or an abort reaches them, without blocking a thread.
 * Each wait is a Waiter in its primitive's WaitCore; whoever takes it out under the core's mutex
 * owns it, so a wake-up, a cancel and a context's shutdown cannot finish the same wait twice.
 * Completion comes after the mutex is released and is posted to the waiter's own executor. Notify
 * adds a kept permit and AsyncMutex a locked flag, and both pass on what a woken task received if
 * it was cancelled meanwhile.
 */
#include "kernel/coro_sync.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace q7::kernel {

namespace detail {

// The tracked work keeps the context's run() from returning while the wait is parked, when nothing
// else may be pending there.
Waiter::Waiter(WaitHandler handler, const Executor& ex)
    : handler_(std::move(handler)),
      work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
      context_(&asio::query(ex, asio::execution::context)) {}

void Waiter::complete(boost::system::error_code ec) && {
  // The work moves into a local so it lasts until the handler is queued. post never runs the
  // handler inside this call, so a waker is not re-entered by the coroutine it wakes.
  auto work = std::move(work_);
  asio::post(work, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
}

namespace {

// Sits in the waiting operation's cancellation slot. It stays there after the wait ends (the slot
// belongs to the caller), so it finds its wait by id and does nothing once the wait is gone.
struct CancelWait {
  // Weak, because the slot may outlive the primitive and must not keep it alive.
  std::weak_ptr<WaitCore> core;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const {
    constexpr auto kHonoured =
        asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
    if ((type & kHonoured) == asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->cancel(id);
  }
};

}  // namespace

void WaitCore::enqueue_locked(Waiter waiter, asio::cancellation_slot slot) {
  // Ids rise with each wait, so the lowest one is the oldest waiter, which take_first_locked hands
  // out first.
  std::uint64_t id = ++next_id_;
  if (slot.is_connected()) slot.template emplace<CancelWait>(weak_from_this(), id);
  waiters_.emplace(id, std::move(waiter));
}

std::optional<Waiter> WaitCore::take_first_locked() {
  if (waiters_.empty()) return std::nullopt;
  auto node = waiters_.extract(waiters_.begin());
  return std::move(node.mapped());
}

std::vector<Waiter> WaitCore::take_all_locked() {
  std::vector<Waiter> all;
  all.reserve(waiters_.size());
  for (auto& [id, w] : waiters_) all.push_back(std::move(w));
  waiters_.clear();
  return all;
}

void WaitCore::cancel(std::uint64_t id) {
  std::optional<Waiter> gone;
  {
    std::lock_guard lock(mutex);
    auto node = waiters_.extract(id);
    // Empty when a wake-up took the waiter first. The cancel then changes nothing here, and the
    // woken task learns of it through cancellation_requested.
    if (!node.empty()) gone.emplace(std::move(node.mapped()));
  }
  if (gone) std::move(*gone).complete(asio::error::operation_aborted);
}

namespace {

// Per execution context: the primitives that have held waits of its tasks.
class WaitRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void track(const std::shared_ptr<WaitCore>& core) {
    std::lock_guard lock(mutex_);
    if (cores_.size() >= next_prune_) {
      std::erase_if(cores_, [](const auto& entry) { return entry.second.expired(); });
      // Doubling keeps the sweeps rare: 64 entries with 40 live leave the next sweep at 80, with
      // 10 live at 64 again.
      next_prune_ = std::max<std::size_t>(64, cores_.size() * 2);
    }
    auto [it, added] = cores_.try_emplace(core.get(), core);
    if (!added && it->second.expired()) it->second = core;  // a new primitive at a freed address
  }

 private:
  // Parked handlers hold work on this context, so they must go before it does. The strong
  // references keep each core alive through its drop, and mutex_ is released first because
  // destroying coroutines can run other code.
  void shutdown() override {
    std::vector<std::shared_ptr<WaitCore>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& [key, weak] : cores_) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
      cores_.clear();
    }
    for (auto& c : live) c->drop_waiters_of(context());
  }

  std::mutex mutex_;
  std::map<const WaitCore*, std::weak_ptr<WaitCore>> cores_;
  std::size_t next_prune_ = 64;
};

asio::execution_context::id WaitRegistry::id;

}  // namespace

// The service is created on a context's first wait. The core must be owned by a shared_ptr, or
// shared_from_this throws.
void WaitCore::watch_context(asio::execution_context& ctx) {
  asio::use_service<WaitRegistry>(ctx).track(shared_from_this());
}

void WaitCore::drop_waiters_of(asio::execution_context& ctx) {
  std::vector<Waiter> dropped;
  {
    std::lock_guard lock(mutex);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // A primitive may hold waits from several contexts; those of the others stay queued. The
      // dropped ones are destroyed without their handlers being called.
      if (&it->second.context() == &ctx) {
        dropped.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, unlocked: their coroutines end with them and may touch this primitive.
}

void complete_all(std::vector<Waiter> waiters, boost::system::error_code ec) {
  for (auto& w : waiters) std::move(w).complete(ec);
}

// Needed after a successful wake-up, whose empty error code cannot tell that a cancel arrived
// between the wake-up and the resumption.
Task<bool> cancellation_requested() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

namespace {

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

// ---- Notify ----

struct Notify::State : detail::WaitCore {
  bool permit = false;

  // Looking for a waiter and keeping the permit happen under one lock. In two steps, a task could
  // queue in between and sleep beside a kept permit.
  void wake_one() {
    std::optional<detail::Waiter> w;
    {
      std::lock_guard lock(mutex);
      w = take_first_locked();
      if (!w) permit = true;
    }
    if (w) std::move(*w).complete({});
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  std::vector<detail::Waiter> left;
  {
    std::lock_guard lock(state_->mutex);
    left = state_->take_all_locked();
  }
  detail::complete_all(std::move(left), asio::error::operation_aborted);
}

void Notify::notify_one() {
  state_->wake_one();
}

Task<void> Notify::notified() {
  // This copy keeps the state alive if the Notify is destroyed during the wait.
  auto s = state_;
  auto take_permit = [&st = *s] { return std::exchange(st.permit, false); };
  bool waited = co_await detail::suspend_unless(*s, take_permit);
  if (!waited) co_return;
  // Woken, but the caller gave up meanwhile (the other side of `||` won): its result is dropped, so
  // hand the wake-up on rather than lose it.
  bool dropped = co_await detail::cancellation_requested();
  if (dropped) {
    s->wake_one();
    throw_aborted();
  }
}

// ---- AsyncMutex ----

struct AsyncMutex::State {
  struct Core : detail::WaitCore {
    bool locked = false;
  };
  std::shared_ptr<Core> core = std::make_shared<Core>();
};

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}

// Aborts the queued tasks, which hold their own reference to the core. A Guard has only a plain
// pointer to the mutex, so the mutex must outlive every held Guard.
AsyncMutex::~AsyncMutex() {
  std::vector<detail::Waiter> left;
  {
    std::lock_guard lock(state_->core->mutex);
    left = state_->core->take_all_locked();
  }
  detail::complete_all(std::move(left), asio::error::operation_aborted);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto core = state_->core;
  auto take = [&c = *core] {
    if (c.locked) return false;
    c.locked = true;
    return true;
  };
  bool waited = co_await detail::suspend_unless(*core, take);
  // From here the lock is ours: taken at once, or handed over by the previous holder.
  Guard guard(this);
  if (waited) {
    // The guard already owns the lock here, so an exception from this await releases it too.
    bool dropped = co_await detail::cancellation_requested();
    if (dropped) {
      guard.unlock();  // passes it to the next in line
      throw_aborted();
    }
  }
  co_return guard;
}

// Cannot overtake the queue, since locked stays true while it passes from holder to waiter.
std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->core->mutex);
  if (state_->core->locked) return std::nullopt;
  state_->core->locked = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(state_->core->mutex);
  return state_->core->size_locked();
}

// With A holding and B, then C queued, A's release completes B and leaves locked true, B's does
// the same for C, and C's clears it.
void AsyncMutex::release() {
  auto& c = *state_->core;
  std::optional<detail::Waiter> next;
  {
    std::lock_guard lock(c.mutex);
    next = c.take_first_locked();
    // With a waiter the lock stays taken and passes straight to it, so nobody can overtake the queue.
    if (!next) c.locked = false;
  }
  if (next) std::move(*next).complete({});
}

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  // A lock already held is released before the other is taken over; without this check,
  // self-assignment would release the guard's own lock.
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() {
  // Clearing the pointer first makes a second unlock, or the destructor after one, do nothing.
  // Otherwise it could release a lock that now belongs to another task.
  if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->release();
}

}  // namespace q7::kernel
