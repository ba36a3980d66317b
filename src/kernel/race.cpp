// The one place the program instantiates Asio's awaitable operators: over waits without a result, so
// each operator is compiled once for the whole tree (kernel/race.h keeps the typed values).
#include "kernel/race.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace q7::kernel {

using namespace boost::asio::experimental::awaitable_operators;

Task<std::size_t> first_done(Task<void> a, Task<void> b) {
  auto ended = co_await (std::move(a) || std::move(b));
  co_return ended.index();
}

Task<std::size_t> first_done(Task<void> a, Task<void> b, Task<void> c) {
  auto ended = co_await (std::move(a) || std::move(b) || std::move(c));
  co_return ended.index();
}

Task<void> both_done(Task<void> a, Task<void> b) {
  co_await (std::move(a) && std::move(b));
}

}  // namespace q7::kernel
