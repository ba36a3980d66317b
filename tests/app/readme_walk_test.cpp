// The README's first walk after READY, run as a newcomer runs it: the simulated node started with the
// command and seed the walk shows, the program started as `bash scripts/run` starts it (a fresh data
// folder, no launch secret), and every command of the walk's console blocks run through bash, each
// expected to print what the README shows under it. The README's ports (8700 for the program, 8701 for
// the node) and its cookie file stand for the ones of this test, and before the program is told it is
// offline the node is ended, as the reader ends it with Ctrl-D. A step may take a moment (the first
// snapshot, slow on a loaded machine), so each is run again until it prints what the README shows, for
// up to two minutes, as the walk tells the reader to do.
#include "support/program.h"
#include "support/program_run.h"
#include "sync/accounts/server_folder.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace q7::test::readme_walk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kWalkHeading = "## After READY: a first walk";
constexpr std::string_view kAppAddress = "127.0.0.1:8700";
constexpr std::string_view kNodeAddress = "127.0.0.1:8701";
constexpr std::string_view kCookies = "/tmp/q7-walk.cookies";
constexpr std::string_view kNodeCommand = "build/release/tools/node-sim ";
constexpr std::string_view kGoOffline = R"({"online":false})";

fs::path source_dir() {
  const char* root = std::getenv("Q7_TEST_SOURCE_DIR");
  return root ? fs::path(root) : fs::path(".");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines of the walk's section: from its heading to the next heading of the same level.
std::vector<std::string> walk_section(std::string_view readme) {
  std::vector<std::string> out;
  bool inside = false;
  for (std::string& line : lines_of(readme)) {
    if (line == kWalkHeading) {
      inside = true;
      continue;
    }
    if (inside && line.starts_with("## ")) break;
    if (inside) out.push_back(std::move(line));
  }
  return out;
}

std::string trim_left(std::string_view s) {
  std::size_t i = s.find_first_not_of(' ');
  return i == std::string_view::npos ? std::string() : std::string(s.substr(i));
}

struct Step {
  std::string command;
  std::string expected;  // the lines shown under it, joined by "\n"
};

// Every "$ " command of the section's console blocks (a line ending in "\" goes on in the next one)
// with the lines shown under it up to the next command or the end of its block.
std::vector<Step> console_steps(const std::vector<std::string>& section) {
  std::vector<Step> steps;
  bool in_block = false;
  bool continued = false;
  for (const std::string& raw : section) {
    const std::string line = trim_left(raw);
    if (!in_block) {
      in_block = line == "```console";
      continue;
    }
    if (line == "```") {
      in_block = false;
      continue;
    }
    if (continued) {
      steps.back().command += "\n" + line;
    } else if (line.starts_with("$ ")) {
      steps.push_back({line.substr(2), ""});
    } else if (!steps.empty()) {
      if (!steps.back().expected.empty()) steps.back().expected += "\n";
      steps.back().expected += line;
    }
    continued = !steps.empty() && line.ends_with("\\") && steps.back().expected.empty();
  }
  return steps;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Runs `command` with bash in `dir`; its standard output without the last line end.
std::string run_bash(const fs::path& dir, const std::string& command) {
  const fs::path script = dir / "step.sh";
  std::ofstream(script) << "cd '" << dir.string() << "'\n" << command << "\n";
  std::string out;
  FILE* pipe = ::popen(("bash '" + script.string() + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ReadmeWalk, EveryCommandPrintsWhatTheReadmeShows) {
  const std::string readme = read_text(source_dir() / "README.md");
  const std::vector<std::string> section = walk_section(readme);
  ASSERT_FALSE(section.empty()) << "README.md has no section \"" << kWalkHeading << "\"";

  // The node as the walk starts it, on a port of this test's own.
  std::vector<std::string> node_args;
  for (const std::string& raw : section) {
    const std::string line = trim_left(raw);
    if (!line.starts_with(kNodeCommand)) continue;
    std::istringstream words(line.substr(kNodeCommand.size()));
    for (std::string word; words >> word;) node_args.push_back(word);
  }
  ASSERT_FALSE(node_args.empty()) << "the walk does not start the simulated node";
  for (std::size_t i = 0; i + 1 < node_args.size(); ++i) {
    if (node_args[i] == "--port") node_args[i + 1] = "0";
    if (node_args[i] == "--seed") node_args[i + 1] = (source_dir() / node_args[i + 1]).string();
  }
  q7::test::ProgramSetup node_setup;
  node_setup.args = node_args;
  node_setup.env = {{"PATH", "/usr/bin:/bin"}};
  auto node = q7::test::Program::start(Q7_NODE_SIM_BINARY, node_setup);
  ASSERT_TRUE(node);
  auto node_port = node->wait_stdout([](const std::string&) { return true; }, 30s);
  ASSERT_TRUE(node_port.has_value()) << "the simulated node printed no port";

  // The program as `bash scripts/run` starts it: a data folder, a port the system chooses.
  q7::test::TestFolder folder("q7-readme-walk");
  fs::create_directories(folder / "data");
  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", (folder / "data").string(), "--port=0"};
  setup.env = q7::test::program_env(folder / "home");
  auto started = q7::test::start_ready(q7::test::desktop_binary(Q7_DESKTOP_BINARY), std::move(setup));
  ASSERT_TRUE(started.program);
  ASSERT_NE(started.port, 0);

  const std::vector<Step> steps = console_steps(section);
  ASSERT_GE(steps.size(), 4u) << "the walk shows fewer commands than sign-in, status, offline and a read";
  const std::string app = "127.0.0.1:" + std::to_string(started.port);
  const std::string node_address = "127.0.0.1:" + *node_port;
  const std::string cookies = (folder / "walk.cookies").string();
  for (const Step& step : steps) {
    std::string command = step.command;
    std::string expected = step.expected;
    for (std::string* text : {&command, &expected}) {
      replace_all(*text, kAppAddress, app);
      replace_all(*text, kNodeAddress, node_address);
      replace_all(*text, kCookies, cookies);
    }
    if (command.find(kGoOffline) != std::string::npos && node->running()) {
      // A reader's pause: the engine keeps the page's detail a moment after the snapshot, and a
      // loaded machine would otherwise take the node away before it has.
      const fs::path account = sync::accounts::account_dir_for(folder / "data" / "sync", "u1",
                                                               std::optional<std::string>("http://" + node_address))
                                    .value();
      EXPECT_TRUE(q7::test::eventually([&] {
        auto store = sync::store::Store::open_read_only(account / "sync.db");
        return store && (*store)->caches().detail("PAGE", "p1").value_or(std::nullopt).has_value();
      })) << "the page's detail was never kept";
      node->close_stdin();
      auto node_end = node->wait_exit(30s);
      ASSERT_TRUE(node_end.has_value()) << "the simulated node did not end with its standard input";
      EXPECT_EQ(node_end->code, 0);
    }
    std::string got;
    const bool printed = q7::test::eventually(
        [&] {
          got = run_bash(folder.path(), command);
          return got == expected;
        },
        120s, 250ms);
    EXPECT_TRUE(printed) << "$ " << step.command << "\nprinted:\n" << got << "\nthe README shows:\n" << step.expected;
    if (!printed) break;
  }

  EXPECT_FALSE(node->running()) << "the walk never takes the node away";
  q7::test::stop_cleanly(*started.program);
}

// Every file and folder the README names in backquotes (its layout, the road of one request) is where it
// says: a reader follows them without searching. A name is looked for from the top of the repository,
// then under src/ (the road names src's files by their folder); built files (under build/) and
// patterns (`<module>`, `*`, `{a,b}`) are not files to find.
TEST(ReadmeWalk, EveryFileTheReadmeNamesIsThere) {
  const fs::path root = source_dir();
  const std::string readme = read_text(root / "README.md");
  std::vector<std::string> missing;
  int named = 0;
  for (std::size_t open = readme.find('`'); open != std::string::npos;) {
    const std::size_t close = readme.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string_view name(readme.data() + open + 1, close - open - 1);
    open = readme.find('`', close + 1);
    const bool path_like =
        name.find('/') != std::string_view::npos && name.find_first_of(" <>*{}=:$'\"") == std::string_view::npos &&
        !name.starts_with("build/") && !name.starts_with("/") && !name.starts_with("./") && !name.starts_with("../");
    if (!path_like) continue;
    const std::string_view first = name.substr(0, name.find('/'));
    const bool known_top = fs::is_directory(root / first) || fs::is_directory(root / "src" / first);
    if (!known_top) continue;  // an interface path such as /v1/... written without its slash
    ++named;
    if (!fs::exists(root / name) && !fs::exists(root / "src" / name)) missing.emplace_back(name);
  }
  EXPECT_GT(named, 20) << "the README names hardly any file: is this the right README?";
  EXPECT_TRUE(missing.empty()) << "the README names files that are not there: " << testing::PrintToString(missing);
}

}  // namespace
}  // namespace q7::test::readme_walk
