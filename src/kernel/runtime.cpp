#include "kernel/runtime.h"

#include "kernel/panic.h"
#include "kernel/time_slice.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace q7::kernel {

struct BlockingPool::State {
  State(unsigned max, std::chrono::milliseconds idle_for, Priority p)
      : max_threads(std::max(max, 1u)), idle(idle_for), priority(p) {}

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_gone;
  std::deque<std::move_only_function<void()>> jobs;
  const unsigned max_threads;
  const std::chrono::milliseconds idle;
  const Priority priority;
  unsigned threads = 0;
  unsigned idle_threads = 0;  // threads waiting for a job (woken ones included until they run)
  bool stopping = false;

  // Body of one pool thread: runs jobs until it has waited `idle` for one, or the pool stops.
  static void serve(std::shared_ptr<State> s);
};

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle, Priority priority)
    : state_(std::make_shared<State>(max_threads, idle, priority)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  // Threads drain the queue before they leave.
  state_->all_gone.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  // Every queued job beyond the threads already waiting gets a thread of its own, up to the maximum;
  // the rest wait for a thread to come free.
  if (state_->jobs.size() + 1 > state_->idle_threads && state_->threads < state_->max_threads) {
    ++state_->threads;
    try {
      std::thread(&State::serve, state_).detach();
    } catch (const std::system_error&) {
      --state_->threads;
      // With no thread at all the job would never run; with some, it waits for one of them.
      if (state_->threads == 0) throw;
    }
  }
  state_->jobs.push_back(std::move(job));
  lock.unlock();
  state_->work_ready.notify_one();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: the process may end while a blocking job still runs, and exit must not wait for it.
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

BlockingPool& BlockingPool::bulk() {
  // Never destroyed, as `shared`.
  static BlockingPool* const pool = new BlockingPool(512, std::chrono::seconds(10), Priority::Bulk);
  return *pool;
}

namespace detail {
namespace {

// Jobs on the pool that still hold executors of an execution context, by context. A runtime that ends
// while one of its tasks' jobs runs (its io_context stopped, not run to completion) waits for them
// before its io_context goes: the job's hand-back posts there and releases a strand of it.
struct JobsAway {
  std::mutex mutex;
  std::condition_variable left;
  std::unordered_map<const void*, std::size_t> by_context;

  void add(const void* context) {
    std::lock_guard lock(mutex);
    ++by_context[context];
  }
  void remove(const void* context) {
    {
      std::lock_guard lock(mutex);
      if (auto it = by_context.find(context); it != by_context.end() && --it->second == 0) by_context.erase(it);
    }
    left.notify_all();
  }
  // False when some are still away after `limit`.
  bool wait_for(const void* context, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return left.wait_for(lock, limit, [&] { return !by_context.contains(context); });
  }
};

JobsAway& jobs_away() {
  // Never destroyed, as the pool itself: a job may still hand back while the process ends.
  static JobsAway* const away = new JobsAway();
  return *away;
}

// Hands the job to the blocking pool and completes the caller's handler on the caller's own executor.
// The tracked work keeps that executor's io_context running while the job is away.
struct InitiateBlocking {
  BlockingPool* pool;

  template <class Handler>
  void operator()(Handler handler, std::move_only_function<void()> job) const {
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    const void* context = &asio::query(work, asio::execution::context_as<asio::execution_context&>);
    using Work = decltype(work);
    struct Away {
      Handler handler;
      std::move_only_function<void()> job;
      Work work;
    };
    auto away = std::make_unique<Away>(Away{std::move(handler), std::move(job), std::move(work)});
    jobs_away().add(context);
    try {
      pool->submit([away = std::move(away), context]() mutable {
        std::exception_ptr error;
        try {
          away->job();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(away->work,
                   [handler = std::move(away->handler), error]() mutable { std::move(handler)(error); });
        // Everything that refers to the caller's context is let go before the context may end.
        away.reset();
        jobs_away().remove(context);
      });
    } catch (...) {
      jobs_away().remove(context);
      throw;
    }
  }
};

}  // namespace

Task<void> run_blocking(BlockingPool& pool, std::move_only_function<void()> job) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      InitiateBlocking{&pool}, asio::use_awaitable, std::move(job));
}

}  // namespace detail

void BlockingPool::State::serve(std::shared_ptr<State> s) {
  const bool bulk = s->priority == Priority::Bulk;
  set_thread_name(bulk ? "q7-bulk" : "q7-blocking");
  // Started from a worker, the thread has the worker's short slices; its long jobs must not take a
  // worker's place on waking.
  ask_for_usual_time_slices();
  if (bulk) take_less_weight();
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->jobs.empty()) {
      {
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
      }
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle_threads;
    bool woken = s->work_ready.wait_for(lock, s->idle, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle_threads;
    if (!woken) break;  // idle for too long: leave
  }
  if (--s->threads == 0) s->all_gone.notify_all();
}

namespace {

unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned workers)
    : io_(static_cast<int>(worker_count(workers))), workers_(worker_count(workers)) {}

Runtime::~Runtime() {
  stop();
  join();
  // Jobs of this runtime's tasks still on the pool hand back into its io_context: it stays until they
  // have. A job stuck for longer is not waited for at shutdown.
  const void* context = &static_cast<asio::execution_context&>(io_);
  if (!detail::jobs_away().wait_for(context, std::chrono::seconds(30))) {
    fmt::print(stderr, "q7: a blocking job outlives its runtime\n");
  }
}

void Runtime::start() {
  if (started_) return;
  started_ = true;
  work_ = asio::prefer(io_.get_executor(), asio::execution::outstanding_work.tracked);
  threads_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      set_thread_name("q7-worker");
      // A worker sleeps between short handlers; woken on a core busy with a long job (a store
      // transaction, a page being read), it takes the core at once instead of waiting out that job's
      // slice (some 3 ms), which is how a request answered during a first sync got its tail.
      ask_for_short_time_slices();
      // Handlers do not throw: background tasks end in `spawn`'s completion. Anything else reaching
      // here is a bug that must not pass silently.
      try {
        io_.run();
      } catch (const std::exception& e) {
        panic(e.what());
      } catch (...) {
        panic_without_message();
      }
    });
  }
}

void Runtime::stop() {
  work_ = Executor{};
  io_.stop();
}

void Runtime::join() {
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a worker stopping its own runtime cannot wait for itself
    } else {
      t.join();
    }
  }
  threads_.clear();
}

namespace {

std::atomic<std::size_t> g_live_tasks{0};

// Counts one spawned task from its start until its completion handler is gone (run or destroyed).
struct LiveTask {
  LiveTask() { g_live_tasks.fetch_add(1, std::memory_order_relaxed); }
  ~LiveTask() { g_live_tasks.fetch_sub(1, std::memory_order_relaxed); }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
};

// Completion of a background task: cancellation is a normal end, anything else ends the program.
struct TaskDone {
  std::string name;
  std::source_location where;
  std::shared_ptr<LiveTask> live = std::make_shared<LiveTask>();

  void operator()(std::exception_ptr error) const {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return;
      panic(fmt::format("фоновая задача {} завершилась ошибкой: {}", name, e.what()), where);
    } catch (const std::exception& e) {
      panic(fmt::format("фоновая задача {} завершилась ошибкой: {}", name, e.what()), where);
    } catch (...) {
      panic(fmt::format("фоновая задача {} завершилась исключением без текста", name), where);
    }
  }
};

}  // namespace

std::size_t live_tasks() {
  return g_live_tasks.load(std::memory_order_relaxed);
}

// Each task gets a strand of its own (a strand of a strand still runs in the outer one's order). On the
// multi-threaded io_context a cancellation, as `a || b` emits it when one side ends, must not run
// concurrently with the other side's completion; Asio does not guard that, the strand does.
void spawn(Executor ex, Task<void> task, std::string_view name, std::source_location where) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), TaskDone{std::string(name), where});
}

void spawn(Executor ex, Task<void> task, std::string_view name, asio::cancellation_slot stop,
           std::source_location where) {
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 asio::bind_cancellation_slot(stop, TaskDone{std::string(name), where}));
}

}  // namespace q7::kernel
