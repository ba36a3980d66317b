// The asynchronous runtime: one io_context run by a few worker threads, a shared pool for blocking
// work (SQLite, files, keychain, PBKDF2) reached only through `blocking`, and `spawn`, which starts a
// background coroutine whose failure reaches the panic line instead of vanishing.
#pragma once
#include "task.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace q7::kernel {

// Elastic pool for blocking jobs: threads (named "q7-blocking") are started on demand up to a maximum
// and leave after `idle` without work.
class BlockingPool {
 public:
  // How the pool's threads compete for a core with the program's other threads.
  enum class Priority {
    Usual,
    // Less weight (threads named "q7-bulk"): long jobs that hold a core for many milliseconds at a
    // time (a first sync's pages). A runtime worker woken on a core busy with one is due sooner and
    // takes the core rather than wait for the next timer tick; the job still gets its share of a busy
    // core, it is not starved. A thread cannot win its weight back, so such a pool serves nothing else.
    Bulk,
  };

  explicit BlockingPool(unsigned max_threads = 512,
                        std::chrono::milliseconds idle = std::chrono::seconds(10),
                        Priority priority = Priority::Usual);
  ~BlockingPool();  // finishes queued jobs, joins threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Jobs may be move-only (they carry completion handlers). A job must not throw.
  void submit(std::move_only_function<void()> job);
  unsigned threads() const;

  // The process-wide pool used by `blocking`.
  static BlockingPool& shared();
  // The process-wide pool of `Priority::Bulk`, used by `blocking_in(BlockingPool::bulk(), ...)`.
  static BlockingPool& bulk();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // `workers` 0 means as many as the CPUs the process may run on (at least 2).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();  // stops the io_context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // Starts the worker threads (named "q7-worker"); returns at once. Until `stop` the workers keep
  // running even when no work is queued.
  void start();
  // Stops the io_context: workers return as soon as their current handler ends.
  void stop();
  void join();

 private:
  asio::io_context io_;
  unsigned workers_;
  Executor work_;  // keeps the workers running while empty
  std::vector<std::thread> threads_;
  bool started_ = false;
};

// Runs `fn` on the shared blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by `fn` is rethrown in the caller. `fn` and its result may be move-only.
// Beware: g++ 12 destroys a lambda temporary twice when it is written inside a co_await expression
// and captures something with a destructor (a string, a shared_ptr, ...). Bind such a job to a local
// first:  auto job = [db = db_] { ... };  co_await blocking(std::move(job));
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>>;
// The same on `pool`.
template <class F>
auto blocking_in(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F&>>;

// Starts `task` on `ex` as a background task named `name`. An exception escaping the task is a panic
// (the panic line names the task, its location is where it was spawned); cancellation ends it quietly.
// The task runs on a strand of its own. Any coroutine that uses `a || b` or per-operation cancellation
// on the multi-threaded runtime must run on a strand (asio::make_strand): Asio 1.81 lets a cancellation
// race the cancelled operation's completion on another worker thread, which corrupts memory.
void spawn(Executor ex, Task<void> task, std::string_view name,
           std::source_location where = std::source_location::current());
// The same for a task that must stop on request: emitting on the signal behind `stop` cancels the
// operation the task is waiting on, and the task ends quietly.
void spawn(Executor ex, Task<void> task, std::string_view name, asio::cancellation_slot stop,
           std::source_location where = std::source_location::current());
// Background tasks started through `spawn` that have not ended yet (process-wide; for tests and
// diagnostics: a service that stopped cleanly leaves this where it found it).
std::size_t live_tasks();

}  // namespace q7::kernel

#include "runtime_impl.h"
