// The roads of a request through the real program: each way forwarding decides to send a call, carried
// out; what every road answers alike: a body that broke off (the caller ended its side before
// Content-Length bytes came) is refused the same way with the node there, with the node away and on an
// account without a node, and nothing is kept from it; a key that never goes to a node (a preference or
// a feature flag of an account without one) keeps its encoding.
#include "offline_road/road.h"

#include "kernel/db.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace q7::test::road {
namespace {

namespace json = kernel::json;
using namespace std::chrono_literals;

constexpr std::string_view kBrokeOff = R"({"message":"тело запроса оборвалось"})";

// A request whose body declares 100 bytes and ends after 6: the caller half-closes.
RawResponse broken_off(Instance& run, std::string_view method, std::string_view target, const std::string& auth) {
  RawClient client(run.port());
  EXPECT_TRUE(client.connected());
  client.send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(run.port()) + "\r\n" + auth +
              "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":1");
  client.half_close();
  auto answer = client.answer(30s);
  EXPECT_TRUE(answer.has_value()) << method << " " << target << " [" << client.buffer() << "]";
  return answer.value_or(RawResponse{});
}

// A program on an account without a node, signed in before it starts.
Instance local_account() {
  Instance run = Instance::empty();
  {
    auto db = session::db::Db::open(run.data() / "desktop.db");
    EXPECT_TRUE(db.has_value());
    auto sessions = session::SessionManager::create(*db, std::make_shared<session::secrets::MemoryStore>(),
                                                    kernel::Http::lazy([] { return nullptr; }));
    EXPECT_TRUE(sessions->sign_in_local().has_value());
  }
  run.launch();
  EXPECT_TRUE(eventually([&] { return run.shell("GET", "/desktop/sync/status").status == 200; }));
  return run;
}

// One row per way forwarding decides a call goes, each through the real program and the simulated node:
// what the caller gets, where it says the answer came from, and whether the node saw the call.
TEST(OfflineRoads, EachWayForwardingDecidesIsCarriedOut) {
  World& world = World::get();
  // The node is there to begin with, whatever an earlier test left it as.
  world.node.reset();
  // A plain path of this test's own: neither cached nor amended, its answer passed on as the node gives it.
  const std::string plain = "/v1/forwarding-rows/plain";
  world.node.on("GET", plain, [](const SimRequest&) { return SimResponse::json(200, R"({"plain":true})"); });
  world.node.on("PUT", plain, [](const SimRequest& r) { return SimResponse::json(200, r.body); });
  // And one of a cached path's pattern ("/v1/integrations/*/status").
  const std::string cached = "/v1/integrations/forwarding-rows/status";
  world.node.on("GET", cached,
                [](const SimRequest&) { return SimResponse::json(200, R"({"connected":true})"); });
  const std::string page = "/v1/pages/" + std::string(seed::kPage);
  const std::string window = "Cookie: " + world.cookie + "\r\n";
  struct Row {
    const char* what;
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
    std::uint16_t status;
    std::optional<std::string> answer;    // the whole body, when it is known
    std::optional<std::string> contains;  // else a piece of it
    std::optional<std::string> source;    // x-ostrel-data-source
    std::optional<bool> node_sees;        // whether the node saw this target, when the road says
  };
  auto check = [&](Instance& run, const Row& row) {
    SCOPED_TRACE(row.what);
    // The node numbers requests from its start, and an earlier test may have cleared its record: the
    // last number seen, not the count, marks where this call begins.
    std::uint64_t seen = 0;
    for (const auto& r : world.node.requests()) seen = std::max(seen, r.seq);
    RawResponse got = run.call(row.method, row.target, row.body, row.headers);
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.answer) {
      EXPECT_EQ(got.body, *row.answer);
    }
    if (row.contains) {
      EXPECT_NE(got.body.find(*row.contains), std::string::npos) << got.body;
    }
    if (row.source) {
      EXPECT_EQ(got.headers["x-ostrel-data-source"], *row.source);
    }
    // The node may hear from the account's sync meanwhile: only this call's target counts.
    bool asked = false;
    for (const auto& r : world.node.requests()) {
      if (r.seq > seen && r.target == row.target) asked = true;
    }
    if (row.node_sees) {
      EXPECT_EQ(asked, *row.node_sees);
    }
  };

  Instance run = Instance::copy();
  run.launch();
  const std::vector<Row> online = {
      // Every row here is in the start-up period of a program just started: the first call may find the
      // account's offline handler not registered yet, wait for it, and be decided again.
      {"the node, every step: the first call of a window the program has not seen since it started", "GET",
       plain, window, "", 200, R"({"plain":true})", std::nullopt, "remote", true},
      {"the node, passed on: a GET of a window memory knows", "GET", plain, window, "", 200,
       R"({"plain":true})", std::nullopt, "remote", true},
      {"the node, read whole and amended: a window's detail", "GET", page, window, "", 200,
       world.online.at(page), std::nullopt, "remote", true},
      {"the node, read whole and cached: a window's read of a cached path", "GET", cached, window, "", 200,
       R"({"connected":true})", std::nullopt, "remote", true},
      {"the node, every step: a write", "PUT", plain, window, R"({"x":1})", 200, R"({"x":1})", std::nullopt,
       "remote", true},
      // Forwarded, the node's own 404 would come back.
      {"the document router: the shell's document call", "GET",
       "/v1/attachments/00000000-0000-4000-8000-00000000abcd/details", shell_header(), "", 404,
       R"({"error":"ERR_ATTACHMENT_NOT_FOUND"})", std::nullopt, std::nullopt, std::nullopt},
      {"refused: an unsafe path", "GET", "/v1/pages/..%2F" + std::string(seed::kPage), window, "", 400,
       R"({"message":"недопустимый путь запроса"})", std::nullopt, std::nullopt, false},
  };
  for (const Row& row : online) check(run, row);
  run.node_away();
  check(run, {"offline: the node away, the page read from the local copy", "GET", page, window, "", 200,
              std::nullopt, std::string("\"id\":\"") + seed::kPage + "\"", "local", false});
  // Sent to the node instead, the refused connection would answer 503.
  check(run, {"offline: the node away, a caller without a window session", "GET", page, "", "", 401,
              R"({"message":"Нет сессии окна"})", std::nullopt, std::nullopt, false});
  run.node_back();
  run.stop();

  Instance signed_out = Instance::empty();
  signed_out.launch();
  check(signed_out, {"refused: no one signed in", "GET", page, window, "", 401, R"({"message":"Нет входа"})",
                     std::nullopt, std::nullopt, false});
  signed_out.stop();

  Instance local = local_account();
  check(local, {"serverless: an account without a node", "GET", "/v1/ui-prefs", shell_header(), "", 200,
                std::nullopt, std::nullopt, std::nullopt, false});
  local.stop();
}

struct BrokenRow {
  std::string method;
  std::string target;
};

TEST(OfflineRoads, ABodyThatBrokeOffIsOneRefusalOnEveryRoadAndNothingIsKept) {
  const std::vector<BrokenRow> rows = {
      {"PUT", "/v1/ui-prefs/brokenKey"},  // a silent write offline
      {"PATCH", "/v1/pages/p1"},           // a recorded write offline
      {"POST", "/v1/folders"},             // a creation offline
  };
  World& world = World::get();
  const std::string window = "Cookie: " + world.cookie + "\r\n";

  Instance run = Instance::copy();
  run.launch();
  for (const auto& row : rows) {
    SCOPED_TRACE("node there: " + row.method + " " + row.target);
    const auto answer = broken_off(run, row.method, row.target, window);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.body, kBrokeOff);
  }
  run.node_away();
  const std::size_t queued = run.ops().size();
  for (const auto& row : rows) {
    SCOPED_TRACE("node away: " + row.method + " " + row.target);
    const auto answer = broken_off(run, row.method, row.target, window);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.body, kBrokeOff);
  }
  EXPECT_EQ(run.ops().size(), queued) << "nothing queued";
  const auto prefs = run.call("GET", "/v1/ui-prefs");
  EXPECT_EQ(prefs.body.find("brokenKey"), std::string::npos) << prefs.body;
  run.node_back();
  run.stop();

  Instance local = local_account();
  for (const auto& row : rows) {
    SCOPED_TRACE("no node: " + row.method + " " + row.target);
    const auto answer = broken_off(local, row.method, row.target, shell_header());
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.body, kBrokeOff);
  }
  const auto local_prefs = local.shell("GET", "/v1/ui-prefs");
  EXPECT_EQ(local_prefs.status, 200) << local_prefs.body;
  EXPECT_EQ(local_prefs.body.find("brokenKey"), std::string::npos) << local_prefs.body;
  local.stop();
}

TEST(OfflineRoads, KeysThatNeverGoToANodeKeepTheirEncoding) {
  Instance local = local_account();
  for (std::string_view key : {"a%2Fb", "a%20b"}) {
    SCOPED_TRACE(key);
    const std::string pref = "/v1/ui-prefs/" + std::string(key);
    auto put = local.shell("PUT", pref, "5");
    EXPECT_EQ(put.status, 200) << put.body;
    auto back = local.shell("GET", pref);
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.body, "5");
    auto flag = local.shell("GET", "/v1/feature-flags/evaluate/" + std::string(key));
    EXPECT_EQ(flag.status, 200) << flag.body;
    EXPECT_EQ(json::parse(flag.body).value_or(nullptr).value("key", ""), key) << flag.body;
  }
  local.stop();

  // A preference of an account with a node goes there, now or later: such a key stays refused.
  Instance run = Instance::copy();
  run.launch();
  auto refused = run.call("PUT", "/v1/ui-prefs/a%2F..%2Fb", "5");
  EXPECT_EQ(refused.status, 400) << refused.body;
  run.stop();
}

TEST(OfflineRoads, AnIdThatIsNoPlainSegmentIsNeverRecordedNorSent) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  const std::size_t queued = run.ops().size();
  for (std::string id : {"..;", "x;a=b", "a%2Fb", "..", "a b"}) {
    SCOPED_TRACE(id);
    auto answer = run.call("POST", "/v1/project/task/bulk/update",
                           json::dump(Json{{"name", "x"}, {"taskIds", Json::array({id})}}));
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find("id " + id), std::string::npos) << answer.body;
  }
  EXPECT_EQ(run.ops().size(), queued) << "nothing recorded";
  run.stop();

  // A write recorded before the rule held, as an earlier release could have kept it.
  {
    auto conn = kernel::db::Connection::open((run.account_folder() / "sync.db").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "INSERT INTO ops(op_id,entity_type,entity_id,operation,data,state,created_at) VALUES('kept-before','PROJECTTASK',"
        "'..;','HTTP','{\"body\":{\"name\":\"x\"},\"method\":\"PATCH\",\"path\":\"/v1/project/task/..;/x\"}',"
        "'pending',0)"));
  }
  const std::uint64_t seen = world.node.request_count();
  run.launch();
  run.node_back();
  std::optional<sync::store::Op> kept;
  ASSERT_TRUE(eventually([&] {
    for (auto& op : run.ops(true)) {
      if (op.op_id == "kept-before" && op.operation.value() == sync::store::Operation::Http &&
          op.state == sync::store::OpState::Failed) {
        kept = op;
        return true;
      }
    }
    return false;
  }));
  EXPECT_NE(kept->last_error.value_or("").find("не отправляется на узел"), std::string::npos)
      << kept->last_error.value_or("");
  for (const auto& r : world.node.requests()) {
    if (r.seq > seen) {
      EXPECT_EQ(r.path.find(".."), std::string::npos) << r.method << " " << r.path;
    }
  }
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
