// Write turns: one place at a time, waiters in arrival order, other places free, dead keys pruned.
#include "proxy/writes.h"
#include "support/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace q7::proxy {
namespace {

TEST(WriteTurns, OnePlaceAtATimeInArrivalOrder) {
  boost::asio::io_context io;
  WriteTurn first = q7::test::run_sync(io, write_turn("v1/items/abc"));
  std::vector<std::string> order;
  std::vector<WriteTurn> held;
  auto waiter = [&](std::string key, std::string name) -> kernel::Task<void> {
    WriteTurn t = co_await write_turn(key);
    order.push_back(name);
  };
  for (const char* name : {"a", "b", "c"}) boost::asio::co_spawn(io, waiter("v1/items/abc", name), boost::asio::detached);
  boost::asio::co_spawn(io, waiter("v1/items/abd", "other"), boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"other"}));
  EXPECT_EQ(live_turns(), 1u);
  first.guard.unlock();
  first = WriteTurn{};
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other", "a", "b", "c"}));
  // Every entry is dead now and the next use prunes them.
  WriteTurn again = q7::test::run_sync(io, write_turn("v1/x"));
  EXPECT_EQ(live_turns(), 1u);
}

TEST(WriteTurns, WaitLimitFromItsText) {
  using std::chrono::milliseconds;
  EXPECT_EQ(parse_write_timeout("1500"), milliseconds(1500));
  EXPECT_EQ(parse_write_timeout(" 1500"), milliseconds(60000));
  EXPECT_EQ(parse_write_timeout("0"), milliseconds(0));
  EXPECT_EQ(parse_write_timeout(std::nullopt), milliseconds(60000));
  EXPECT_EQ(parse_write_timeout("abc"), milliseconds(60000));
}

}  // namespace
}  // namespace q7::proxy
