#include "kernel/race.h"
#include "kernel/coro_sync.h"
#include "support/async.h"

#include <gtest/gtest.h>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace q7::kernel {
namespace {

using namespace std::chrono_literals;

// One wait of a race: it ends after `ms` with `value`, or with an exception saying `value` when `fails`.
// A wait that is cancelled ends at once (the timer's abort) and records it.
struct Wait {
  int ms = 0;
  int value = 0;
  bool fails = false;
};

Task<int> wait_for(Wait w, std::vector<int>& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(w.ms));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    cancelled.push_back(w.value);
    throw;
  }
  if (w.fails) throw std::runtime_error("failed " + std::to_string(w.value));
  co_return w.value;
}

// The outcome of a race: the index and value of the wait that decided, or the first failure's text.
struct Outcome {
  std::size_t index = 0;
  int value = 0;
  std::string error;
  std::vector<int> cancelled;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string first_failure(const boost::asio::multiple_exceptions& e) {
  try {
    std::rethrow_exception(e.first_exception());
  } catch (const boost::asio::multiple_exceptions& inner) {
    return "multiple: " + first_failure(inner);
  } catch (const boost::system::system_error& inner) {
    return inner.code() == boost::asio::error::operation_aborted ? "aborted" : inner.what();
  } catch (const std::exception& inner) {
    return inner.what();
  }
}

template <class Race>
Outcome run_race(Race race) {
  Outcome out;
  test::run_sync([&]() -> Task<void> {
    try {
      co_await race(out);
    } catch (const boost::asio::multiple_exceptions& e) {
      out.error = "multiple: " + first_failure(e);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
  }());
  return out;
}

TEST(Race, FirstOfTwoOrThreeIsDecidedByTheFirstSuccess) {
  struct Case {
    const char* name;
    std::vector<Wait> waits;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"the first ends first", {{1, 10}, {3600000, 20}}, {0, 10, "", {20}}},
      {"the second ends first", {{3600000, 10}, {1, 20}}, {1, 20, "", {10}}},
      {"a failure does not decide", {{1, 10, true}, {30, 20}}, {1, 20, "", {}}},
      {"both fail: the first failure", {{30, 10, true}, {1, 20, true}}, {0, 0, "multiple: failed 20", {}}},
      {"three: the last ends first", {{3600000, 10}, {3600000, 20}, {1, 30}}, {2, 30, "", {10, 20}}},
      {"three: the middle one", {{3600000, 10}, {1, 20}, {3600000, 30}}, {1, 20, "", {10, 30}}},
      // The first two race as a pair, as `a || b || c` does: their joint failure is itself a
      // multiple_exceptions inside the outer one.
      {"three all fail",
       {{1, 10, true}, {2, 20, true}, {30, 30, true}},
       {0, 0, "multiple: multiple: failed 10", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = run_race([&](Outcome& out) -> Task<void> {
      if (c.waits.size() == 2) {
        auto r = co_await first_of(wait_for(c.waits[0], out.cancelled), wait_for(c.waits[1], out.cancelled));
        out.index = r.index();
        out.value = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      } else {
        auto r = co_await first_of(wait_for(c.waits[0], out.cancelled), wait_for(c.waits[1], out.cancelled),
                                   wait_for(c.waits[2], out.cancelled));
        out.index = r.index();
        out.value = std::visit([](int v) { return v; }, r);
      }
    });
    EXPECT_EQ(got.index, c.expected.index);
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.error, c.expected.error);
    std::sort(got.cancelled.begin(), got.cancelled.end());
    EXPECT_EQ(got.cancelled, c.expected.cancelled);
  }
}

TEST(Race, BothOfKeepsBothValuesOrCancelsTheOtherOnAFailure) {
  struct Case {
    const char* name;
    Wait a, b;
    std::optional<std::pair<int, int>> values;
    std::string error;
    std::vector<int> cancelled;
  };
  const std::vector<Case> cases = {
      {"both end", {20, 1}, {1, 2}, std::pair{1, 2}, "", {}},
      // The other wait is cancelled and ends with an exception of its own, so both failed: the first
      // wait's exception is the one inside.
      {"the first fails", {1, 1, true}, {3600000, 2}, std::nullopt, "multiple: failed 1", {2}},
      {"the second fails", {3600000, 1}, {1, 2, true}, std::nullopt, "multiple: aborted", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::pair<int, int>> values;
    Outcome got = run_race([&](Outcome& out) -> Task<void> {
      auto [x, y] = co_await both_of(wait_for(c.a, out.cancelled), wait_for(c.b, out.cancelled));
      values = std::pair{x, y};
    });
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.cancelled, c.cancelled);
  }
}

// A wait without a value, and the loser being one of the program's own waits: a Notify that lost
// keeps the next wake-up for the next waiter instead of swallowing it.
TEST(Race, ALosingNotifyWaitLeavesTheNextWakeUpKept) {
  Notify n;
  std::vector<std::size_t> winners;
  test::run_sync([&]() -> Task<void> {
    asio::steady_timer short_timer(co_await asio::this_coro::executor, 1ms);
    auto first = co_await first_of(n.notified(), short_timer.async_wait(asio::use_awaitable));
    winners.push_back(first.index());
    n.notify_one();
    asio::steady_timer long_timer(co_await asio::this_coro::executor, 1h);
    auto second = co_await first_of(n.notified(), long_timer.async_wait(asio::use_awaitable));
    winners.push_back(second.index());
    static_assert(std::is_same_v<decltype(second), std::variant<std::monostate, std::monostate>>);
  }());
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace q7::kernel
