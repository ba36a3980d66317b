// The small pieces of start-up wiring: the legacy folder for the brand and the first-migration gate.
#include "app/legacy.h"
#include "app/migration_gate.h"

#include "support/async.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

namespace {

using namespace std::chrono_literals;
using q7::desktop::wiring::takes_q7_legacy;

// The closure owns the map, so a lookup can outlive the call that made it and the process
// environment is never read. Names must match exactly; an absent one gives nullopt.
q7::desktop::EnvLookup wiring_lookup(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Both names are trimmed before comparison. The configuration counts only when the brand is absent
// or blank, and it must be a JSON object whose appName is a string; a number, an array or broken
// JSON answers false.
TEST(TakesLegacy, BrandDecidesElseTheConfigurationsAppName) {
  EXPECT_TRUE(takes_q7_legacy("Q7 Корвела", std::nullopt));
  EXPECT_TRUE(takes_q7_legacy("  Q7 Корвела\n", std::nullopt));
  EXPECT_FALSE(takes_q7_legacy("Other", R"({"appName":"Q7 Корвела"})")) << "a given brand decides alone";
  EXPECT_TRUE(takes_q7_legacy("   ", R"({"appName":" Q7 Корвела "})")) << "a blank brand counts as absent";
  EXPECT_TRUE(takes_q7_legacy(std::nullopt, R"({"appName":"Q7 Корвела"})"));
  EXPECT_FALSE(takes_q7_legacy(std::nullopt, R"({"appName":"Q7"})"));
  EXPECT_FALSE(takes_q7_legacy(std::nullopt, R"({"appName":1})"));
  EXPECT_FALSE(takes_q7_legacy(std::nullopt, R"(["Q7 Корвела"])"));
  EXPECT_FALSE(takes_q7_legacy(std::nullopt, "{not json"));
  EXPECT_FALSE(takes_q7_legacy(std::nullopt, std::nullopt));
}

// Q7_LEGACY_ROOT wins over the home folder. Otherwise the legacy brand selects .ostrel under HOME,
// under USERPROFILE when HOME is absent, or under "." when both are.
TEST(LegacyRoot, OnlyTheLegacyBrandLooksOutsideTheDataFolder) {
  using q7::desktop::wiring::legacy_root_for_brand;
  EXPECT_EQ(legacy_root_for_brand("/d", wiring_lookup({{"HOME", "/h"}})), "/d/net-staroy-korvely");
  EXPECT_EQ(legacy_root_for_brand("/d", wiring_lookup({{"HOME", "/h"}, {"Q7_BRAND_NAME", "Q7 Корвела"}})),
            "/h/.ostrel");
  EXPECT_EQ(legacy_root_for_brand("/d", wiring_lookup({{"USERPROFILE", "/w"}, {"Q7_BRAND_NAME", "Q7 Корвела"}})),
            "/w/.ostrel");
  EXPECT_EQ(legacy_root_for_brand("/d", wiring_lookup({{"Q7_BRAND_NAME", "Q7 Корвела"}})), "./.ostrel");
  EXPECT_EQ(legacy_root_for_brand(
                "/d", wiring_lookup({{"HOME", "/h"}, {"Q7_BRAND_NAME", "Q7 Корвела"}, {"Q7_LEGACY_ROOT", "/old"}})),
            "/old");
  // The byte 0xff never occurs in UTF-8, so the choice falls to appName in the configuration.
  EXPECT_EQ(legacy_root_for_brand("/d", wiring_lookup({{"Q7_BRAND_NAME", "\xff"},
                                                {"Q7_LOCAL_ENV_CONFIG", R"({"appName":"Q7 Корвела"})"},
                                                {"HOME", "/h"}})),
            "/h/.ostrel")
      << "a brand that is not text counts as not given";
}

TEST(MigrationGate, NothingToWaitForWhenNoMigrationRuns) {
  q7::desktop::wiring::MigrationGate gate;
  EXPECT_TRUE(q7::test::run_sync(gate.wait_done(10ms)));
}

// Running out of time ends only the wait; the gate still reports a running migration.
TEST(MigrationGate, StillRunningAfterTheLimitAnswersFalse) {
  q7::desktop::wiring::MigrationGate gate;
  gate.expect();
  EXPECT_FALSE(q7::test::run_sync(gate.wait_done(30ms)));
  EXPECT_TRUE(gate.running());
}

TEST(MigrationGate, EveryWaiterGoesOnWhenItEnds) {
  // Declared before io, so the gate outlives any waiter still suspended when io is destroyed.
  q7::desktop::wiring::MigrationGate gate;
  gate.expect();
  boost::asio::io_context io;
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> q7::kernel::Task<void> {
          if (co_await gate.wait_done(10s)) ++done;
        },
        boost::asio::detached);
  }
  // Gives the three waiters time to start and suspend. Their pending waits keep io from running
  // out of work, so it can run again without restart().
  io.run_for(20ms);
  EXPECT_EQ(done, 0);
  gate.finish();
  // Far below the 10 s limit, so the waiters can only have been released by finish().
  io.run_for(500ms);
  EXPECT_EQ(done, 3);
}

}  // namespace
