// Two or three waits run at once: the first to end decides (`first_of`), or all must end (`both_of`).
// Asio's awaitable operators (`a || b`, `a && b`) do the same, but every pair of result types they meet
// instantiates a whole parallel group of spawned coroutines in the file that uses them, and that made
// the files holding them some of the heaviest of the build. Here the group is compiled once, in
// race.cpp, over waits without a result; the typed forms below only keep each wait's result beside it.
//
// The rules are the operators' own:
//  - `first_of`: when one wait ends without an exception the others are cancelled and awaited, and the
//    result says which one ended (its index) with its value. A wait that ends with an exception does
//    not decide: the others go on. When all of them fail, `asio::multiple_exceptions` is thrown holding
//    the first failure; with three waits the first two form a group of their own, so the first failure
//    may itself be such a `multiple_exceptions` (the operators nest the same way).
//  - `both_of`: when one wait fails the other is cancelled. When only one ended with an exception it is
//    rethrown; when both did (a cancelled wait usually ends with one), `asio::multiple_exceptions`
//    holding the first wait's. Otherwise both values are returned.
// Like the operators, these need a caller on a strand or a lane on the multi-threaded runtime (see
// `spawn` in kernel/runtime.h).
#pragma once
#include "kernel/task.h"

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace q7::kernel {

// The index (0 or 1) of the wait that ended first; the rules above.
Task<std::size_t> first_done(Task<void> a, Task<void> b);
// The index (0, 1 or 2) of the wait that ended first; `a` and `b` race as a pair first, as `a || b || c`.
Task<std::size_t> first_done(Task<void> a, Task<void> b, Task<void> c);
// Ends when both have ended; the rules above.
Task<void> both_done(Task<void> a, Task<void> b);

namespace race_detail {

// The value a wait of `T` leaves in a result: `std::monostate` for a wait without one.
template <class T>
struct Slot {
  using type = T;
};
template <>
struct Slot<void> {
  using type = std::monostate;
};
template <class T>
using SlotT = typename Slot<T>::type;

// Awaits `wait`, keeping its value in `out` (which outlives the race: it lives in the caller's frame).
template <class T>
Task<void> keep(Task<T> wait, std::optional<SlotT<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(wait);
    out.emplace();
  } else {
    out.emplace(co_await std::move(wait));
  }
}

template <std::size_t I, class Variant, class T>
Variant take(std::optional<T>& kept) {
  return Variant(std::in_place_index<I>, std::move(*kept));
}

}  // namespace race_detail

// `co_await first_of(a, b)` is `co_await (a || b)`: a variant whose index says which wait ended first,
// holding its value (`std::monostate` for a wait without one).
template <class A, class B>
Task<std::variant<race_detail::SlotT<A>, race_detail::SlotT<B>>> first_of(Task<A> a, Task<B> b) {
  using Result = std::variant<race_detail::SlotT<A>, race_detail::SlotT<B>>;
  std::optional<race_detail::SlotT<A>> ra;
  std::optional<race_detail::SlotT<B>> rb;
  const std::size_t which =
      co_await first_done(race_detail::keep(std::move(a), ra), race_detail::keep(std::move(b), rb));
  if (which == 0) co_return race_detail::take<0, Result>(ra);
  co_return race_detail::take<1, Result>(rb);
}

// `co_await first_of(a, b, c)` is `co_await (a || b || c)`.
template <class A, class B, class C>
Task<std::variant<race_detail::SlotT<A>, race_detail::SlotT<B>, race_detail::SlotT<C>>> first_of(Task<A> a,
                                                                                                 Task<B> b,
                                                                                                 Task<C> c) {
  using Result = std::variant<race_detail::SlotT<A>, race_detail::SlotT<B>, race_detail::SlotT<C>>;
  std::optional<race_detail::SlotT<A>> ra;
  std::optional<race_detail::SlotT<B>> rb;
  std::optional<race_detail::SlotT<C>> rc;
  const std::size_t which =
      co_await first_done(race_detail::keep(std::move(a), ra), race_detail::keep(std::move(b), rb),
                          race_detail::keep(std::move(c), rc));
  if (which == 0) co_return race_detail::take<0, Result>(ra);
  if (which == 1) co_return race_detail::take<1, Result>(rb);
  co_return race_detail::take<2, Result>(rc);
}

// `co_await both_of(a, b)` is `co_await (a && b)` for two waits with values: both values, in order.
template <class A, class B>
Task<std::tuple<A, B>> both_of(Task<A> a, Task<B> b) {
  std::optional<A> ra;
  std::optional<B> rb;
  co_await both_done(race_detail::keep(std::move(a), ra), race_detail::keep(std::move(b), rb));
  co_return std::tuple<A, B>(std::move(*ra), std::move(*rb));
}

}  // namespace q7::kernel
