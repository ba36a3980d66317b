// Runs a coroutine to its end on a fresh single-threaded io_context: the simplest way for a test to
// call an asynchronous operation; or on a running runtime's pool, as the program runs it.
#pragma once
#include "kernel/lanes.h"
#include "kernel/runtime.h"
#include "kernel/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <optional>
#include <utility>

namespace q7::test {

template <class T>
T run_sync(boost::asio::io_context& io, kernel::Task<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_sync(boost::asio::io_context& io, kernel::Task<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

template <class T>
T run_sync(kernel::Task<T> task) {
  boost::asio::io_context io;
  return run_sync(io, std::move(task));
}

inline void run_sync(kernel::Task<void> task) {
  boost::asio::io_context io;
  run_sync(io, std::move(task));
}

// Runs a coroutine on a strand of the started runtime `rt` and blocks the calling thread (never one of
// the runtime's) until its result is there; its exception is rethrown here.
template <class T>
T run_on(kernel::Runtime& rt, kernel::Task<T> task) {
  std::optional<T> out;
  std::promise<void> done;
  auto future = done.get_future();
  auto body = [](kernel::Task<T> t, std::optional<T>& out) -> kernel::Task<void> {
    out.emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), body(std::move(task), out),
                        [&done](std::exception_ptr e) { e ? done.set_exception(e) : done.set_value(); });
  future.get();
  return std::move(*out);
}

// One lane running beside a test, for coroutines that must run on a lane as the program's callers
// there do. A test fixture takes it as a base.
class OnOneLane {
 protected:
  OnOneLane() { lanes_.start(); }
  ~OnOneLane() {
    // What the lane still holds ends on the lane, and its waits with it: let them, before it goes.
    settle();
    settle();
    lanes_.stop();
    lanes_.join();
  }
  template <class T>
  T on_lane(kernel::Task<T> task) {
    return boost::asio::co_spawn(lanes_.executor(0), std::move(task), boost::asio::use_future).get();
  }
  // Returns once everything the lane had queued before has run.
  void settle() {
    std::promise<void> passed;
    boost::asio::post(lanes_.executor(0), [&] { passed.set_value(); });
    passed.get_future().wait();
  }

  kernel::Lanes lanes_{1};
};

}  // namespace q7::test
