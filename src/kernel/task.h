// Coroutine vocabulary shared by every module, without the weight of the io_context headers.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace q7::kernel {
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;
}  // namespace q7::kernel
