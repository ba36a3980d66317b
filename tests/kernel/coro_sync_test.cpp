/*
 * Tests the three coroutine primitives Watch, Notify and AsyncMutex, first step by step on an
 * io_context driven by hand, then under load on a four-thread Runtime. In the single-threaded
 * tests a task is started, poll() lets it run until it parks, the test acts on the primitive, and
 * another poll() or run() shows who woke. The threaded tests report through a promise and wait for
 * it with a time limit, so a lost wake-up fails the test. Several cases race a wait against a
 * timer, because a cancelled wait must neither swallow a wake-up nor keep a lock.
 */
#include "kernel/coro_sync.h"
#include "kernel/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace q7::kernel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Starts `f()` on a strand of `ex`, as every task of the program runs (`||` needs one on several
// threads). The callable moves into the coroutine machinery, so references it captures stay valid for
// the whole run. A failure is counted in `errors`.
template <class F>
void start(Executor ex, F f, std::atomic<int>& errors) {
  // The completion handler keeps a reference to `errors`, so the counter must still exist when the
  // task finishes.
  asio::co_spawn(asio::make_strand(ex), std::move(f), [&errors](std::exception_ptr e) {
    if (e) ++errors;
  });
}

// An io_context that ran out of work stays stopped until restarted; these run it again each time.
void poll(asio::io_context& io) {
  // Runs what is ready and returns without waiting, so a parked task stays parked and the test can
  // look at the state in between.
  io.restart();
  io.poll();
}
// Returns once no work is left. Use it when the remaining tasks are expected to finish or park,
// since a pending timer would make it wait.
void run(asio::io_context& io) {
  io.restart();
  io.run();
}
// Needed where timers take part: it waits for them, but gives up after `d` if a task is still
// pending.
void run_for(asio::io_context& io, std::chrono::steady_clock::duration d) {
  io.restart();
  io.run_for(d);
}

// Yields to the executor, so a critical section really spans a suspension point.
Task<void> yield() {
  // Posting puts the rest of the coroutine at the back of the queue, so other ready tasks get a
  // turn first.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- Watch ----

TEST(Watch, ReadersSeeTheLatestValue) {
  Watch<int> w(1);
  auto r = w.subscribe();
  EXPECT_EQ(r.get(), 1);
  EXPECT_FALSE(r.has_changed());
  w.set(2);
  w.set(3);
  EXPECT_EQ(w.get(), 3);
  EXPECT_TRUE(r.has_changed());
  // Reading with get() leaves the change pending, as the check above relies on; this call reads
  // and clears it in one step.
  EXPECT_EQ(r.get_and_mark_seen(), 3);
  EXPECT_FALSE(r.has_changed());
  // A new reader starts with the current value already seen.
  auto late = w.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), 3);
}

// The loop shows the usual reader pattern: changed() marks the value as seen and get() then reads
// it.
TEST(Watch, ChangedWaitsForAPublication) {
  asio::io_context io;
  std::atomic<int> errors{0};
  Watch<std::string> w("degraded");
  auto r = w.subscribe();
  std::vector<std::string> seen;
  start(
      io.get_executor(),
      [&]() -> Task<void> {
        while (co_await r.changed()) seen.push_back(r.get());
      },
      errors);
  // The reader has to be parked before the first set(), otherwise the test would not show that a
  // waiting reader is woken.
  poll(io);
  EXPECT_TRUE(seen.empty());
  w.set("online");
  poll(io);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "online");
  // Two publications before the reader runs: it wakes once and reads the latest.
  w.set("offline");
  w.set("degraded");
  poll(io);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "degraded");
  EXPECT_EQ(errors.load(), 0);
}

TEST(Watch, EveryReaderWakes) {
  asio::io_context io;
  std::atomic<int> errors{0};
  Watch<int> w(0);
  std::atomic<int> woke{0};
  std::vector<WatchReceiver<int>> readers;
  // The vector is filled before the tasks start, because they hold references to its elements and
  // a later reallocation would leave those dangling.
  for (int i = 0; i < 3; ++i) readers.push_back(w.subscribe());
  for (auto& r : readers) {
    start(
        io.get_executor(),
        [&]() -> Task<void> {
          if (co_await r.changed() && r.get() == 5) ++woke;
        },
        errors);
  }
  poll(io);
  EXPECT_EQ(woke.load(), 0);
  w.set(5);
  // With the three readers finished there is no work left, so run() returns by itself.
  run(io);
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(errors.load(), 0);
}

TEST(Watch, SameValueWakesNobodyAndReportsNoChange) {
  asio::io_context io;
  std::atomic<int> errors{0};
  Watch<int> w(7);
  auto r = w.subscribe();
  bool woke = false;
  start(
      io.get_executor(), [&]() -> Task<void> { woke = co_await r.changed(); }, errors);
  poll(io);
  // Storing 7 over 7 returns false and leaves the reader parked, while 8 below counts as a
  // publication.
  EXPECT_FALSE(w.set_if_changed(7));
  poll(io);
  EXPECT_FALSE(woke);
  EXPECT_FALSE(r.has_changed());
  EXPECT_TRUE(w.set_if_changed(8));
  run(io);
  EXPECT_TRUE(woke);
  EXPECT_EQ(r.get(), 8);
}

// The order of results is the point: `waiting` sees 1 (true), `behind` sees 1 after the sender is
// gone (true), then both get false. A value published just before the end is therefore not lost.
TEST(Watch, SenderGoneWakesReadersWithFalse) {
  asio::io_context io;
  std::atomic<int> errors{0};
  // Held by pointer so that the test can destroy the sender while its receivers live on.
  auto w = std::make_unique<Watch<int>>(0);
  auto waiting = w->subscribe();
  auto behind = w->subscribe();
  std::vector<bool> results;
  start(
      io.get_executor(), [&]() -> Task<void> { results.push_back(co_await waiting.changed()); }, errors);
  poll(io);
  w->set(1);  // `behind` has not seen this one yet
  poll(io);
  w.reset();
  start(
      io.get_executor(),
      [&]() -> Task<void> {
        results.push_back(co_await behind.changed());  // the unseen value comes first
        results.push_back(co_await behind.changed());  // then the end
        results.push_back(co_await waiting.changed());
      },
      errors);
  run(io);
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(behind.get(), 1);
  EXPECT_EQ(errors.load(), 0);
}

// The reader may skip values when the writer is faster, so the test demands just that values do
// not go backwards and that the final one, 2000, arrives although the sender is destroyed right
// after setting it.
TEST(Watch, ReaderOnAnotherThreadEndsOnTheLastValue) {
  Runtime rt(4);
  rt.start();
  std::atomic<int> errors{0};
  constexpr int kLast = 2000;
  auto w = std::make_unique<Watch<int>>(0);
  auto r = w->subscribe();
  std::promise<std::pair<int, bool>> outcome;
  start(
      rt.executor(),
      [&]() -> Task<void> {
        int last = 0;
        bool increasing = true;
        while (co_await r.changed()) {
          int v = r.get();
          // Tests for a step back and not for a gap, since 5 followed by 9 is legitimate.
          if (v < last) increasing = false;
          last = v;
        }
        outcome.set_value({last, increasing});
      },
      errors);
  for (int i = 1; i <= kLast; ++i) w->set(i);
  // Destroying the sender makes changed() return false, which ends the loop and lets the task
  // deliver its outcome.
  w.reset();
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [last, increasing] = f.get();
  EXPECT_EQ(last, kLast);
  EXPECT_TRUE(increasing);
  EXPECT_EQ(errors.load(), 0);
}

// A task parked on a primitive that its own state owns (as a monitor's prober waits on the monitor's
// notification) must not outlive its io_context: nothing else would ever free it.
TEST(Primitives, ParkedTasksGoAwayWithTheirIoContext) {
  // Each task below captures a shared_ptr to this owner and waits on one of its members, which
  // forms a cycle: the owner's member would have to wake the task that keeps the owner alive.
  struct Owner {
    Notify wake;
    AsyncMutex mutex;
    Watch<int> state{0};
  };
  auto owner = std::make_shared<Owner>();
  // The mutex must be taken beforehand, or the lock() task would get it at once and finish without
  // parking.
  auto held = owner->mutex.try_lock();
  std::weak_ptr<Owner> watch = owner;
  {
    asio::io_context io;
    std::atomic<int> errors{0};
    start(
        io.get_executor(), [o = owner]() -> Task<void> { co_await o->wake.notified(); }, errors);
    start(
        io.get_executor(), [o = owner]() -> Task<void> { auto g = co_await o->mutex.lock(); }, errors);
    start(
        io.get_executor(),
        [o = owner]() -> Task<void> {
          auto r = o->state.subscribe();
          co_await r.changed();
        },
        errors);
    poll(io);
    // Confirms that the lock task really is queued before the io_context goes away at the end of
    // this block.
    EXPECT_EQ(owner->mutex.waiters(), 1u);
  }
  // The guard goes first, while the mutex it unlocks still exists. After that the test's own
  // pointer is the last one, provided the coroutine frames were destroyed.
  held.reset();
  owner.reset();
  EXPECT_TRUE(watch.expired());
}

// ---- Notify ----

TEST(Notify, SeveralWakeUpsWithNobodyWaitingKeepOne) {
  asio::io_context io;
  std::atomic<int> errors{0};
  Notify n;
  // Three calls with no waiter store a single wake-up: the first task below consumes it and the
  // second one parks until the next notify_one().
  n.notify_one();
  n.notify_one();
  n.notify_one();
  int woke = 0;
  auto waiter = [&]() -> Task<void> {
    co_await n.notified();
    ++woke;
  };
  start(io.get_executor(), waiter, errors);
  poll(io);
  EXPECT_EQ(woke, 1);
  start(io.get_executor(), waiter, errors);
  poll(io);
  EXPECT_EQ(woke, 1);  // the other two wake-ups were not kept
  n.notify_one();
  run(io);
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(errors.load(), 0);
}

TEST(Notify, WakesOneWaiterAtATimeInArrivalOrder) {
  asio::io_context io;
  std::atomic<int> errors{0};
  Notify n;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    start(
        io.get_executor(),
        [&, i]() -> Task<void> {
          co_await n.notified();
          order.push_back(i);
        },
        errors);
    // Polling inside the loop parks task i before task i+1 starts, which fixes the queue order as
    // 0, 1, 2.
    poll(io);
  }
  EXPECT_TRUE(order.empty());
  n.notify_one();
  poll(io);
  EXPECT_EQ(order, (std::vector<int>{0}));
  // Two calls in a row with two tasks waiting wake both of them. Merging applies just to wake-ups
  // that find nobody waiting.
  n.notify_one();
  n.notify_one();
  run(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(errors.load(), 0);
}

TEST(Notify, LosingARaceWithATimerLeavesNoWaiterBehind) {
  asio::io_context io;
  std::atomic<int> errors{0};
  Notify n;
  std::vector<std::size_t> winners;
  start(
      io.get_executor(),
      [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        // The index tells which side won: 0 is the notification, 1 the timer. Nothing notifies
        // here, so the timer wins after 1 ms and the pending wait is cancelled.
        auto first = co_await (n.notified() || t.async_wait(asio::use_awaitable));
        winners.push_back(first.index());
        // Nobody waits now, so this wake-up is kept for the next wait instead of going to a leftover.
        n.notify_one();
        // A long second timer turns a lost wake-up into index 1 instead of a hang; the 20 s given
        // to run_for() below leaves room for it to fire.
        asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
        auto second = co_await (n.notified() || guard.async_wait(asio::use_awaitable));
        winners.push_back(second.index());
      },
      errors);
  run_for(io, 20s);
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(errors.load(), 0);
}

TEST(Notify, CancelledWaitThrowsAndKeepsTheNextWakeUp) {
  asio::io_context io;
  Notify n;
  asio::cancellation_signal stop;
  std::exception_ptr error;
  // The slot is bound to the completion handler, which is how the signal reaches the wait inside
  // the coroutine.
  asio::co_spawn(io, n.notified(),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { error = e; }));
  // The wait must be parked before the signal is emitted, so that a queued waiter is what gets
  // cancelled.
  poll(io);
  stop.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The cancelled wait must have left the queue. Otherwise this wake-up would go to it and the new
  // task below would stay parked.
  n.notify_one();
  bool woke = false;
  std::atomic<int> errors{0};
  start(
      io.get_executor(),
      [&]() -> Task<void> {
        co_await n.notified();
        woke = true;
      },
      errors);
  poll(io);
  EXPECT_TRUE(woke);
}

// Timeouts and wake-ups are made to collide many times, so that some notifications hit a waiter
// just as its timer cancels it. The final wait then shows whether the primitive is still usable.
TEST(Notify, WakeUpsRacingTimeoutsOnManyThreadsNeverStrandAWaiter) {
  Runtime rt(4);
  rt.start();
  std::atomic<int> errors{0};
  Notify n;
  std::atomic<bool> stop{false};
  std::promise<void> done;
  start(
      rt.executor(),
      [&]() -> Task<void> {
        for (int i = 0; i < 300; ++i) {
          // The timeout cycles through 0, 50 and so on up to 300 microseconds (i = 8 gives 50),
          // close to the notifier's 30 microsecond pause, so either side can win.
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(i % 7 * 50));
          co_await (n.notified() || t.async_wait(asio::use_awaitable));
        }
        stop = true;
        // Whatever happened above, one more wake-up must reach this wait.
        asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
        // Sent by the task itself, because the notifier thread may already have seen `stop` and
        // ended.
        n.notify_one();
        auto last = co_await (n.notified() || guard.async_wait(asio::use_awaitable));
        if (last.index() != 0) ++errors;
        done.set_value();
      },
      errors);
  std::thread noisy([&] {
    while (!stop) {
      n.notify_one();
      std::this_thread::sleep_for(std::chrono::microseconds(30));
    }
  });
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  // Set again here for the case where the task did not get that far; without it the join below
  // would not return.
  stop = true;
  noisy.join();
  EXPECT_EQ(errors.load(), 0);
}

// ---- AsyncMutex ----

TEST(AsyncMutex, TryLockAndGuards) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  // Moving hands over the ownership without unlocking: the source guard becomes empty and
  // try_lock() still fails until `moved` is unlocked.
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(*g);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(m.try_lock());
  moved.unlock();
  EXPECT_FALSE(moved);
  auto again = m.try_lock();
  EXPECT_TRUE(again);
}

// The mutex is held while 24 tasks queue up one by one, then released. Each holder passes it on,
// so the recorded order must be 0 to 23.
TEST(AsyncMutex, WaitersAreServedInArrivalOrderAcrossThreads) {
  Runtime rt(4);
  rt.start();
  std::atomic<int> errors{0};
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  constexpr int kWaiters = 24;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> left{kWaiters};
  std::promise<void> done;
  for (int i = 0; i < kWaiters; ++i) {
    start(
        rt.executor(),
        [&, i]() -> Task<void> {
          auto g = co_await m.lock();
          // A lone holder raises the count from 0 to 1; a higher result means that two tasks are
          // inside together.
          if (++inside != 1) ++overlaps;
          {
            // A separate lock protects the vector, so the recording stays sound even if the mutex
            // under test fails to exclude.
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          co_await yield();
          // Must come before unlock(). The next holder may start on another thread at once and
          // would otherwise count a false overlap.
          --inside;
          g.unlock();
          if (--left == 0) done.set_value();
        },
        errors);
    // The next one starts only once this one is queued, which fixes the arrival order.
    for (int spin = 0; m.waiters() != static_cast<std::size_t>(i + 1) && spin < 100000; ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    ASSERT_EQ(m.waiters(), static_cast<std::size_t>(i + 1));
  }
  held->unlock();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(errors.load(), 0);
}

// Splits an increment into read, suspend and write. Without exclusion two tasks could both read 7
// and both write 8, losing one update, so the exact total of 16 * 50 = 800 proves the mutex held
// across the suspension.
TEST(AsyncMutex, HeldAcrossSuspensionsItStillExcludes) {
  Runtime rt(4);
  rt.start();
  std::atomic<int> errors{0};
  AsyncMutex m;
  constexpr int kTasks = 16;
  constexpr int kRounds = 50;
  long counter = 0;  // deliberately not atomic: the mutex is what protects it
  std::atomic<int> left{kTasks};
  std::promise<void> done;
  for (int t = 0; t < kTasks; ++t) {
    start(
        rt.executor(),
        [&]() -> Task<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto g = co_await m.lock();
            long seen = counter;
            co_await yield();
            counter = seen + 1;
          }
          if (--left == 0) done.set_value();
        },
        errors);
  }
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The guard is scoped to the loop body, so the last task has released it before it signals
  // `done`, and try_lock() must succeed.
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(errors.load(), 0);
}

TEST(AsyncMutex, CancelledWaiterNeitherKeepsTheLockNorSkipsTheNext) {
  asio::io_context io;
  std::atomic<int> errors{0};
  AsyncMutex m;
  // Keeps the lock taken so that the first task can do nothing but queue and then lose to its 1 ms
  // timer.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::string> events;
  start(
      io.get_executor(),
      [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
        events.push_back(r.index() == 1 ? "timed out" : "locked");
      },
      errors);
  run_for(io, 5s);  // ends once the timer has won
  ASSERT_EQ(events, (std::vector<std::string>{"timed out"}));
  EXPECT_EQ(m.waiters(), 0u);
  start(
      io.get_executor(),
      [&]() -> Task<void> {
        auto g = co_await m.lock();
        events.push_back("next locked");
      },
      errors);
  poll(io);
  EXPECT_EQ(m.waiters(), 1u);
  // The release must pass over the cancelled waiter and reach the second task. A leftover entry
  // would receive the lock and nobody would give it back.
  held->unlock();
  run_for(io, 5s);
  EXPECT_EQ(events, (std::vector<std::string>{"timed out", "next locked"}));
  // The second task's guard was released when its coroutine ended, so the mutex is free again.
  EXPECT_TRUE(m.try_lock());
  EXPECT_EQ(errors.load(), 0);
}

TEST(AsyncMutex, CancelledByASignalWhileQueued) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  asio::cancellation_signal stop;
  std::exception_ptr error;
  bool got_lock = false;
  asio::co_spawn(io, m.lock(),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, AsyncMutex::Guard g) {
                   error = e;
                   got_lock = static_cast<bool>(g);
                 }));
  poll(io);
  EXPECT_EQ(m.waiters(), 1u);
  stop.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(error);
  EXPECT_FALSE(got_lock);
  EXPECT_EQ(m.waiters(), 0u);
  // With the cancelled waiter gone, unlocking finds an empty queue and leaves the mutex free.
  held->unlock();
  EXPECT_TRUE(m.try_lock());
}

// A hand-over can coincide with the timeout of the task that receives it. If the lock were granted
// to a wait that has already lost, it would have to be released again, which the closing
// try_lock() checks.
TEST(AsyncMutex, HandOversRacingTimeoutsOnManyThreadsLeaveItFree) {
  Runtime rt(4);
  rt.start();
  std::atomic<int> errors{0};
  AsyncMutex m;
  constexpr int kTasks = 8;
  std::atomic<int> left{kTasks};
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::promise<void> done;
  for (int t = 0; t < kTasks; ++t) {
    start(
        rt.executor(),
        [&, t]() -> Task<void> {
          for (int r = 0; r < 100; ++r) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::microseconds((r + t) % 5 * 40));
            auto got = co_await (m.lock() || timer.async_wait(asio::use_awaitable));
            // Index 0 means the lock was won, and the guard then lives inside `got` until the end
            // of this round. On a timeout the task goes on without having entered the section.
            if (got.index() == 0) {
              if (++inside != 1) ++overlaps;
              co_await yield();
              --inside;
            }  // the guard (if any) goes here
          }
          if (--left == 0) done.set_value();
        },
        errors);
  }
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  // An abandoned waiter would still be counted here, and a lock lost in a race would make the next
  // check fail.
  EXPECT_EQ(m.waiters(), 0u);
  EXPECT_TRUE(m.try_lock());
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace q7::kernel
