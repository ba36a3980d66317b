// The simulated node is what every later suite leans on, so its routing and switches are checked
// here, driven through the real client.
#include "support/sim_node.h"
#include "node_client/client.h"
#include "support/async.h"

#include <gtest/gtest.h>

namespace q7::test {
namespace {

using namespace std::chrono_literals;

// Blocks until the client's task ends. The error side is for an exchange that failed; a 404 or 500
// from the node is still a value, so the tests check both.
std::expected<kernel::ClientResponse, kernel::ClientError> call(kernel::HttpClient& client,
                                                                std::string method, std::string url) {
  kernel::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return run_sync(client.send(std::move(r)));
}

TEST(SimNode, RoutesByMethodAndPattern) {
  SimNode node;
  auto answer_with = [](std::string name) {
    // `name` is captured by value because the handler runs after `answer_with` has returned. The
    // expected "id=a b type=PAGE" puts id first although the pattern has type first, so the params
    // must come in name order.
    return [name](const SimRequest& r) {
      std::string text = name;
      for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
      return SimResponse::text(200, text);
    };
  };
  node.on("GET", "/v1/entities/{type}/{id}", answer_with("entity"));
  node.on("GET", "/v1/files/{*rest}", answer_with("files"));
  node.on("POST", "/v1/sync/push", answer_with("push"));
  node.on("*", "/any", answer_with("any"));

  struct Case {
    std::string method;
    std::string target;
    std::uint16_t status;
    std::string body;
  };
  // `{type}` and `{id}` each take one non-empty segment, so "PAGE/" and "PAGE/1/extra" miss, while
  // `{*rest}` takes slashes and may be empty. The query plays no part in matching, and a known
  // path asked with the wrong method is a 404, not a 405.
  const std::vector<Case> cases = {
      {"GET", "/v1/entities/PAGE/a%20b", 200, "entity id=a b type=PAGE"},
      {"GET", "/v1/entities/PAGE/", 404, "not found"},
      {"GET", "/v1/entities/PAGE/1/extra", 404, "not found"},
      {"GET", "/v1/files/a/b/c.txt", 200, "files rest=a/b/c.txt"},
      {"GET", "/v1/files/", 200, "files rest="},
      {"POST", "/v1/sync/push?deviceId=d", 200, "push"},
      {"GET", "/v1/sync/push", 404, "not found"},
      {"DELETE", "/any", 200, "any"},
      {"GET", "/v1/sync", 404, "not found"},
  };
  auto client = node_client::create({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(*client, c.method, node.url(c.target));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // Requests that matched no route count too: nine cases, four of them 404, leave nine records.
  EXPECT_EQ(node.request_count(), cases.size());
}

TEST(SimNode, RecordsRequestsWithPathQueryAndOrder) {
  SimNode node;
  auto client = node_client::create({});
  ASSERT_TRUE(call(*client, "GET", node.url("/a/b?x=1&name=J%C3%B6rg&flag&x=2")));
  ASSERT_TRUE(call(*client, "GET", node.url("/c")));
  auto seen = node.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].seq, 1u);
  EXPECT_EQ(seen[1].seq, 2u);
  EXPECT_EQ(seen[0].path, "/a/b");
  EXPECT_EQ(seen[0].query, "x=1&name=J%C3%B6rg&flag&x=2");
  // `x` is sent twice and the first value wins. The lookup decodes escapes that `query` keeps as
  // sent, and tells a bare `flag` (empty text) from an absent name (nullopt).
  EXPECT_EQ(seen[0].query_value("x"), "1");
  EXPECT_EQ(seen[0].query_value("name"), "Jörg");
  EXPECT_EQ(seen[0].query_value("flag"), "");
  EXPECT_EQ(seen[0].query_value("missing"), std::nullopt);
  EXPECT_EQ(seen[1].query, "");
  EXPECT_EQ(seen[0].connection, seen[1].connection);  // kept alive
  node.clear();
  EXPECT_EQ(node.request_count(), 0u);
}

TEST(SimNode, SwitchedAnswersAreRecordedAndResetRestoresRoutes) {
  SimNode node;
  node.on("GET", "/ok", [](const SimRequest&) { return SimResponse::text(200, "ok"); });
  auto client = node_client::create({});

  kernel::Headers extra;
  extra.add("Retry-After", "7");
  // The switch goes ahead of the routes: `/ok` has a handler that answers 200, yet the client must
  // see this 429.
  node.answer_status(429, "slow down", extra);
  auto limited = call(*client, "GET", node.url("/ok"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, "slow down");
  EXPECT_EQ(limited->headers.get("retry-after"), "7");

  node.reset();
  auto ok = call(*client, "GET", node.url("/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The reset leaves the records alone: the 429 and the 200 make two.
  EXPECT_EQ(node.request_count(), 2u);
}

TEST(SimNode, HandlerFailureAnswers500) {
  SimNode node;
  // The return type is spelled out because a body that only throws would deduce void.
  node.on("GET", "/boom", [](const SimRequest&) -> SimResponse { throw std::runtime_error("bad state"); });
  auto client = node_client::create({});
  auto r = call(*client, "GET", node.url("/boom"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("bad state"), std::string::npos);
}

TEST(SimNode, ChunkedSourceArrivesWhole) {
  SimNode node;
  node.on("GET", "/parts", [](const SimRequest&) {
    SimResponse r;
    // Called until it gives nullopt: `n` lives in the closure and goes from 0 to 4, and the sixth
    // call ends the body. Each request builds a new closure, so it starts at part0.
    r.source = [n = 0]() mutable -> std::optional<std::string> {
      if (n == 5) return std::nullopt;
      return std::string("part") + std::to_string(n++) + ";";
    };
    return r;
  });
  auto client = node_client::create({});
  auto r = call(*client, "GET", node.url("/parts"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("transfer-encoding"), "chunked");
  EXPECT_EQ(r->body, "part0;part1;part2;part3;part4;");
}

TEST(SimNode, PatternBytesDependOnlyOnPosition) {
  const std::string whole = pattern_bytes(0, 4096);
  EXPECT_EQ(pattern_bytes(1000, 500), whole.substr(1000, 500));
  // A pattern that repeats every 64 bytes would pass the check above but fail here.
  EXPECT_NE(pattern_bytes(0, 64), pattern_bytes(64, 64));
}

}  // namespace
}  // namespace q7::test
