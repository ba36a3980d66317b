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

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Where a bare file name of the README is looked for: the top of the repository (its own files only)
// and everything below these folders.
constexpr std::array<std::string_view, 4> kSearchedFolders{"src", "tests", "bench", "tools"};
// The endings of the repository's kinds of files: a name in backquotes with one of them names a file.
constexpr std::array<std::string_view, 11> kFileKinds{".cpp",   ".h",  ".mm", ".py", ".json", ".txt",
                                                      ".cmake", ".sh", ".md", ".js", ".db"};
// Files the program writes in its data folders, named by the README but held by no repository.
constexpr std::array<std::string_view, 3> kWrittenByTheProgram{"desktop.db", "sync.db", "keychain.json"};

bool has_file_kind(std::string_view name) {
  return std::any_of(kFileKinds.begin(), kFileKinds.end(),
                     [&](std::string_view kind) { return name.ends_with(kind); });
}

// Every file of the repository a bare name could name, by its name.
std::multimap<std::string, fs::path> files_by_name(const fs::path& root) {
  std::multimap<std::string, fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.is_regular_file()) out.emplace(entry.path().filename().string(), entry.path());
  }
  for (std::string_view folder : kSearchedFolders) {
    for (auto it = fs::recursive_directory_iterator(root / folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.emplace(it->path().filename().string(), it->path());
    }
  }
  return out;
}

struct Names {
  int named = 0;                      // the file names looked for
  std::vector<std::string> problems;  // each a name and what is wrong with it
};

// Every name of a file or folder in backquotes in `text`, looked for in the repository at `root`. A name
// with a "/" is a path from the top of the repository or from src/ (the road names src's files by their
// folder); one without is a file name that must name exactly one file (else it is qualified with its
// folder). Built files (under build/), commands, patterns (`<module>`, `*`, `{a,b}`), interface paths and
// header names are not looked for.
Names look_up(const fs::path& root, std::string_view text) {
  Names out;
  const std::multimap<std::string, fs::path> files = files_by_name(root);
  for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    open = text.find('`', close + 1);
    if (name.empty() || name.find_first_of(" <>*{}=:$'\"~") != std::string_view::npos ||
        name.starts_with("build/") || name.starts_with("/") || name.starts_with("./") ||
        name.starts_with("../") || name.starts_with("-")) {
      continue;
    }
    if (name.find('/') == std::string_view::npos) {
      if (!has_file_kind(name)) continue;  // a program, a module's stem, a word of the interface
      if (std::find(kWrittenByTheProgram.begin(), kWrittenByTheProgram.end(), name) !=
          kWrittenByTheProgram.end()) {
        continue;
      }
      ++out.named;
      const std::size_t found = files.count(std::string(name));
      if (found == 0) out.problems.push_back(std::string(name) + ": no such file");
      if (found > 1) {
        out.problems.push_back(std::string(name) + ": names " + std::to_string(found) +
                               " files; say which folder");
      }
      continue;
    }
    const std::string_view first = name.substr(0, name.find('/'));
    const bool known_top = fs::is_directory(root / first) || fs::is_directory(root / "src" / first);
    // An interface path written without its slash names no file, unless it ends like one.
    if (!known_top && !has_file_kind(name)) continue;
    ++out.named;
    if (!fs::exists(root / name) && !fs::exists(root / "src" / name)) {
      out.problems.push_back(std::string(name) + ": not there");
    }
  }
  return out;
}

// Every file and folder the README names in backquotes (its layout, the road of one request) is where it
// says: a reader follows them without searching.
TEST(ReadmeWalk, EveryFileTheReadmeNamesIsThere) {
  const fs::path root = source_dir();
  const Names names = look_up(root, read_text(root / "README.md"));
  EXPECT_GT(names.named, 40) << "the README names hardly any file: is this the right README?";
  EXPECT_TRUE(names.problems.empty())
      << "the README names files that are not there or not one: " << testing::PrintToString(names.problems);
}

// The look-up finds what a README could get wrong: a path or a bare name of no file, a bare name of more
// than one; and lets pass what names no file of the repository.
TEST(ReadmeWalk, ANameOfNoFileOrOfSeveralIsFound) {
  struct Case {
    const char* text;
    bool found_wrong;
  };
  const std::vector<Case> cases = {
      {"`proxy/forward.cpp`", false},
      {"`src/proxy/forward.cpp`", false},
      {"`tests/support`", false},
      {"`forward_get.cpp`", false},
      {"`README.md`", false},
      {"`proxy/forwards.cpp`", true},
      {"`prxy/forward.cpp`", true},
      {"`src/proxy/nothing`", true},
      {"`forward_gets.cpp`", true},
      {"`CMakeLists.txt`", true},
      {"`desktop.db`", false},
      {"`GET /v1/pages/p1`", false},
      {"`x-ostrel-data-source`", false},
      {"`v1/pages/p1`", false},
      {"`account_start`", false},
  };
  for (const Case& c : cases) {
    const Names names = look_up(source_dir(), c.text);
    EXPECT_EQ(!names.problems.empty(), c.found_wrong)
        << c.text << ": " << testing::PrintToString(names.problems);
  }
}

}  // namespace
}  // namespace q7::test::readme_walk
