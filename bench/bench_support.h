// Helpers the benchmark programs share: a scratch folder per run and the median of timings.
#pragma once
#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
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

}  // namespace q7::bench
