#include "kernel/runtime.h"
#include "kernel/lanes.h"
#include "kernel/panic.h"
#include "kernel/bulk_placement.h"
#include "kernel/platform.h"
#include "kernel/time_slice.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace q7::kernel {
namespace {

using namespace std::chrono_literals;

// Runs `task` on `io` (single-threaded, on the test's thread) until nothing is left to do.
template <class T>
T run_on(asio::io_context& io, Task<T> task) {
  std::promise<T> result;
  auto done = result.get_future();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(v));
    }
  });
  io.restart();
  io.run();
  return done.get();
}

TEST(Blocking, ReturnsTheValueAndRunsOnAPoolThread) {
  asio::io_context io;
  auto got = run_on(
      io, []() -> Task<std::string> { co_return co_await blocking([] { return current_thread_name(); }); }());
  EXPECT_EQ(got, "q7-blocking");
}

TEST(Blocking, VoidJobRunsToItsEnd) {
  asio::io_context io;
  std::atomic<int> ran{0};
  auto got = run_on(io, [&]() -> Task<int> {
    co_await blocking([&] { ran = 1; });
    co_return ran.load();
  }());
  EXPECT_EQ(got, 1);
}

TEST(Blocking, MoveOnlyJobAndResult) {
  asio::io_context io;
  auto got = run_on(io, []() -> Task<int> {
    auto input = std::make_unique<int>(20);
    // Named first: g++ 12 destroys a capturing lambda written inside the co_await expression twice.
    auto job = [p = std::move(input)]() mutable { return std::make_unique<int>(*p + 22); };
    std::unique_ptr<int> out = co_await blocking(std::move(job));
    co_return *out;
  }());
  EXPECT_EQ(got, 42);
}

// What a job holds (a database handle, say) may block while it is destroyed: it goes on the pool, with
// the job, whether the job returned or threw, never on the caller's thread.
TEST(Blocking, TheJobAndWhatItHoldsAreReleasedOnThePool) {
  struct Noted {
    explicit Noted(std::shared_ptr<std::string> w) : where(std::move(w)) {}
    Noted(Noted&&) = default;
    std::shared_ptr<std::string> where;
    ~Noted() {
      if (where) *where = current_thread_name();
    }
  };
  for (bool throws : {false, true}) {
    asio::io_context io;
    auto where = std::make_shared<std::string>();
    auto got = run_on(io, [](std::shared_ptr<std::string> where, bool throws) -> Task<bool> {
      auto job = [held = Noted{std::move(where)}, throws] {
        if (throws) throw std::runtime_error("занято");
        return true;
      };
      try {
        co_return co_await blocking(std::move(job));
      } catch (const std::runtime_error&) {
        co_return false;
      }
    }(where, throws));
    EXPECT_EQ(got, !throws);
    EXPECT_EQ(*where, "q7-blocking") << (throws ? "job threw" : "job returned");
  }
}

// A runtime ended (sign-out, shutdown) while a task's job still runs on the pool: the job's hand-back
// holds the runtime's executors, so the runtime outlives it instead of leaving it freed memory.
TEST(Blocking, ARuntimeEndedWhileAJobRunsOutlivesTheJobsHandBack) {
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  {
    Runtime runtime(2);
    runtime.start();
    spawn(runtime.executor(), [](std::atomic<bool>& running, std::atomic<bool>& finished) -> Task<void> {
      auto job = [&running, &finished] {
        running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
      };
      co_await blocking(std::move(job));
    }(running, finished), "slow job");
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(finished) << "the runtime ended before the job handed back";
}

TEST(Blocking, RethrowsTheJobsExceptionInTheCaller) {
  asio::io_context io;
  auto got = run_on(io, []() -> Task<std::string> {
    try {
      co_await blocking([]() -> int { throw std::runtime_error("диск недоступен"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  }());
  EXPECT_EQ(got, "диск недоступен");
}

TEST(Blocking, ResumesOnTheCallersExecutorNotThePoolThread) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::promise<bool> on_strand;
  std::thread::id resumed_on;
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        co_await blocking([] { std::this_thread::sleep_for(5ms); });
        resumed_on = std::this_thread::get_id();
        on_strand.set_value(strand.running_in_this_thread());
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(on_strand.get_future().get());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Blocking, ManyConcurrentJobsFromAMultiThreadedRuntime) {
  Runtime rt(4);
  rt.start();
  constexpr int kTasks = 64;
  std::atomic<int> sum{0};
  std::atomic<int> wrong_thread{0};
  std::promise<void> all_done;
  std::atomic<int> left{kTasks};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&, i]() -> Task<void> {
          int v = co_await blocking([i] { return i; });
          if (current_thread_name() != "q7-worker") ++wrong_thread;
          sum += v;
          if (--left == 0) all_done.set_value();
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  all_done.get_future().wait();
  EXPECT_EQ(sum.load(), kTasks * (kTasks - 1) / 2);
  EXPECT_EQ(wrong_thread.load(), 0);
}

TEST(BlockingPool, GivesWaitingJobsThreadsUpToItsMaximum) {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  {
    BlockingPool pool(3);
    // Three jobs that only finish together: they need three threads at once.
    for (int i = 0; i < 3; ++i) {
      pool.submit([&] {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        if (cv.wait_for(lock, 5s, [&] { return arrived == 3; })) ++met;
      });
    }
    for (int i = 0; i < 12; ++i) {
      pool.submit([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --running;
        ++finished;
      });
    }
    EXPECT_LE(pool.threads(), 3u);
  }  // the destructor finishes the queued jobs
  EXPECT_EQ(met.load(), 3);
  EXPECT_EQ(finished.load(), 12);
  EXPECT_LE(most.load(), 3);
}

TEST(BlockingPool, IdleThreadsLeave) {
  BlockingPool pool(4, 20ms);
  std::promise<void> ran;
  std::promise<void> release;
  pool.submit([&] {
    ran.set_value();
    release.get_future().wait();
  });
  ran.get_future().wait();
  EXPECT_EQ(pool.threads(), 1u);
  release.set_value();
  for (int i = 0; i < 500 && pool.threads() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
  // And it starts again on demand.
  std::promise<std::string> name;
  pool.submit([&] { name.set_value(current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "q7-blocking");
}

TEST(Runtime, WorkersAreNamedAndStayUpWithoutWork) {
  Runtime rt(2);
  rt.start();
  std::this_thread::sleep_for(5ms);  // nothing queued: the workers must still be there afterwards
  std::promise<std::string> name;
  asio::post(rt.executor(), [&] { name.set_value(current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "q7-worker");
  rt.stop();
  rt.join();
}

// Workers take short slices, so a woken worker does not wait out a long job's slice; a pool thread a
// worker starts must not inherit them, or the long jobs would take the workers' place.
TEST(Runtime, WorkersTakeShortSlicesAndThePoolThreadsTheyStartDoNot) {
  const auto usual = platform::own_time_slice_ns();
  if (!usual) GTEST_SKIP() << "this kernel reports no time slice";
  Runtime rt(1);
  rt.start();
  BlockingPool pool(2);
  std::promise<std::optional<std::uint64_t>> on_worker;
  std::promise<std::optional<std::uint64_t>> on_pool;
  asio::post(rt.executor(), [&] {
    on_worker.set_value(platform::own_time_slice_ns());
    pool.submit([&] { on_pool.set_value(platform::own_time_slice_ns()); });
  });
  const auto worker = on_worker.get_future().get();
  const auto pooled = on_pool.get_future().get();
  rt.stop();
  rt.join();
  ASSERT_TRUE(worker && pooled);
  EXPECT_LT(*worker, *usual);
  EXPECT_EQ(*pooled, *usual);
}

// Lanes are as many as the CPUs the process may run on (a pinned process has fewer than the machine),
// never fewer than two. The count is read on the thread that builds them, here one pinned to some CPUs.
TEST(Lanes, AsManyAsTheCpusTheProcessMayRunOn) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  }
  struct Case {
    std::size_t pinned_to;
    unsigned lanes;
  };
  for (const Case& c : {Case{1, 2}, Case{2, 2}, Case{3, 3}}) {
    if (cpus.size() < c.pinned_to) continue;
    SCOPED_TRACE(c.pinned_to);
    std::promise<unsigned> built;
    std::thread pinned([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < c.pinned_to; ++i) CPU_SET(cpus[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        built.set_value(0);
        return;
      }
      Lanes lanes;
      built.set_value(lanes.size());
    });
    EXPECT_EQ(built.get_future().get(), c.lanes);
    pinned.join();
  }
  Lanes unpinned;
  EXPECT_EQ(unpinned.size(), std::max<unsigned>(2, static_cast<unsigned>(cpus.size())));
}

// A task on a lane stays on that lane's one thread across its waits: a blocking job, a timer, a
// completion handed in from another thread; another lane is another thread.
TEST(Lanes, ATaskStaysOnItsLanesThreadAcrossItsWaits) {
  Lanes lanes(2);
  lanes.start();
  struct Seen {
    std::vector<std::thread::id> threads;
    std::string name;
  };
  auto body = [](Executor ex) -> Task<Seen> {
    Seen seen;
    seen.name = current_thread_name();
    seen.threads.push_back(std::this_thread::get_id());
    co_await blocking([] { std::this_thread::sleep_for(1ms); });
    seen.threads.push_back(std::this_thread::get_id());
    asio::steady_timer timer(ex, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    seen.threads.push_back(std::this_thread::get_id());
    // Handed in from a thread of its own, as the node client's transfer thread does.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [](auto handler) {
          std::thread([handler = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(handler);
            post_from_outside(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
          }).detach();
        },
        asio::use_awaitable);
    seen.threads.push_back(std::this_thread::get_id());
    co_return seen;
  };
  std::vector<std::future<Seen>> runs;
  for (unsigned i = 0; i < 2; ++i) {
    Executor ex = lanes.next();
    runs.push_back(asio::co_spawn(ex, body(ex), asio::use_future));
  }
  std::vector<Seen> seen;
  for (auto& r : runs) seen.push_back(r.get());
  for (const Seen& s : seen) {
    EXPECT_EQ(s.name, "q7-lane");
    for (auto id : s.threads) EXPECT_EQ(id, s.threads.front());
  }
  EXPECT_NE(seen[0].threads.front(), seen[1].threads.front());
  lanes.stop();
  lanes.join();
}

// Completions posted from other threads arrive in the order they were posted, whether the executor
// carries tracked work or not; an executor that is not a lane's gets them as well.
TEST(Lanes, CompletionsPostedFromOutsideArriveInOrder) {
  Lanes lanes(1);
  lanes.start();
  asio::io_context other;
  auto other_work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });

  constexpr int kEach = 2000;
  auto run = [&](Executor ex) {
    std::vector<int> order;
    std::promise<void> done;
    std::thread poster([&] {
      for (int i = 0; i < kEach; ++i) {
        post_from_outside(ex, [&, i] {
          order.push_back(i);
          if (i == kEach - 1) done.set_value();
        });
      }
    });
    done.get_future().wait();
    poster.join();
    return order;
  };
  std::vector<int> expected(kEach);
  for (int i = 0; i < kEach; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(run(lanes.executor(0)), expected);
  EXPECT_EQ(run(asio::prefer(lanes.executor(0), asio::execution::outstanding_work.tracked)), expected);
  EXPECT_EQ(run(other.get_executor()), expected);

  other_work.reset();
  other_thread.join();
  lanes.stop();
  lanes.join();
}

// Lanes that end while one of their tasks waits for a blocking job wait for the job's hand-back.
TEST(Lanes, EndingWhileABlockingJobIsAwayWaitsForIt) {
  std::atomic<bool> job_ended{false};
  {
    Lanes lanes(1);
    lanes.start();
    std::promise<void> started;
    spawn(
        lanes.executor(0),
        [](std::promise<void>& s, std::atomic<bool>& ended) -> Task<void> {
          auto job = [&] {
            s.set_value();
            std::this_thread::sleep_for(50ms);
            ended = true;
          };
          co_await blocking(std::move(job));
        }(started, job_ended),
        "lane-job");
    started.get_future().wait();
    lanes.stop();
  }
  EXPECT_TRUE(job_ended);
}

// A bulk pool's threads have less weight than the thread that starts them, so a worker woken on their
// core runs first, and their long work gives way to clients; a usual pool's threads keep the weight
// they were started with and never give way.
TEST(BlockingPool, BulkThreadsTakeLessWeightAndUsualOnesKeepTheirs) {
  struct Case {
    BlockingPool::Priority priority;
    std::string name;
    bool lighter;
  };
  struct Seen {
    std::string name;
    int nice = 0;
    bool gives_way = false;
  };
  const int own = platform::own_nice();
  for (const auto& c : {Case{BlockingPool::Priority::Usual, "q7-blocking", false},
                        Case{BlockingPool::Priority::Bulk, "q7-bulk", true}}) {
    BlockingPool pool(2, std::chrono::seconds(10), c.priority);
    std::promise<Seen> seen;
    pool.submit([&] {
      // Returns whether or not the thread gives way: it never waits for long.
      note_answer_written();
      give_way();
      seen.set_value({current_thread_name(), platform::own_nice(), gives_way()});
    });
    const auto got = seen.get_future().get();
    EXPECT_EQ(got.name, c.name);
    if (c.lighter) {
      EXPECT_GT(got.nice, own);
    } else {
      EXPECT_EQ(got.nice, own);
    }
    EXPECT_EQ(got.gives_way, c.lighter);
    EXPECT_EQ(platform::own_nice(), own);  // the submitting thread keeps its own
    EXPECT_FALSE(gives_way());
  }
}

// Where bulk work offers its core: nowhere while no client is at work; then only on a core an answer
// was written on lately, where its client may wait, or wherever the core is not known.
TEST(GiveWay, CoresAreOfferedOnlyWhereAnswersWereWrittenLately) {
  using us = std::chrono::microseconds;
  using ms = std::chrono::milliseconds;
  using Age = std::optional<std::chrono::nanoseconds>;
  struct Case {
    const char* what;
    Age anywhere;
    Age here;
    bool core_known;
    bool offers;
  };
  const Case cases[] = {
      {"no answer yet", std::nullopt, std::nullopt, true, false},
      {"no client at work for a while", ms(60), ms(60), true, false},
      {"no client at work, core unknown", ms(60), std::nullopt, false, false},
      {"just answered on another core", us(50), std::nullopt, true, false},
      {"answered elsewhere lately, here long ago", us(400), ms(30), true, false},
      {"answered here lately", ms(2), us(800), true, true},
      {"answered here just now", us(10), us(10), true, true},
      {"answered here too long ago", ms(5), ms(5), true, false},
      {"client at work, core unknown", ms(5), std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offers_core({.anywhere = c.anywhere, .here = c.here, .core_known = c.core_known}), c.offers) << c.what;
  }
}

// Which cores bulk work runs on: all of its own while no client is at work; then all but those an
// answer was written on lately; all of them again when a client's cores are all it has.
TEST(GiveWay, BulkWorkRunsOffTheCoresAnswersWereWrittenOnLately) {
  using ms = std::chrono::milliseconds;
  using Age = std::optional<std::chrono::nanoseconds>;
  struct Case {
    const char* what;
    Age anywhere;
    std::vector<CoreAnswer> own;
    std::vector<int> runs_on;
  };
  const Case cases[] = {
      {"no answer yet", std::nullopt, {{0, std::nullopt}, {1, std::nullopt}}, {0, 1}},
      {"no client at work for a while", ms(60), {{0, ms(60)}, {1, std::nullopt}}, {0, 1}},
      {"client at work on one core", ms(2), {{0, ms(2)}, {1, std::nullopt}, {2, ms(30)}}, {1, 2}},
      {"answers on two cores lately", ms(1), {{0, ms(1)}, {1, ms(9)}, {2, ms(11)}, {3, std::nullopt}}, {2, 3}},
      {"every core a client's", ms(1), {{4, ms(1)}, {5, ms(3)}}, {4, 5}},
      {"one core of its own", ms(1), {{3, ms(1)}}, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(cores_for_bulk(c.anywhere, c.own), c.runs_on) << c.what;
}

// Whether a bulk thread's cores have room for it, from its wait for a core over each 20 ms: crowded
// once it waited more than a quarter of that, and then for a second; a first look judges nothing.
TEST(GiveWay, CoresAreCrowdedOnceTheThreadWaitsAQuarterOfTheTime) {
  const auto t0 = CoreRoom::Clock::time_point{} + 1h;
  CoreRoom fresh;
  EXPECT_TRUE(fresh.look_due(t0));
  fresh.look(t0, 5s);  // all it waited before, on a busy start
  EXPECT_TRUE(fresh.has_room(t0));
  EXPECT_FALSE(fresh.look_due(t0 + 19ms));
  EXPECT_TRUE(fresh.look_due(t0 + 20ms));

  struct Look {
    std::chrono::milliseconds at;  // since t0
    std::chrono::milliseconds waited_since_start;
    bool room_after;
  };
  CoreRoom room;
  room.look(t0, 0ms);
  const Look looks[] = {
      {20ms, 5ms, true},     // a quarter: still room
      {40ms, 11ms, false},   // 6 of 20 ms
      {60ms, 11ms, false},   // no wait now, but crowded for a second
      {1039ms, 11ms, false},
      {1040ms, 11ms, true},  // the second is over
      {1100ms, 20ms, true},  // 9 ms of a longer span (60 ms)
  };
  for (const auto& l : looks) {
    room.look(t0 + l.at, l.waited_since_start);
    EXPECT_EQ(room.has_room(t0 + l.at), l.room_after) << "at " << l.at.count() << " ms";
  }
}

// Through a bulk pool's thread: while a client is at work it runs off the client's core, and it
// takes all of its cores back once the client has been quiet.
TEST(GiveWay, BulkThreadKeepsOffTheClientsCoreWhileItIsAtWork) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one core: nowhere to keep off to";
  // Without the scheduler's counts a thread cannot tell crowded cores, and keeps all of them.
  if (!std::filesystem::exists("/proc/thread-self/schedstat")) GTEST_SKIP() << "no scheduler counts";
  std::this_thread::sleep_for(60ms);  // answers of the tests before are long past
  BlockingPool pool(1, std::chrono::seconds(10), BlockingPool::Priority::Bulk);
  // The cores the pool's thread runs on after a step of bulk work (`step`), or as it is; this thread
  // writes an answer every millisecond until then when `answering`, so a busy machine that is slow to
  // run the step does not see the client gone.
  const auto pool_cores = [&](bool step, bool answering = false) {
    std::promise<cpu_set_t> got;
    auto ready = got.get_future();
    pool.submit([&] {
      if (step) give_way();
      cpu_set_t cores;
      CPU_ZERO(&cores);
      (void)::sched_getaffinity(0, sizeof cores, &cores);
      got.set_value(cores);
    });
    while (ready.wait_for(answering ? 1ms : 1h) != std::future_status::ready) note_answer_written();
    return ready.get();
  };
  // The pool's thread starts (and takes its cores) before this thread stands in for a client on one.
  const cpu_set_t at_start = pool_cores(false);
  EXPECT_TRUE(CPU_EQUAL(&at_start, &mine));
  int client = 0;
  while (!CPU_ISSET(client, &mine)) ++client;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(client, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  note_answer_written();
  const cpu_set_t during = pool_cores(true, true);
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
  EXPECT_FALSE(CPU_ISSET(client, &during));
  EXPECT_EQ(CPU_COUNT(&during), CPU_COUNT(&mine) - 1);

  std::this_thread::sleep_for(60ms);  // longer than a client counts as at work
  const cpu_set_t after = pool_cores(true);
  EXPECT_TRUE(CPU_EQUAL(&after, &mine));
}

// A thread inherits weight and cores from whoever starts it. A pool thread started from a bulk job
// (less weight, narrowed off a client's core) still has the usual weight and all of the process's
// cores, and a bulk thread started from one takes all of the process's cores as its own.
TEST(GiveWay, ThreadsStartedFromABulkJobInheritNeitherItsWeightNorItsCores) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one core: nothing to narrow";
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  const int usual_nice = platform::own_nice();
  BlockingPool plain(2);
  BlockingPool bulk(1, std::chrono::seconds(10), BlockingPool::Priority::Bulk);
  BlockingPool other_bulk(1, std::chrono::seconds(10), BlockingPool::Priority::Bulk);
  struct Seen {
    int nice = 0;
    cpu_set_t cores;
  };
  const auto seen_here = [] {
    Seen s;
    s.nice = platform::own_nice();
    CPU_ZERO(&s.cores);
    (void)::sched_getaffinity(0, sizeof s.cores, &s.cores);
    return s;
  };
  std::promise<Seen> in_bulk, in_plain, in_other_bulk;
  bulk.submit([&] {
    // As placement narrows a bulk thread off a client's core.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
    in_bulk.set_value(seen_here());
    plain.submit([&] { in_plain.set_value(seen_here()); });
    other_bulk.submit([&] { in_other_bulk.set_value(seen_here()); });
  });
  const Seen b = in_bulk.get_future().get();
  ASSERT_GT(b.nice, usual_nice);
  ASSERT_EQ(CPU_COUNT(&b.cores), 1);
  const Seen p = in_plain.get_future().get();
  EXPECT_EQ(p.nice, usual_nice);
  EXPECT_TRUE(CPU_EQUAL(&p.cores, &mine));
  const Seen o = in_other_bulk.get_future().get();
  EXPECT_TRUE(CPU_EQUAL(&o.cores, &mine));
}

TEST(Spawn, CancelledTaskEndsQuietly) {
  asio::io_context io;
  asio::cancellation_signal stop;
  bool saw_abort = false;
  bool reached_end = false;
  // The callable outlives the coroutine: its captures are reached through it.
  auto body = [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
      co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      saw_abort = e.code() == asio::error::operation_aborted;
      throw;
    }
    reached_end = true;
  };
  spawn(io.get_executor(), body(), "ожидание", stop.slot());
  io.poll();
  stop.emit(asio::cancellation_type::terminal);
  io.run();  // returns: the task is over and the process still lives
  EXPECT_TRUE(saw_abort);
  EXPECT_FALSE(reached_end);
}

TEST(Spawn, TaskThatEndsNormallyLeavesNothingBehind) {
  asio::io_context io;
  int steps = 0;
  auto body = [&]() -> Task<void> {
    ++steps;
    co_return;
  };
  spawn(io.get_executor(), body(), "короткая");
  io.run();
  EXPECT_EQ(steps, 1);
}

TEST(SpawnDeathTest, ExceptionEscapingATaskIsAPanicNamingTheTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(2);
        rt.start();
        spawn(
            rt.executor(),
            []() -> Task<void> {
              co_await blocking([] {});
              throw std::runtime_error("boom-in-task");
            }(),
            "probe-loop");
        std::this_thread::sleep_for(10s);
      },
      "panic: .*probe-loop.*boom-in-task");
}

TEST(SpawnDeathTest, OperationAbortedFromATaskIsQuiet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child so that a wrong panic could not take the test process down.
  EXPECT_EXIT(
      {
        asio::io_context io;
        spawn(
            io.get_executor(),
            []() -> Task<void> {
              throw boost::system::system_error(asio::error::operation_aborted);
              co_return;
            }(),
            "отменённая");
        io.run();
        std::exit(7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace q7::kernel
