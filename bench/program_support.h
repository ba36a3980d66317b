// The real program and the simulated node as separate processes, for the benchmarks that measure
// through the binary: both are found beside the benchmark in the build tree.
#pragma once
#include "kernel/json.h"
#include "support/program.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace q7::bench {

// The build tree's folder of this benchmark binary.
inline std::filesystem::path self_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path();
}

// q7-desktop on a free port, its data and keychain under `work`, quiet below warnings; `more` is added
// to its environment (a launch secret, for example); `binary`, when given, is started instead of the
// one Q7_DESKTOP_BINARY or the build tree names.
inline std::unique_ptr<q7::test::Program> start_desktop(const std::filesystem::path& work,
                                                        const std::map<std::string, std::string>& more = {},
                                                        const std::string& binary = {}) {
  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", (work / "data").string(), "--port=0", "--no-watch-stdin"};
  setup.env = {{"HOME", work.string()},
               {"PATH", "/usr/bin:/bin"},
               {"Q7_KEYCHAIN_DIR", (work / "keychain").string()},
               {"Q7_LOG", "warn"}};
  setup.env.insert(more.begin(), more.end());
  return q7::test::Program::start(
      binary.empty() ? q7::test::desktop_binary((self_dir().parent_path() / "src" / "app" / "q7-desktop").string())
                     : binary,
      std::move(setup));
}

// The program's ready line, once it has printed it (within a minute); none when it did not.
inline std::optional<kernel::json::Json> ready_answer(q7::test::Program& p) {
  auto line = p.wait_stdout_prefix("Q7_DESKTOP_READY ", std::chrono::seconds(60));
  if (!line) return std::nullopt;
  auto parsed = kernel::json::parse(line->substr(17));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The data of the benchmarks' i-th folder: a name and a 400-byte description in workspace "ws".
inline kernel::json::Json seed_folder(int i) {
  return kernel::json::Json{
      {"name", fmt::format("folder {}", i)}, {"description", std::string(400, 'x')}, {"workspaceId", "ws"}};
}

// A node seed at `file`: the user ann@example.com (u1, password "pw-ann", no token needed) and the
// workspace "ws" holding `count` folders f000000, f000001, ...
inline void write_folder_seed(const std::filesystem::path& file, int count) {
  using kernel::json::Json;
  Json seed = {{"users", Json::array({{{"login", "ann@example.com"}, {"password", "pw-ann"}, {"userId", "u1"}}})},
               {"requireToken", false}};
  Json entities = Json::array({{{"type", "WORKSPACE"}, {"id", "ws"}, {"data", {{"name", "WS"}}}}});
  for (int i = 0; i < count; ++i) {
    entities.push_back({{"type", "FOLDER"}, {"id", fmt::format("f{:06}", i)}, {"data", seed_folder(i)}});
  }
  seed["entities"] = std::move(entities);
  std::ofstream(file) << kernel::json::dump(seed);
}

// tools/node-sim serving the entities of `seed`, and its origin; none (said why) when it did not start.
struct NodeSim {
  std::unique_ptr<q7::test::Program> process;
  std::string origin;
};
inline std::optional<NodeSim> start_node_sim(const std::filesystem::path& seed) {
  q7::test::ProgramSetup setup;
  setup.args = {"--seed", seed.string()};
  setup.env = {{"PATH", "/usr/bin:/bin"}};
  auto sim = q7::test::Program::start((self_dir().parent_path() / "tools" / "node-sim").string(), std::move(setup));
  if (!sim) return std::nullopt;
  auto port_line = sim->wait_stdout([](const std::string&) { return true; }, std::chrono::seconds(60));
  if (!port_line) {
    fmt::print(stderr, "node-sim did not start\n");
    return std::nullopt;
  }
  return NodeSim{std::move(sim), "http://127.0.0.1:" + *port_line};
}

}  // namespace q7::bench
