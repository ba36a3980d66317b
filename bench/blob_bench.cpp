// Blob store figures (printed, never asserted), each the best of three, beside OpenSSL's SHA-256 of
// 1 MiB blocks in the same run (goal: at least 0.8x) and the `sha256sum` tool reading the same file:
//  - a 200 MiB file stored (hashed while copied, flushed, renamed);
//  - a window's 200 MiB upload received into the store: the multipart body read in 64 KiB pieces, as
//    the network hands them, hashed and written on the way.
#include "sync/blobs/blob_store.h"

#include "bench_support.h"
#include "support/async.h"
#include "sync/api/okno_zagruzka.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 200ull * 1024 * 1024;

const fs::path& bench_dir() {
  static const fs::path dir = q7::bench::scratch_dir("blob-bench");
  return dir;
}

// Random bytes, so nothing along the way can compress them.
const fs::path& source_file() {
  static const fs::path path = [] {
    auto p = bench_dir() / "source.bin";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::uint64_t written = 0; written < kFileBytes; written += chunk.size() * 8) {
      for (auto& v : chunk) v = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    return p;
  }();
  return path;
}

double mib_per_s(double secs) {
  return static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / secs;
}

double g_store_rate = 0;
double g_tool_rate = 0;
double g_upload_rate = 0;

void BM_Sha256sum(benchmark::State& state) {
  const auto command = fmt::format("sha256sum '{}'", source_file().string());
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) std::abort();
    char line[256];
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read) std::abort();
    best = std::max(best,
                    mib_per_s(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
  }
  g_tool_rate = best;
  state.counters["MiB_per_s"] = best;
}

void BM_BlobPutFile(benchmark::State& state) {
  double best = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = bench_dir() / fmt::format("blobs-{}", round++);  // a fresh store: no copy to reuse
    auto store = q7::sync::blobs::BlobStore::open(root);
    if (!store) std::abort();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto blob = store->put_file(source_file());
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!blob) {
      fmt::print(stderr, "store failed: {}\n", blob.error().message());
      std::abort();
    }
    best = std::max(best, mib_per_s(secs));
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  g_store_rate = best;
  state.counters["MiB_per_s"] = best;
}

void BM_WindowUpload(benchmark::State& state) {
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = "\r\n--B--\r\n";
  q7::kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  headers.set("content-length", std::to_string(head.size() + kFileBytes + tail.size()));
  double best = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = bench_dir() / fmt::format("upload-{}", round++);
    auto store = q7::sync::blobs::BlobStore::open(root);
    if (!store) std::abort();
    q7::bench::FileForm body(source_file(), head, tail, 64 * 1024);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = q7::test::run_sync(q7::sync::okno_zagruzka::receive(body, headers, *store));
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got || got->blob.size != kFileBytes) {
      fmt::print(stderr, "upload failed\n");
      std::abort();
    }
    best = std::max(best, mib_per_s(secs));
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  g_upload_rate = best;
  state.counters["MiB_per_s"] = best;
}

// The tool first: its first run also brings the file into the page cache for both.
BENCHMARK(BM_Sha256sum)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobPutFile)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowUpload)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  source_file();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // In MB/s (10^6 bytes) like the reference.
  const double sha = q7::bench::sha256_mb_per_s(kFileBytes);
  const double to_mb = 1024.0 * 1024.0 / 1e6;
  fmt::print("200 MiB file stored: {:.0f} MB/s; window upload received into the store: {:.0f} MB/s; OpenSSL SHA-256 "
             "{:.0f} MB/s; sha256sum {:.0f} MB/s; stored / SHA-256 {:.2f}, upload / SHA-256 {:.2f} (goal >= 0.8)\n",
             g_store_rate * to_mb, g_upload_rate * to_mb, sha, g_tool_rate * to_mb, g_store_rate * to_mb / sha,
             g_upload_rate * to_mb / sha);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
