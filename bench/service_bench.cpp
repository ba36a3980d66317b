// Window upload figures (printed, never asserted): a 200 MiB file uploaded by a window while the node
// is away, streamed through the sync service's upload hook into the blob store and queued — MB/s beside
// `cp` of the same file in the same run (goal >= 0.5x), and how far the peak resident memory rose
// above the idle program's (goal: under 32 MiB).
#include "bench_session.h"
#include "bench_support.h"
#include "node_client/client.h"
#include "kernel/runtime.h"
#include "support/async.h"
#include "sync/disk/disk.h"
#include "sync/service/service.h"

#include <fmt/format.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using namespace q7::sync;
using q7::bench::peak_rss_kib;
using q7::bench::reset_peak_rss;
using q7::bench::seconds_since;

constexpr std::uint64_t kFileBytes = 200ull * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;  // what the proxy hands on per read of a window's body
const std::string kHead =
    "--B\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nw\r\n"
    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
const std::string kTail = "\r\n--B--\r\n";

}  // namespace

int main() {
  const fs::path dir = q7::bench::scratch_dir("service-bench");
  q7::bench::write_pattern(dir / "big.bin", kFileBytes);

  auto disk = disk::Disk::open(dir / "acct");
  if (!disk) throw std::runtime_error(disk.error().message());
  q7::bench::seed_admin_workspace(*disk->store());

  q7::kernel::Runtime rt(2);
  rt.start();
  q7::kernel::Watch<q7::kernel::NetState> net{q7::kernel::NetState::Offline};
  auto http = q7::kernel::Http::lazy([] { return q7::node_client::create({}); });
  auto session = std::make_shared<q7::bench::BenchSession>("http://127.0.0.1:9/", "u1");
  auto service = q7::test::run_on(
      rt, service::SyncService::start(
              rt.executor(), q7::kernel::KernelCtx{dir, session, net.subscribe(), http}, *disk,
              "http://127.0.0.1:9", [](const Json&) { return false; }));
  if (!service) throw std::runtime_error(service.error().message());

  q7::kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  headers.set("content-length", std::to_string(kHead.size() + kFileBytes + kTail.size()));

  reset_peak_rss();
  const long idle_kib = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = q7::test::run_on(rt, service->offline_upload({}, "POST", q7::kernel::Target("/v1/attachments"), headers,
                                                             std::make_shared<q7::bench::FileForm>(
                                                                 dir / "big.bin", kHead, kTail, kPiece)));
  const double upload_s = seconds_since(t0);
  const long peak_kib = peak_rss_kib();
  auto* reply = std::get_if<q7::kernel::HttpResponse>(&answer);
  if (!reply || reply->status != 200) throw std::runtime_error("the upload was not taken");
  service->stop();

  const auto cp_s = q7::bench::cp_seconds(dir / "big.bin", dir / "copy.bin");
  const double mb = static_cast<double>(kFileBytes) / (1024 * 1024);
  fmt::print("window upload of {:.0f} MiB through the hook into the blob store: {:.1f} MB/s\n", mb, mb / upload_s);
  if (cp_s) {
    fmt::print("cp of the same file: {:.1f} MB/s; upload / cp = {:.2f}x (goal >= 0.5x)\n", mb / *cp_s,
               *cp_s / upload_s);
  } else {
    fmt::print("cp could not run: no comparison\n");
  }
  fmt::print("peak resident memory above idle during the upload: {:.1f} MiB (goal < 32 MiB)\n",
             static_cast<double>(peak_kib - idle_kib) / 1024);

  rt.stop();
  rt.join();
  fs::remove_all(dir);
  return 0;
}
