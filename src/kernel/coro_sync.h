// Coroutine synchronisation primitives shared by every module:
//  - Watch<T>: one sender publishes the latest value; receivers read it and wait for a change, and
//    learn when the sender is gone.
//  - Notify: wake-one notification that keeps one permit when nobody waits.
//  - AsyncMutex: FIFO mutex that may be held across suspension points.
// Every wait supports per-operation cancellation, so `co_await (n.notified() || timer.async_wait())`
// leaves nothing behind.
#pragma once
#include "task.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace q7::kernel {

template <class T>
class WatchReceiver;

template <class T>
class Watch {
 public:
  explicit Watch(T initial);
  ~Watch();  // the sender is gone: waiting receivers wake with false
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const;
  // Publishes `value` when it differs from the current one; returns whether it did.
  bool set_if_changed(T value);
  // Publishes `value` unconditionally (receivers see a change).
  void set(T value);
  WatchReceiver<T> subscribe() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend class WatchReceiver<T>;
};

template <class T>
class WatchReceiver {
 public:
  T get() const;  // the latest value
  // The latest value, marking it as seen.
  T get_and_mark_seen();
  bool has_changed() const;
  // Waits until a value newer than the last seen one is published (and marks it seen). Returns false
  // when the sender is gone.
  Task<bool> changed();

 private:
  friend class Watch<T>;
  explicit WatchReceiver(std::shared_ptr<typename Watch<T>::State> s);
  std::shared_ptr<typename Watch<T>::State> state_;
  std::uint64_t seen_ = 0;
};

class Notify {
 public:
  Notify();
  ~Notify();
  // Wakes one waiter; with no waiter, keeps one permit (several calls keep only one).
  void notify_one();
  // Waits for a wake-up (consumes a kept permit at once).
  Task<void> notified();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
    void unlock();
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  // Waiters are served in arrival order.
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // Tasks queued for the lock right now (diagnostics and tests).
  std::size_t waiters() const;

 private:
  void release();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace q7::kernel

#include "coro_sync_impl.h"
