/*
 * Pins down the small shared rules of the kernel with input and expected-output tables: which
 * window ids are accepted from a request header, which headers go to the node, and how a user
 * agent is composed. The header tests build a Headers value by hand and pass it to the function
 * under test, so no network is needed. The Http test starts sixteen threads at once to show that
 * the lazy factory runs a single time and that callers share its client.
 */
#include "kernel/contracts.h"

#include "node_client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using q7::kernel::Headers;

// An empty optional means the header is absent, while an empty string means it is present with no
// text. The table needs both, although both yield nullopt.
std::optional<std::string> window(std::optional<std::string> value) {
  Headers h;
  if (value) h.add("X-Ostrel-Window", *value);
  return q7::kernel::window_from(h);
}

// Outer spaces and tabs are trimmed before the check, so " w1 " passes as "w1" while "a b" fails.
// The length limit sits at 64: id64 is accepted and one more character is refused.
TEST(WindowFrom, Table) {
  const std::string id64(64, 'a');
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"w-1_A", "w-1_A"},
      {" w1 ", "w1"},
      {"\tw1\t", "w1"},
      {id64, id64},
      {id64 + "a", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a b", std::nullopt},
      {"a.b", std::nullopt},
      {"ok\x7f", std::nullopt},
      {"\xd0\xb0", std::nullopt},
      {"a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window(c.header), c.expected) << (c.header ? *c.header : "<none>");
  }
}

TEST(WindowFrom, TakesTheFirstValue) {
  Headers h;
  h.add("x-ostrel-window", "first");
  h.add("x-ostrel-window", "second");
  EXPECT_EQ(q7::kernel::window_from(h), "first");
}

TEST(NodeHeaders, BackgroundAddsItsHeader) {
  Headers fg = q7::kernel::node_headers(false);
  EXPECT_EQ(fg.size(), 1u);
  EXPECT_EQ(fg.get("x-ostrel-client"), "desktop");
  Headers bg = q7::kernel::node_headers(true);
  EXPECT_EQ(bg.size(), 2u);
  EXPECT_EQ(bg.get("x-ostrel-client"), "desktop");
  EXPECT_EQ(bg.get("x-ostrel-background"), "1");
}

// A refused override falls back to the base text alone. At 120 characters the override is still
// put in front, at 121 it is dropped. The no-break spaces around "Shell" are trimmed, yet a tab
// inside the text rejects it.
TEST(UserAgent, Table) {
  const std::string base = "q7-desktop/0.1.0";
  struct Case {
    std::optional<std::string> override_text;
    std::string expected;
  } cases[] = {
      {std::nullopt, base},
      {"", base},
      {"   ", base},
      {std::string(121, 'x'), base},
      {std::string(120, 'x'), std::string(120, 'x') + " " + base},
      {"Shell\tApp", base},
      {"Оболочка", base},
      {"  Shell App/2 ", "Shell App/2 " + base},
      {"\xc2\xa0Shell\xc2\xa0", "Shell " + base},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> o;
    // The view points into the table entry, which outlives the call.
    if (c.override_text) o = *c.override_text;
    EXPECT_EQ(q7::kernel::compose_user_agent(o), c.expected) << (c.override_text ? *c.override_text : "<none>");
  }
}

TEST(Http, BuiltOnceUnderConcurrentFirstCalls) {
  std::atomic<int> builds{0};
  auto http = q7::kernel::Http::lazy([&] {
    builds.fetch_add(1);
    // The pause keeps the first build running while the other threads arrive, so a missing guard
    // would show up as a second build.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return q7::node_client::create({});
  });
  EXPECT_EQ(builds.load(), 0) << "lazy: nothing is built before first use";
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes its own element and no lock is needed.
  std::vector<std::shared_ptr<q7::kernel::HttpClient>> seen(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { seen[i] = http.client(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
  // A copy made after the build must share the built client and not build another.
  auto copy = http;
  EXPECT_EQ(copy.client(), seen[0]);
}

TEST(NetState, Texts) {
  using q7::kernel::NetState;
  EXPECT_EQ(q7::kernel::net_state_json(NetState::Degraded), "degraded");
  EXPECT_EQ(q7::kernel::net_state_name(NetState::Offline), "Offline");
}

}  // namespace
