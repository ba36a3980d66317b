// Runs a coroutine to its end on a fresh single-threaded io_context: the simplest way for a test to
// call an asynchronous operation; or on a running runtime's pool, as the program runs it.
#pragma once
#include "kernel/runtime.h"
#include "kernel/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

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

}  // namespace q7::test
