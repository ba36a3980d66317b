// The asynchronous runtime: one io_context run by a few worker threads, a shared pool for blocking
// work (SQLite, files, keychain, PBKDF2) reached only through `blocking`, and `spawn`, which starts a
// background coroutine whose failure reaches the panic line instead of vanishing.
#pragma once
#include "task.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace q7::kernel {

// Elastic pool for blocking jobs: threads are started on demand up to a maximum and leave after a
// while without work.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads = 512);
  ~BlockingPool();  // finishes queued jobs, joins threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  unsigned threads() const;

  // The process-wide pool used by `blocking`.
  static BlockingPool& shared();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // `workers` 0 means the number of hardware threads (at least 2).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();  // stops the io_context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // Starts the worker threads (named "q7-worker"); returns at once.
  void start();
  void stop();
  void join();

 private:
  asio::io_context io_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

// Runs `fn` on the shared blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by `fn` is rethrown in the caller.
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>>;

// Starts `task` on `ex` as a background task named `name`. An exception escaping the task is a panic
// (the panic line names the task); cancellation ends it quietly.
void spawn(Executor ex, Task<void> task, std::string_view name);

}  // namespace q7::kernel

#include "runtime_impl.h"
