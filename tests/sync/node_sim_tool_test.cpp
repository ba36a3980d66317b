// The standalone simulated node: started as a program with a seed, it prints its port and the seed
// accounts' tokens, serves the sync side and ends when its standard input closes.
#include "store_fixture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace q7::sync::test {
namespace {

using namespace std::chrono_literals;

// The tool is built next to the tests: <build>/tools/node-sim beside <build>/tests/sync_tests.
std::optional<fs::path> tool_path() {
  // The error_code overloads keep the filesystem calls from throwing: an unreadable link or an
  // absent tool becomes nullopt, which the tests turn into a skip instead of a failure.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // The first parent_path drops the executable's name and the second drops its directory, so
  // /b/tests/sync_tests leads to /b/tools/node-sim.
  fs::path tool = self.parent_path().parent_path() / "tools" / "node-sim";
  if (!fs::exists(tool, ec)) return std::nullopt;
  return tool;
}

// Starts the tool on a seed written into `dir`.
std::unique_ptr<q7::test::Program> start_tool(const fs::path& tool, const TempDir& dir, std::string_view seed,
                                              std::vector<std::string> extra = {}) {
  const fs::path file = dir / "seed.json";
  // The stream is a temporary, destroyed at the end of this statement, so the seed is flushed and
  // closed before the program starts and opens it.
  std::ofstream(file) << seed;
  q7::test::ProgramSetup setup;
  setup.args = {"--seed", file.string()};
  setup.args.insert(setup.args.end(), extra.begin(), extra.end());
  return q7::test::Program::start(tool.string(), setup);
}

// Sends one hand-written request. A failed exchange becomes empty text, so callers assert on the
// parsed response before they read its status.
std::string get(std::uint16_t port, std::string_view target, std::optional<std::string> token) {
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", target);
  if (token) request += fmt::format("Authorization: Bearer {}\r\n", *token);
  request += "\r\n";
  auto bytes = q7::test::raw_exchange(port, request);
  return bytes.value_or("");
}

TEST(NodeSimTool, ServesItsSeedUntilStdinCloses) {
  auto tool = tool_path();
  if (!tool) GTEST_SKIP() << "node-sim is not built next to the tests";
  TempDir dir;
  // The seed mixes given and absent values: u1 brings its own tokens while u2 has none, and p1
  // names w1 as its parent only inside its data.
  auto program = start_tool(
      *tool, dir,
      R"({"accounts":[{"userId":"u1","accessToken":"acc-1","refreshToken":"ref-1"},{"userId":"u2"}],
              "entities":[{"type":"workspace","id":"w1","data":{"name":"W"}},
                          {"type":"PAGE","id":"p1","version":4,"data":{"title":"P","parentId":"w1"}}]})");
  ASSERT_TRUE(program);
  // The predicate accepts any line, so whatever arrives first is taken as the port.
  auto port_line = program->wait_stdout([](const std::string&) { return true; }, 10s);
  ASSERT_TRUE(port_line);
  const int port = std::stoi(*port_line);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(
      program->wait_stdout_prefix(R"({"accessToken":"acc-1","refreshToken":"ref-1","userId":"u1"})", 5s));
  ASSERT_TRUE(program->wait_stdout_prefix(R"({"accessToken":)", 5s));
  EXPECT_EQ(program->stdout_lines().front(), *port_line);

  auto denied =
      q7::test::parse_response(get(static_cast<std::uint16_t>(port), "/v1/sync/cursor", std::nullopt));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);

  auto page = q7::test::parse_response(
      get(static_cast<std::uint16_t>(port), "/v1/sync/full?limit=50&offset=0&keyset=true", "acc-1"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto body = kernel::json::parse(page->body);
  ASSERT_TRUE(body) << page->body;
  // The seed's flat list comes back as a tree: w1 is the top item and p1 sits among its children
  // because of its parentId.
  const auto& item = (*body)["items"][0]["item"];
  EXPECT_EQ(item["id"], "w1");
  EXPECT_EQ(item["children"][0]["item"]["id"], "p1");
  EXPECT_EQ(item["children"][0]["item"]["version"], 4);

  // The program's liveness probe asks this: a node that does not answer it counts as away.
  auto mode = q7::test::parse_response(get(static_cast<std::uint16_t>(port), "/v1/mode", std::nullopt));
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->status, 200);
  // The body is a JSON string, so the quotes belong to the expected text.
  EXPECT_EQ(mode->body, "\"SERVER\"");

  // Closing standard input is the only request to stop; the wait then has to see an ordinary exit
  // with code 0.
  program->close_stdin();
  auto exit = program->wait_exit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST(NodeSimTool, BadSeedIsOneLineAndExitCodeTwo) {
  auto tool = tool_path();
  if (!tool) GTEST_SKIP() << "node-sim is not built next to the tests";
  TempDir dir;
  auto program = start_tool(*tool, dir, R"({"entities":[{"id":"no type"}]})", {"--port", "0"});
  ASSERT_TRUE(program);
  // Standard input is still open here, so the program has to end by itself on the bad seed.
  auto exit = program->wait_exit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 2);
  EXPECT_TRUE(program->wait_stderr_prefix("node-sim: seed: entity 0", 1s));
  // Empty output means that no port was announced before the seed was rejected.
  EXPECT_TRUE(program->stdout_lines().empty());
}

}  // namespace
}  // namespace q7::sync::test
