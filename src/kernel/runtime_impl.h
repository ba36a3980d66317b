// Header-only part of the runtime: the `blocking` template. Included by runtime.h.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace q7::kernel {
namespace detail {

// Hands the job to the blocking pool and completes the caller's handler on the caller's own executor.
// The tracked work keeps that executor's io_context running while the job is away.
struct InitiateBlocking {
  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    BlockingPool::shared().submit(
        [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
          using R = std::invoke_result_t<F&>;
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(work, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          } else {
            std::optional<R> result;
            try {
              result.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(work, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          }
        });
  }
};

}  // namespace detail

template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        detail::InitiateBlocking{}, asio::use_awaitable, std::move(fn));
  } else {
    std::optional<R> result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                            void(std::exception_ptr, std::optional<R>)>(
        detail::InitiateBlocking{}, asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace q7::kernel
