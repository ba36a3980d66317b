// The support archive of two log folders holding ten 50 MiB logs each:
//   1. `support::bundle` over both folders (median ms, and the peak resident memory it added);
//   2. libzip deflating the same twenty 2 MiB tails, already in memory, as plain entries of one
//      archive (median ms, peak added), in the same run.
// Goal: the first within 1.5 times the second, and under 32 MiB of memory. Printed, not asserted. A
// sanitizer build holds freed memory back and inflates the memory figure; configure a build without
// -DQ7_SANITIZE=ON for real ones.
#include "bench_support.h"
#include "localapi/support_bundle.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 2;
constexpr int kLogsPerFolder = 10;
constexpr std::uint64_t kLogBytes = 50ull * 1024 * 1024;
constexpr std::size_t kTailBytes = 2 * 1024 * 1024;
// The logs' last 4 MiB are written; the rest of each file is a hole that reads as zeros.
constexpr std::size_t kWrittenBytes = 4 * 1024 * 1024;
constexpr int kRounds = 5;

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Resident memory in KiB: the current figure or the peak since the last reset.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Log lines as the program and the shell write them, one in twenty carrying a credential.
std::string log_text(std::size_t bytes, int seed) {
  std::string out;
  out.reserve(bytes + 200);
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    if ((n + seed) % 20 == 0) {
      out += "2026-12-15T05:45:11.123456Z DEBUG q7_session: refresh sent authorization=Bearer eyJhbGciOi.x.y\n";
    } else {
      out += "2026-12-15T05:45:11.123456Z  INFO q7_sync::engine: pass done pulled=" + std::to_string(n % 977) +
             " pushed=" + std::to_string(n % 13) + " ms=" + std::to_string(n % 251) + " Синхронизация завершена\n";
    }
  }
  out.resize(bytes);
  return out;
}

bool make_log(const fs::path& path, int seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = log_text(kWrittenBytes, seed);
  bool ok = ::ftruncate(fd, static_cast<off_t>(kLogBytes - kWrittenBytes)) == 0 &&
            ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(kLogBytes - kWrittenBytes)) ==
                static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string read_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(-static_cast<std::streamoff>(kTailBytes), std::ios::end);
  std::string out(kTailBytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The same tails as plain entries of one deflated archive in memory; its size, 0 on failure.
std::size_t plain_archive(const std::vector<std::string>& tails) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(src);
  zip_t* archive = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!archive) return 0;
  for (std::size_t i = 0; i < tails.size(); ++i) {
    zip_source_t* data = zip_source_buffer(archive, tails[i].data(), tails[i].size(), 0);
    zip_int64_t at = zip_file_add(archive, ("plain-" + std::to_string(i) + ".log").c_str(), data, ZIP_FL_ENC_UTF_8);
    if (at < 0) return 0;
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) return 0;
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  auto size = static_cast<std::size_t>(zip_source_tell(src));
  zip_source_seek(src, 0, SEEK_SET);
  std::string bytes(size, '\0');
  zip_source_read(src, bytes.data(), size);
  zip_source_close(src);
  zip_source_free(src);
  return bytes.size();
}

}  // namespace

int main() {
  const fs::path dir = q7::bench::scratch_dir("support-bundle-bench");
  std::vector<fs::path> folders;
  std::vector<fs::path> logs;
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back(dir / ("folder-" + std::to_string(f)));
    fs::create_directories(folders.back());
    for (int i = 0; i < kLogsPerFolder; ++i) {
      logs.push_back(folders.back() / ("q7-" + std::to_string(i) + ".log"));
      if (!make_log(logs.back(), f * kLogsPerFolder + i)) {
        std::fprintf(stderr, "could not write %s\n", logs.back().c_str());
        return 1;
      }
    }
  }

  std::vector<double> ours;
  long ours_peak = 0;
  std::size_t ours_size = 0;
  for (int r = 0; r < kRounds; ++r) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto t = std::chrono::steady_clock::now();
    auto archive = q7::localapi::support::bundle(folders);
    ours.push_back(ms_since(t));
    if (!archive) {
      std::fprintf(stderr, "bundle failed: %s\n", archive.error().message.c_str());
      return 1;
    }
    ours_size = archive->size();
    ours_peak = std::max(ours_peak, status_kib("VmHWM:") - before);
  }

  std::vector<std::string> tails;
  for (const auto& p : logs) tails.push_back(read_tail(p));
  std::vector<double> plain;
  long plain_peak = 0;
  std::size_t plain_size = 0;
  for (int r = 0; r < kRounds; ++r) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto t = std::chrono::steady_clock::now();
    plain_size = plain_archive(tails);
    plain.push_back(ms_since(t));
    if (plain_size == 0) return 1;
    plain_peak = std::max(plain_peak, status_kib("VmHWM:") - before);
  }

  const double a = q7::bench::p50(ours);
  const double b = q7::bench::p50(plain);
  std::printf("support archive of %d folders x %d logs of %llu MiB: median %.1f ms over %d builds, %zu bytes, "
              "peak +%.1f MiB\n",
              kFolders, kLogsPerFolder, static_cast<unsigned long long>(kLogBytes >> 20), a, kRounds, ours_size,
              ours_peak / 1024.0);
  std::printf("libzip deflating the same %zu MiB of tails as plain entries: median %.1f ms, %zu bytes, "
              "peak +%.1f MiB (tails held beforehand)\n",
              logs.size() * kTailBytes >> 20, b, plain_size, plain_peak / 1024.0);
  std::printf("ratio %.2f (goal: within 1.5); memory goal: under 32 MiB\n", b > 0 ? a / b : 0.0);
  fs::remove_all(dir);
  return 0;
}
