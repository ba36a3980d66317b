/*
 * Pins down how the HTTP client is set up: how a timeout text becomes milliseconds, how the
 * environment value is taken, and which settings and headers the built client has. The settings
 * are first read from the client itself, then a request is sent to a SimNode to see that the
 * headers really go out.
 */
#include "app/http_client_builder.h"

#include "kernel/contracts.h"
#include "support/async.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace q7::desktop {
namespace {

TEST(ParseTimeoutMs, ReadsPlainDecimalMillisecondsElseTheDefault) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t expected;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The accepted form is at most one plus sign followed by ASCII digits. 18446744073709551615 is
  // the 64-bit maximum and still counts; one more gives 20000 instead of wrapping round.
  const std::vector<Case> cases = {
      {std::nullopt, 20000},
      {"", 20000},
      {"300", 300},
      {"+300", 300},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", max},
      {"18446744073709551616", 20000},
      {"99999999999999999999", 20000},
      {"+", 20000},
      {"++1", 20000},
      {"-5", 20000},
      {" 300", 20000},
      {"300 ", 20000},
      {"3e3", 20000},
      {"1.5", 20000},
      {"0x10", 20000},
      {"١٢", 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string("\"") + std::string(*c.text) + "\"" : std::string("absent"));
    EXPECT_EQ(parse_timeout_ms(c.text), c.expected);
  }
}

TEST(ReadTimeout, FollowsTheEnvironmentOnceAndStays) {
  // The expected value is worked out from whatever the variable holds now, so the test does not
  // depend on how it was started.
  const char* env = std::getenv("Q7_READ_TIMEOUT_MS");
  const auto first = read_timeout();
  EXPECT_EQ(static_cast<std::uint64_t>(first.count()),
            parse_timeout_ms(env ? std::optional<std::string_view>(env) : std::nullopt));
  ::setenv("Q7_READ_TIMEOUT_MS", "1", 1);
  // The variable now says 1, but the first answer must come back, since later changes do not
  // count.
  EXPECT_EQ(read_timeout(), first);
  if (env) {
    ::setenv("Q7_READ_TIMEOUT_MS", env, 1);
  } else {
    ::unsetenv("Q7_READ_TIMEOUT_MS");
  }
}

TEST(BuildHttpClient, UsesTheNodeSettings) {
  auto client = build_http_client();
  ASSERT_TRUE(client);
  const auto& s = client->settings();
  EXPECT_EQ(s.user_agent, q7::kernel::user_agent());
  EXPECT_EQ(s.default_headers.get_all("x-ostrel-client"), std::vector<std::string_view>{"desktop"});
  EXPECT_FALSE(s.default_headers.contains("x-ostrel-background"));
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(s.idle_keep, std::chrono::milliseconds(60000));
  EXPECT_EQ(s.read_timeout, read_timeout());
  EXPECT_TRUE(s.path_as_is);  // forwarded targets reach the node unchanged
  EXPECT_FALSE(s.proxy);
}

TEST(BuildHttpClient, EveryRequestCarriesTheUserAgentAndClientHeader) {
  q7::test::SimNode node;
  auto client = build_http_client();
  q7::kernel::ClientRequest r;
  r.url = node.url("/v1/ping");
  // The request sets no headers of its own, so those the node sees come from the client.
  auto answer = q7::test::run_sync(client->send(std::move(r)));
  ASSERT_TRUE(answer) << answer.error().message;
  auto seen = node.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), q7::kernel::user_agent());
  EXPECT_EQ(seen[0].header("x-ostrel-client"), "desktop");
  EXPECT_FALSE(seen[0].headers.contains("x-ostrel-background"));
}

}  // namespace
}  // namespace q7::desktop
