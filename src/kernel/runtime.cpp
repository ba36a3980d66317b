#include "kernel/runtime.h"
#include "kernel/blocking_jobs.h"

#include "kernel/lanes.h"
#include "kernel/panic.h"
#include "kernel/platform.h"
#include "kernel/time_slice.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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
#include <shared_mutex>
#include <system_error>
#include <thread>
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

namespace {

// Starts threads for a caller that has less weight than usual (a bulk thread). A thread inherits its
// weight and its cores from whoever starts it, and an ordinary user cannot give a thread its weight
// back: a pool thread started from a bulk job would serve every later job at a bulk thread's weight.
// Its own thread is started by the first pool made, from a thread of usual weight (bulk threads only
// exist once a pool has made them).
class NeutralStarter {
 public:
  static NeutralStarter& get() {
    // Never destroyed: a start may be asked for while the process ends.
    static NeutralStarter* const starter = new NeutralStarter();
    return *starter;
  }

  void start(std::move_only_function<void()> body) {
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(std::move(body));
    }
    ready_.notify_one();
  }

 private:
  NeutralStarter() { std::thread([this] { run(); }).detach(); }

  void run() {
    set_thread_name("q7-starter");
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !bodies_.empty(); });
      auto body = std::move(bodies_.front());
      bodies_.pop_front();
      lock.unlock();
      // Shared, so a start that fails leaves the body here to run.
      auto held = std::make_shared<std::move_only_function<void()>>(std::move(body));
      try {
        std::thread([held] { (*held)(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the pool's thread body runs here until it leaves (idle, or the pool
        // stops), so the job it was started for still runs.
        (*held)();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> bodies_;
};

}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle, Priority priority)
    : state_(std::make_shared<State>(max_threads, idle, priority)) {
  if (!gives_way()) (void)NeutralStarter::get();
}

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
      if (gives_way()) {
        NeutralStarter::get().start([s = state_] { State::serve(s); });
      } else {
        std::thread(&State::serve, state_).detach();
      }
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
        // The lambda holds the tracked work until the caller has resumed.
        post_from_outside(away->work, [handler = std::move(away->handler), error, work = away->work]() mutable {
          std::move(handler)(error);
        });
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
  return std::max(2u, platform::usable_cpus());
}

// Body of a worker or lane thread.
void run_loop(asio::io_context& io) {
  // A worker sleeps between short handlers; woken on a core busy with a long job (a store
  // transaction, a page being read), it takes the core at once instead of waiting out that job's
  // slice (some 3 ms), which is how a request answered during a first sync got its tail.
  ask_for_short_time_slices();
  // Handlers do not throw: background tasks end in `spawn`'s completion. Anything else reaching
  // here is a bug that must not pass silently.
  try {
    io.run();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic_without_message();
  }
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a worker stopping its own runtime cannot wait for itself
    } else {
      t.join();
    }
  }
  threads.clear();
}

}  // namespace

bool wait_for_blocking_jobs(const asio::execution_context& context, std::chrono::milliseconds limit) {
  return detail::jobs_away().wait_for(&context, limit);
}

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
      run_loop(io_);
    });
  }
}

void Runtime::stop() {
  work_ = Executor{};
  io_.stop();
}

void Runtime::join() {
  join_all(threads_);
}

namespace {

// A lane's inbox for completions posted from other threads. Asio wakes a loop sleeping in its reactor
// while it still holds the scheduler's lock, so the woken thread at once sleeps again on that lock
// until the poster lets go: two thread switches per completion on a machine where each is dear. Here
// the poster only queues under a lock of its own and rings the lane's bell after letting go of it; the
// lane answers the bell from its reactor, on its own thread.
struct Inbox {
  explicit Inbox(asio::io_context& io) : bell(io) {}

  ~Inbox() { platform::close_ring_end(bell_fds); }

  void push(std::move_only_function<void()> fn) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = waiting.empty();
      waiting.push_back(std::move(fn));
    }
    if (first) platform::ring(bell_fds);
  }

  // Answers the bell for as long as the lane runs (lane thread).
  void listen() {
    bell.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      // The bell is silenced before the queue is taken: whatever comes after rings it anew.
      platform::silence(bell_fds);
      {
        std::lock_guard lock(mutex);
        running.swap(waiting);
      }
      for (auto& fn : running) fn();
      running.clear();
      listen();
    });
  }

  asio::posix::stream_descriptor bell;
  platform::Bell bell_fds;
  std::mutex mutex;
  std::vector<std::move_only_function<void()>> waiting;  // under mutex
  std::vector<std::move_only_function<void()>> running;  // lane thread only
};

// The lanes' inboxes by io_context, for `post_from_outside`.
struct InboxRegistry {
  std::shared_mutex mutex;
  std::vector<std::pair<const void*, Inbox*>> inboxes;
};

InboxRegistry& inbox_registry() {
  // Never destroyed: a completion may be posted while the process ends.
  static InboxRegistry* const registry = new InboxRegistry();
  return *registry;
}

}  // namespace

struct Lanes::State {
  struct Lane {
    // Hint 1: the scheduler knows one thread runs it and never wakes another to carry on.
    asio::io_context io{1};
    Executor work;  // keeps the lane running while empty
    Inbox inbox{io};
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::thread> threads;
  std::atomic<unsigned> turn{0};
  bool started = false;
};

Lanes::Lanes(unsigned count) : state_(std::make_unique<State>()) {
  const unsigned n = worker_count(count);
  state_->lanes.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    auto lane = std::make_unique<State::Lane>();
    lane->inbox.bell_fds = platform::open_bell();
    lane->inbox.bell.assign(lane->inbox.bell_fds.wait_fd);
    state_->lanes.push_back(std::move(lane));
  }
  auto& registry = inbox_registry();
  std::unique_lock lock(registry.mutex);
  for (auto& lane : state_->lanes) {
    registry.inboxes.emplace_back(&static_cast<asio::execution_context&>(lane->io), &lane->inbox);
  }
}

Lanes::~Lanes() {
  stop();
  join();
  {
    auto& registry = inbox_registry();
    std::unique_lock lock(registry.mutex);
    std::erase_if(registry.inboxes, [&](const auto& entry) {
      return std::ranges::any_of(state_->lanes, [&](const auto& lane) { return entry.second == &lane->inbox; });
    });
  }
  for (auto& lane : state_->lanes) {
    const void* context = &static_cast<asio::execution_context&>(lane->io);
    if (!detail::jobs_away().wait_for(context, std::chrono::seconds(30))) {
      fmt::print(stderr, "q7: a blocking job outlives its lane\n");
    }
  }
}

void Lanes::start() {
  if (state_->started) return;
  state_->started = true;
  state_->threads.reserve(state_->lanes.size());
  for (auto& lane : state_->lanes) {
    lane->work = asio::prefer(lane->io.get_executor(), asio::execution::outstanding_work.tracked);
    asio::post(lane->io, [&inbox = lane->inbox] { inbox.listen(); });
    state_->threads.emplace_back([&io = lane->io] {
      set_thread_name("q7-lane");
      run_loop(io);
    });
  }
}

void Lanes::stop() {
  for (auto& lane : state_->lanes) {
    lane->work = Executor{};
    lane->io.stop();
  }
}

void Lanes::join() {
  join_all(state_->threads);
}

namespace {

// The lane's inbox when `ex` is a lane's own executor (tracked or not); `inside` tells whether the
// calling thread is that lane's. The registry's lock is held while the inbox is used.
template <class F>
bool with_inbox(const Executor& ex, F&& f) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  const void* context = nullptr;
  bool inside = false;
  if (const auto* plain = ex.target<Plain>()) {
    context = &static_cast<asio::execution_context&>(plain->context());
    inside = plain->running_in_this_thread();
  } else if (const auto* tracked = ex.target<Tracked>()) {
    context = &static_cast<asio::execution_context&>(tracked->context());
    inside = tracked->running_in_this_thread();
  }
  if (!context) return false;
  auto& registry = inbox_registry();
  std::shared_lock lock(registry.mutex);
  for (auto& [c, inbox] : registry.inboxes) {
    if (c == context) {
      f(*inbox, inside);
      return true;
    }
  }
  return false;
}

}  // namespace

void post_from_outside(const Executor& ex, std::move_only_function<void()> fn) {
  bool posted = with_inbox(ex, [&](Inbox& inbox, bool inside) {
    // From the lane's own thread Asio's post wakes nobody: it is the cheaper way there.
    if (inside) {
      asio::post(ex, std::move(fn));
    } else {
      inbox.push(std::move(fn));
    }
  });
  if (!posted) asio::post(ex, std::move(fn));
}

const void* lane_id(const Executor& ex) {
  const void* id = nullptr;
  with_inbox(ex, [&](Inbox& inbox, bool) { id = &inbox; });
  return id;
}

unsigned Lanes::size() const {
  return static_cast<unsigned>(state_->lanes.size());
}

Executor Lanes::executor(unsigned i) {
  return state_->lanes[i % state_->lanes.size()]->io.get_executor();
}

Executor Lanes::next() {
  return executor(state_->turn.fetch_add(1, std::memory_order_relaxed));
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
