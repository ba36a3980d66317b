// Blob store figures (printed, never asserted), medians of three rounds, each round taking its
// references too: OpenSSL's SHA-256 of 1 MiB blocks (goal: at least 0.8x), the `sha256sum` tool,
// `cp` and a durable copy (written and flushed, the disk's floor for a stored file) of the same file:
//  - a 200 MiB file stored (hashed while copied, flushed, renamed);
//  - a window's 200 MiB upload received into the store: the multipart body read in 64 KiB pieces, as
//    the network hands them, hashed and written on the way.
#include "sync/blobs/blob_store.h"

#include "bench_support.h"
#include "support/async.h"
#include "sync/api/window_upload.h"

#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

// Seconds of one store of the source into a fresh store (so there is no copy to reuse).
double store_seconds(const fs::path& root) {
  auto store = q7::sync::blobs::BlobStore::open(root);
  if (!store) std::abort();
  const auto t0 = std::chrono::steady_clock::now();
  auto blob = store->put_file(source_file());
  const double secs = q7::bench::seconds_since(t0);
  if (!blob) {
    fmt::print(stderr, "store failed: {}\n", blob.error().message());
    std::abort();
  }
  fs::remove_all(root);
  return secs;
}

struct UploadRun {
  double secs = 0;
  long grew_kib = 0;  // how far the peak resident memory rose above what it was before
  // CPU spent meanwhile by the thread receiving the body (the network thread's share) and by the whole
  // process (the writes and the hash on the pool too).
  double receiving_ms = 0;
  double process_ms = 0;
};

// One window upload received into a fresh store.
UploadRun upload_run(const fs::path& root) {
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = "\r\n--B--\r\n";
  q7::kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  headers.set("content-length", std::to_string(head.size() + kFileBytes + tail.size()));
  auto store = q7::sync::blobs::BlobStore::open(root);
  if (!store) std::abort();
  q7::bench::FileForm body(source_file(), head, tail, 64 * 1024);
  q7::bench::reset_peak_rss();
  const long idle_kib = q7::bench::peak_rss_kib();
  const double thread0 = q7::bench::cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = q7::bench::cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  const auto t0 = std::chrono::steady_clock::now();
  auto got = q7::test::run_sync(q7::sync::window_upload::receive(body, headers, *store));
  UploadRun run;
  run.secs = q7::bench::seconds_since(t0);
  run.receiving_ms = q7::bench::cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread0;
  run.process_ms = q7::bench::cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process0;
  run.grew_kib = q7::bench::peak_rss_kib() - idle_kib;
  if (!got || got->blob.size != kFileBytes) {
    fmt::print(stderr, "upload failed\n");
    std::abort();
  }
  fs::remove_all(root);
  return run;
}

std::optional<double> tool_seconds() {
  return q7::bench::command_seconds({"sh", "-c", fmt::format("sha256sum '{}' > /dev/null", source_file().string())});
}

}  // namespace

int main() {
  source_file();
  // The tool first: it also brings the file into the page cache for everything after it.
  (void)tool_seconds();
  q7::bench::Rates stored, upload, tool, cp, durable, sha;
  long grew_kib = 0;
  std::vector<double> receiving_ms, process_ms;
  for (int round = 0; round < 3; ++round) {
    stored.add(store_seconds(bench_dir() / fmt::format("blobs-{}", round)));
    const UploadRun run = upload_run(bench_dir() / fmt::format("upload-{}", round));
    upload.add(run.secs);
    grew_kib = std::max(grew_kib, run.grew_kib);
    receiving_ms.push_back(run.receiving_ms);
    process_ms.push_back(run.process_ms);
    tool.add(tool_seconds());
    cp.add(q7::bench::cp_seconds(source_file(), bench_dir() / "cp.bin"));
    fs::remove(bench_dir() / "cp.bin");
    durable.add(q7::bench::durable_copy_seconds(source_file(), bench_dir() / "durable.bin"));
    sha.add(q7::bench::sha256_run_seconds(kFileBytes));
  }
  const double sha_rate = sha.mb_per_s(kFileBytes);
  const double durable_rate = durable.mb_per_s(kFileBytes);
  fmt::print("200 MiB, medians of 3 alternated rounds (load {}): file stored {}; window upload received into the "
             "store {}; OpenSSL SHA-256 {}; sha256sum {}; cp {}; durable copy (write + fsync) {}\n",
             q7::bench::load_average(), stored.text(kFileBytes), upload.text(kFileBytes), sha.text(kFileBytes),
             tool.text(kFileBytes), cp.text(kFileBytes), durable.text(kFileBytes));
  // A stored file is hashed and made durable: whichever of the two is slower here bounds it.
  const double floor_rate = std::min(sha_rate, durable_rate);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print("stored / SHA-256 {:.2f}, upload / SHA-256 {:.2f} (goal >= 0.8); stored / durable copy {:.2f}, upload "
             "/ durable copy {:.2f}; stored / min(SHA-256, durable copy) {:.2f}, upload / min {:.2f}; upload's peak "
             "resident memory above idle {:.1f} MiB (goal < 10 MiB)\n",
             ratio(stored.mb_per_s(kFileBytes), sha_rate), ratio(upload.mb_per_s(kFileBytes), sha_rate),
             ratio(stored.mb_per_s(kFileBytes), durable_rate), ratio(upload.mb_per_s(kFileBytes), durable_rate),
             ratio(stored.mb_per_s(kFileBytes), floor_rate), ratio(upload.mb_per_s(kFileBytes), floor_rate),
             static_cast<double>(grew_kib) / 1024);
  fmt::print("upload's CPU (medians): receiving thread {:.1f} ms, whole process {:.1f} ms\n",
             q7::bench::p50(receiving_ms), q7::bench::p50(process_ms));
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
