// Header-only part of the runtime: the `blocking` template. Included by runtime.h.
//
// Every call of `blocking` has a job type of its own, so whatever the template instantiates is compiled
// again at each of the program's hundred-odd calls. It is kept to the least: the job is type-erased
// here, and the hand-over to the pool and back (Asio's initiation, handler and posting machinery, the
// bulk of the generated code) is compiled once, in runtime.cpp. One small coroutine per result type
// remains.
#pragma once
// Its parent first, so the part also compiles on its own (the parent includes it at its end).
#include "kernel/runtime.h"

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace q7::kernel {
namespace detail {

// Runs `job` on `pool` and resumes the caller on its own executor; an exception thrown by `job` is
// rethrown in the caller. The job is destroyed on the pool, right after it ran.
Task<void> run_blocking(BlockingPool& pool, std::move_only_function<void()> job);

template <class R>
Task<R> blocking_as(BlockingPool& pool, std::move_only_function<R()> fn) {
  // The job refers to this frame, which stays alive while the caller waits: the pool holds the
  // caller's handler, and with it the frame, until the job has run. `fn` itself (and all it captured)
  // is released on the pool, where its destructors may block.
  if constexpr (std::is_void_v<R>) {
    auto job = [&fn] {
      auto taken = std::move(fn);
      taken();
    };
    std::move_only_function<void()> erased = std::move(job);
    co_await run_blocking(pool, std::move(erased));
  } else {
    std::optional<R> result;
    auto job = [&fn, &result] {
      auto taken = std::move(fn);
      result.emplace(taken());
    };
    std::move_only_function<void()> erased = std::move(job);
    co_await run_blocking(pool, std::move(erased));
    co_return std::move(*result);
  }
}

}  // namespace detail

template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::blocking_as<std::invoke_result_t<F&>>(BlockingPool::shared(), std::move(fn));
}

template <class F>
auto blocking_in(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::blocking_as<std::invoke_result_t<F&>>(pool, std::move(fn));
}

}  // namespace q7::kernel
