// Start-up figure of the real q7-desktop program, printed (nothing is asserted): the READY line's "ms"
// over 20 starts (median, with the spread; the goal is under 30 ms). The serving figures are
// server_bench's.
//
// Run it against a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop startup_bench
#include "support/program.h"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kStarts = 20;

// Resolves the Linux /proc/self/exe link, so the folder comes from the running executable and not
// from the working directory.
fs::path self_dir() {
  return fs::canonical("/proc/self/exe").parent_path();
}

// The path is built from the sibling build folder: an executable in build/asan/bench gives
// build/asan/src/app/q7-desktop, which desktop_binary receives.
std::string program_path() {
  return q7::test::desktop_binary((self_dir().parent_path() / "src" / "app" / "q7-desktop").string());
}

// Home and keychain folder both lie under the scratch folder, so they go when main removes it.
std::map<std::string, std::string> program_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"PATH", "/usr/bin:/bin"},
          {"Q7_KEYCHAIN_DIR", (home / "keychain").string()},
          {"Q7_LOG", "warn"}};
}

// --- Start-up time -------------------------------------------------------------------------------

void bench_startup(const fs::path& work) {
  std::vector<std::int64_t> ms;
  for (int i = 0; i < kStarts; ++i) {
    q7::test::ProgramSetup setup;
    // Every start gets the same data folder, so only the first one has to create it; port 0 leaves
    // the choice of a free port to the system.
    setup.args = {"--data-dir", (work / "data").string(), "--port=0", "--no-watch-stdin"};
    setup.env = program_env(work);
    auto p = q7::test::Program::start(program_path(), std::move(setup));
    if (!p) return;
    auto line = p->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
    if (line) {
      std::string_view text = *line;
      std::size_t at = text.find("\"ms\":");
      // The offset 5 is the length of the searched key with its quotes and colon. atoll then stops
      // at the first character that is not a digit, so a value of 23 followed by a comma gives 23.
      if (at != std::string_view::npos) ms.push_back(std::atoll(std::string(text.substr(at + 5)).c_str()));
    }
    // The program is told to stop and given up to 5 s before the next start, because the next one
    // uses the same data folder.
    p->send_signal(SIGTERM);
    p->wait_exit(5s);
  }
  if (ms.empty()) {
    fmt::print("READY ms: no start succeeded\n");
    return;
  }
  std::sort(ms.begin(), ms.end());
  // The list must be sorted by now. With 20 samples the median is element 10, the upper of the two
  // middle values; a start without a READY line adds no sample, so the printed count can be lower
  // than kStarts.
  fmt::print(
      "READY ms over {} starts (first start made the data folder): median {} ms, min {} ms, max {} ms "
      "(goal: median under 30 ms)\n",
      ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / fmt::format("q7-startup-bench-{}", ::getpid());
  fs::create_directories(work);
  fmt::print("program: {}\n", program_path());
  bench_startup(work);
  fs::remove_all(work);
  return 0;
}
