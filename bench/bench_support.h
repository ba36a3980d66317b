// Helpers the benchmark programs share: a scratch folder per run, the median of timings, the
// process's own figures (peak memory, `cp` of the same file), an account's store filled in batches,
// and the stand-in of a client's multipart upload (the signed-in session's is in bench_session.h).
#pragma once
#include "kernel/contracts.h"
#include "kernel/fs.h"
#include "sync/store/store.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace q7::bench {

// "<temp>/q7-<name>-<pid>", created empty on first use; the program removes it at the end.
inline std::filesystem::path scratch_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("q7-{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The median of the samples (reorders them).
inline double p50(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2),
                   samples.end());
  return samples[samples.size() / 2];
}

// CPU time of `clock` in milliseconds (CLOCK_THREAD_CPUTIME_ID: this thread's; on a loaded machine it
// tells the work apart from the waiting).
inline double cpu_ms(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs `body` once per iteration of `state`, timing each run; the median in milliseconds, also shown
// as the counter "p50_ms".
template <class F>
double timed_p50(benchmark::State& state, F&& body) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double median = p50(samples);
  state.counters["p50_ms"] = median;
  return median;
}

// Runs the registered benchmarks as Google Benchmark's own main does; false when an argument was not
// understood (the program then ends with 1).
inline bool run_benchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// --- The process's own figures ------------------------------------------------------------------------

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peak resident set size in KiB, from the kernel's own counter, of this process or of `pid`'s.
inline long peak_rss_kib(std::string_view pid = "self") {
  std::ifstream status("/proc/" + std::string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The current resident set size in KiB, of this process or of `pid`'s.
inline long rss_kib(std::string_view pid = "self") {
  std::ifstream status("/proc/" + std::string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Lets the peak counter start again from the current resident size.
inline void reset_peak_rss(std::string_view pid = "self") {
  std::ofstream("/proc/" + std::string(pid) + "/clear_refs") << "5";
}

// OpenSSL's SHA-256 (EVP) over `bytes` bytes of memory in 1 MiB blocks, one run, in seconds.
inline double sha256_run_seconds(std::uint64_t bytes) {
  std::vector<unsigned char> block(1024 * 1024, 0x5a);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const auto t0 = std::chrono::steady_clock::now();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done)));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EVP_MD_CTX_free(ctx);
  return secs;
}

// The same in MB/s (10^6 bytes): the speed a transfer that hashes its bytes cannot beat. The best of
// three runs.
inline double sha256_mb_per_s(std::uint64_t bytes) {
  double best = 0;
  for (int run = 0; run < 3; ++run) best = std::max(best, static_cast<double>(bytes) / 1e6 / sha256_run_seconds(bytes));
  return best;
}

// How long the command `args` (the program looked up in PATH) takes, in seconds; none when it could not
// run or failed.
inline std::optional<double> command_seconds(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds_since(t0);
}

// How long `cp` takes to copy `from` to `to`, in seconds; none when it could not run or failed.
inline std::optional<double> cp_seconds(const std::filesystem::path& from, const std::filesystem::path& to) {
  return command_seconds({"cp", from.string(), to.string()});
}

// How long the program's own durable copy of `from` to `to` takes (`kernel::fs::copy_durable`: the
// bytes written into a temporary sibling, flushed, renamed, the folder flushed — what every stored
// file pays at least on this disk), in seconds; the copy is removed afterwards. None when it failed.
inline std::optional<double> durable_copy_seconds(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto t0 = std::chrono::steady_clock::now();
  auto copied = q7::kernel::fs::copy_durable(from, to);
  const double secs = seconds_since(t0);
  std::error_code ec;
  std::filesystem::remove(to, ec);
  if (!copied) return std::nullopt;
  return secs;
}

// The load averages of the machine ("1.20 0.80 0.50"): the figures of a shared machine mean little
// without them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// Timings of one kind gathered over alternated rounds, read as a rate.
struct Rates {
  std::vector<double> seconds;
  bool failed = false;

  void add(std::optional<double> secs) {
    if (secs) {
      seconds.push_back(*secs);
    } else {
      failed = true;
    }
  }
  // MB/s (10^6 bytes) of the median time for `bytes` bytes; 0 when a round failed or none ran.
  double mb_per_s(std::uint64_t bytes) const {
    if (failed || seconds.empty()) return 0;
    auto copy = seconds;
    return static_cast<double>(bytes) / 1e6 / p50(copy);
  }
  // "123 MB/s (0.41 0.43 0.40 s)", or "not run".
  std::string text(std::uint64_t bytes) const {
    if (failed || seconds.empty()) return "not run";
    std::string each;
    for (double s : seconds) each += fmt::format("{}{:.2f}", each.empty() ? "" : " ", s);
    return fmt::format("{:.0f} MB/s ({} s)", mb_per_s(bytes), each);
  }
};

// A file of `bytes` bytes (a whole number of 64 KiB pieces) whose pattern `salt` shifts, its folder
// made first.
inline void write_pattern(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t salt = 0) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece(64 * 1024, '\0');
  for (std::uint64_t done = 0; done < bytes; done += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((done + i + salt) * 31 % 251);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

// --- An account's data ------------------------------------------------------------------------------

// The store at `path`; a benchmark without its data has nothing to measure, so a failure ends it.
inline std::shared_ptr<q7::sync::store::Store> open_store(const std::filesystem::path& path) {
  auto opened = q7::sync::store::Store::open(path);
  if (!opened) {
    fmt::print(stderr, "store did not open: {}\n", opened.error().message());
    std::abort();
  }
  return *opened;
}

// Rows 0 .. count-1 written by `put(tx, i)`, `batch` rows a transaction; a failure ends the program.
template <class Put>
void fill(q7::sync::store::Store& store, int count, int batch, Put&& put) {
  for (int start = 0; start < count; start += batch) {
    auto done = store.with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
      for (int i = start; i < start + batch && i < count; ++i) {
        if (auto ok = put(tx, i); !ok) return ok;
      }
      return {};
    });
    if (!done) {
      fmt::print(stderr, "fill failed: {}\n", done.error().message());
      std::abort();
    }
  }
}

// A workspace "w" that the signed-in user "u1" administers, holding `entities` too.
inline void seed_admin_workspace(q7::sync::store::Store& store,
                                 const std::vector<q7::sync::store::Entity>& entities = {}) {
  q7::sync::store::Entity workspace;
  workspace.entity_type = "WORKSPACE";
  workspace.id = "w";
  workspace.data = q7::kernel::json::Json{{"name", "W"}};
  auto seeded = store.with_tx([&](q7::sync::store::Tx& tx) -> q7::sync::store::Result<void> {
    if (auto ok = store.entities().put_remote_entity_tx(tx, workspace); !ok) return ok;
    for (const auto& e : entities) {
      if (auto ok = store.entities().put_remote_entity_tx(tx, e); !ok) return ok;
    }
    return store.entities().set_role_tx(tx, "w", "ADMIN");
  });
  if (!seeded || !store.set_meta("user_id", "u1")) throw std::runtime_error("seeding the account failed");
}

// --- Stand-ins ----------------------------------------------------------------------------------------

// A client's multipart upload: `head`, then the file read from disk in pieces of `piece` bytes as the
// client sends it, then `tail`.
class FileForm final : public q7::kernel::BodyStream {
 public:
  FileForm(const std::filesystem::path& file, std::string head, std::string tail, std::size_t piece)
      : in_(file, std::ios::binary), head_(std::move(head)), tail_(std::move(tail)), piece_(piece) {}
  q7::kernel::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (!head_.empty()) co_return std::optional<std::string>(std::exchange(head_, {}));
    std::string piece(piece_, '\0');
    in_.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (auto got = in_.gcount(); got > 0) {
      piece.resize(static_cast<std::size_t>(got));
      co_return std::optional<std::string>(std::move(piece));
    }
    if (!tail_.empty()) co_return std::optional<std::string>(std::exchange(tail_, {}));
    co_return std::optional<std::string>();
  }

 private:
  std::ifstream in_;
  std::string head_;
  std::string tail_;
  std::size_t piece_;
};

// The thread ids of a process (its tasks in /proc).
inline std::vector<int> task_ids(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(std::atoi(it->path().filename().c_str()));
  }
  return out;
}

// The simulated node stands for a machine across the network: its work must not share cores with the
// program measured against it, nor the program's with it. Given three cores or more, `tids` (the
// node's threads) get the last of the calling thread's cores to themselves, and the calling thread
// keeps the others, which the threads and processes it starts from now on inherit. The core they
// got; none when nothing moved.
inline std::optional<int> keep_last_core_for(const std::vector<int>& tids) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (tids.empty() || ::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 3) return std::nullopt;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) last = c;
  cpu_set_t apart;
  CPU_ZERO(&apart);
  CPU_SET(last, &apart);
  for (int tid : tids) (void)::sched_setaffinity(tid, sizeof apart, &apart);
  CPU_CLR(last, &mine);
  if (::sched_setaffinity(0, sizeof mine, &mine) != 0) return std::nullopt;
  return last;
}

}  // namespace q7::bench

