// Helpers the benchmark programs share: a scratch folder per run and the median of timings.
#pragma once
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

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

}  // namespace q7::bench
