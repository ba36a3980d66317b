// The real program against a window sending hostile bodies and a node serving hostile pages: bodies
// nested a million levels deep, feed pages the engine cannot read, a page far longer than the client's
// bound. The program refuses or sets aside what it cannot read, says so, and keeps answering its
// liveness route, before and after a restart, with memory that does not follow the page's size.
#include "offline_road/road.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace q7::test::road {
namespace {

namespace json = kernel::json;
using namespace std::chrono_literals;

std::string deep_array(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

void expect_alive(Instance& run, std::string_view after) {
  auto live = run.try_call("GET", "/desktop/health/live", {}, "");
  ASSERT_TRUE(live.has_value()) << "the program is gone after " << after;
  EXPECT_EQ(live->status, 200) << after;
  EXPECT_TRUE(run.program().running()) << after;
}

std::optional<std::string> pull_error(Instance& run) {
  auto status = run.shell("GET", "/desktop/sync/status");
  auto parsed = json::parse(status.body);
  if (!parsed) return std::nullopt;
  const Json* engine = json::get_object(*parsed, "status");
  auto text = engine ? json::get_str(*engine, "last_error") : std::nullopt;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Asks for a round now and waits until the sync status reports an error holding `part`.
bool reports(Instance& run, std::string_view part) {
  return eventually([&] {
    if (auto e = pull_error(run); e && e->find(part) != std::string::npos) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  });
}

std::optional<std::string> stored_cursor(Instance& run) {
  auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
  if (!store) return std::nullopt;
  return (*store)->meta("cursor").value_or(std::nullopt);
}

// Peak resident memory of the process so far, in bytes.
std::uint64_t peak_memory(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

const std::string kDeep = deep_array(1'000'000);

struct DeepBody {
  std::string method;
  std::string target;
  bool shell = false;  // sent as the shell, else as the window
  std::size_t levels = 1'000'000;  // fewer where the route takes only small bodies
};

TEST(Hostile, BodiesNestedAMillionDeepAreRefusedOnlineAndOffline) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  const std::vector<DeepBody> online = {
      {"POST", "/v1/login", true},
      {"POST", "/desktop/system/online-state", true, 10'000},
      {"PATCH", "/v1/project/task/" + seed::task_id(1)},
      {"PUT", "/v1/forms/" + std::string(seed::kForm)},
  };
  for (const auto& c : online) {
    const std::string headers = c.shell ? shell_header() : "Cookie: " + world.cookie + "\r\n";
    const std::string body = c.levels == 1'000'000 ? kDeep : deep_array(c.levels);
    auto answer = run.try_call(c.method, c.target, body, headers + "Content-Type: application/json\r\n");
    ASSERT_TRUE(answer.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(answer->status, 400) << c.method << " " << c.target << " " << answer->body.substr(0, 300);
    expect_alive(run, c.method + " " + c.target);
  }

  run.node_away();
  const std::vector<DeepBody> offline = {
      {"PATCH", "/v1/project/task/" + seed::task_id(1)},
      {"PATCH", "/v1/pages/" + std::string(seed::kPage)},
      {"PATCH", "/v1/folders/f2"},
      {"POST", "/v1/folders"},
      {"POST", "/v1/comments"},
      {"POST", "/v1/project/task/list/smart"},
  };
  for (const auto& c : offline) {
    auto answer = run.try_call(c.method, c.target, kDeep,
                               "Cookie: " + world.cookie + "\r\nContent-Type: application/json\r\n");
    ASSERT_TRUE(answer.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(answer->status, 400) << c.method << " " << c.target << " " << answer->body.substr(0, 300);
    expect_alive(run, c.method + " " + c.target);
  }
  EXPECT_TRUE(run.ops().empty()) << "nothing unreadable was queued";
  run.node_back();
  run.stop();
}

TEST(Hostile, ANodeAnswerNestedAMillionDeepIsAnErrorNotACrash) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  const std::string target = "/v1/project/task/" + seed::task_id(2);
  world.node.script(SimScript{"GET", target, SimResponse::json(200, kDeep)});
  auto answer = run.call("GET", target);
  EXPECT_EQ(answer.status, 502) << answer.body.substr(0, 300);
  expect_alive(run, "a forwarded answer");
  // The kept answer of the earlier online read is still there for the offline road.
  run.node_away();
  auto offline = run.call("GET", target);
  EXPECT_EQ(offline.status, 200) << offline.body.substr(0, 300);
  run.node_back();
  run.stop();
}

TEST(Hostile, AFeedPageNestedAMillionDeepFailsThePullAtEveryStartWithoutACrash) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  const std::string page =
      R"({"changes":[{"seq":1,"entityType":"PAGE","entityId":"deep","data":)" + kDeep + R"(}],"nowSeq":1})";
  world.sync.serve_page("/v1/sync/changes", page, 1000);
  EXPECT_TRUE(reports(run, "nested deeper than")) << pull_error(run).value_or("<none>");
  expect_alive(run, "the feed page");
  const auto cursor = stored_cursor(run);
  run.kill();
  run.launch();
  EXPECT_TRUE(reports(run, "nested deeper than")) << pull_error(run).value_or("<none>");
  expect_alive(run, "the feed page after a restart");
  EXPECT_EQ(stored_cursor(run), cursor);
  world.node.clear_scripts();
  run.stop();
}

TEST(Hostile, AFeedRecordWhoseDataNestsTooDeepIsSetAsideAndTheCursorPassesIt) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  // The node has a new page; its feed record arrives with data text that cannot be read.
  const std::int64_t seq = world.sync.now_seq() + 1;
  Json record = {{"seq", seq}, {"entityType", "PAGE"}, {"entityId", "p-deep"}, {"data", kDeep}};
  world.sync.serve_page("/v1/sync/changes", json::dump(Json{{"changes", Json::array({record})}, {"nowSeq", seq}}));
  world.sync.put("PAGE", "p-deep", Json{{"title", "t"}});
  ASSERT_EQ(world.sync.now_seq(), seq);
  ASSERT_TRUE(eventually([&] {
    if (stored_cursor(run) == std::to_string(seq)) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  }));
  expect_alive(run, "the record");
  EXPECT_FALSE(run.entity("PAGE", "p-deep").has_value());
  EXPECT_TRUE(run.program().wait_stderr(
      [](const std::string& line) { return line.find("запись ленты не читается") != std::string::npos; }, 10s)
                  .has_value());
  EXPECT_FALSE(pull_error(run).has_value());
  world.sync.remove("PAGE", "p-deep");
  run.stop();
}

TEST(Hostile, AGigabytePageIsRefusedPastTheBoundWithFlatMemory) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.extra_env["Q7_TEST_NODE_PAGE_LIMIT"] = std::to_string(1024 * 1024);
  // The sanitizer keeps freed memory aside (256 MB by default), which would count here as held; a
  // build without it ignores the setting.
  const char* asan = std::getenv("ASAN_OPTIONS");
  run.extra_env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
  run.launch();
  // The copy first catches up with what earlier tests changed on the node.
  const std::string cursor = std::to_string(world.sync.now_seq());
  ASSERT_TRUE(eventually([&] {
    if (stored_cursor(run) == cursor) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  }));
  const std::uint64_t before = peak_memory(run.program().pid());
  world.sync.serve_huge_page("/v1/sync/changes", std::uint64_t{1} << 30, 3);
  EXPECT_TRUE(reports(run, "ответ узла длиннее 1048576 байт")) << pull_error(run).value_or("<none>");
  expect_alive(run, "the long page");
  // Reading the page whole would take over a gigabyte; what the program holds stays near its start.
  EXPECT_LT(peak_memory(run.program().pid()), before + (100u << 20)) << "peak before: " << before;
  EXPECT_EQ(stored_cursor(run), cursor);
  world.node.clear_scripts();
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
