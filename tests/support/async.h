// Runs a coroutine to its end on a fresh single-threaded io_context: the simplest way for a test to
// call an asynchronous operation.
#pragma once
#include "kernel/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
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

}  // namespace q7::test
