// Saving an editor's document (printed, never asserted): a 50 MiB file saved through the change
// notice (snapshot, comparison with the local copy, into the account's store and queue) and through
// the shell's replacement (a multipart body streamed into "incoming", then into the store), in
// process over a real `Disk` — MB/s beside OpenSSL's SHA-256 of 1 MiB blocks (goal >= 0.8x) and `cp` of
// the same file in the same run, and how far the peak resident memory rose above idle (goal: under
// 32 MiB, whatever the size).
#include "bench_session.h"
#include "bench_support.h"
#include "docs/ctx.h"
#include "docs/docs.h"
#include "docs/sync_store.h"
#include "kernel/http_client.h"
#include "kernel/runtime.h"
#include "support/async.h"
#include "sync/disk/disk.h"

#include <fmt/format.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using namespace q7::sync;
using q7::bench::peak_rss_kib;
using q7::bench::reset_peak_rss;
using q7::bench::seconds_since;

constexpr std::uint64_t kFileBytes = 50ull * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
const std::string kAtt = "0a0b0c0d-0000-4000-8000-0000000000be";
const std::string kServer = "http://127.0.0.1:9";
const std::string kHead = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.docx\"\r\n\r\n";
const std::string kTail = "\r\n--B--\r\n";

void report(std::string_view what, double seconds, std::optional<double> cp_s, double sha, long idle_kib,
            long peak_kib) {
  const double mb = static_cast<double>(kFileBytes) / 1e6;
  fmt::print("{} of {:.0f} MiB: {:.1f} MB/s", what, static_cast<double>(kFileBytes) / (1024 * 1024), mb / seconds);
  fmt::print("; OpenSSL SHA-256 {:.0f} MB/s, / SHA-256 = {:.2f}x (goal >= 0.8x)", sha, mb / seconds / sha);
  if (cp_s) fmt::print("; / cp = {:.2f}x", *cp_s / seconds);
  fmt::print("; peak resident memory above idle {:.1f} MiB (goal < 32 MiB)\n",
             static_cast<double>(peak_kib - idle_kib) / 1024);
}

}  // namespace

int main() {
  const fs::path dir = q7::bench::scratch_dir("docs-save-bench");
  auto disk = disk::Disk::open(dir / "acct");
  if (!disk) throw std::runtime_error(disk.error().message());
  store::Entity attachment;
  attachment.entity_type = "ATTACHMENT";
  attachment.id = kAtt;
  attachment.workspace_id = "w";
  attachment.parent_id = "w";
  attachment.version = 1;
  attachment.data = Json{{"fileName", "big.docx"}};
  q7::bench::seed_admin_workspace(*disk->store(), {attachment});

  q7::kernel::Runtime rt(2);
  rt.start();
  q7::kernel::Watch<q7::kernel::NetState> net{q7::kernel::NetState::Offline};
  auto http = q7::kernel::Http::lazy([] { return q7::kernel::HttpClient::create({}); });
  auto session = std::make_shared<q7::bench::BenchSession>(kServer + "/", "u1");
  auto content = std::make_shared<q7::docs::sync_store::SyncStore>(*disk, q7::docs::sync_store::Account{"u1", kServer},
                                                                   session);
  auto host = std::make_shared<q7::docs::ctx::CtxHost>(
      q7::kernel::KernelCtx{dir / "docs", session, net.subscribe(), http}, content);
  auto docs = q7::docs::make_docs(host);

  // The change notice: the editor wrote the checked-out file.
  const fs::path file = docs->checkouts / kAtt / "big.docx";
  q7::bench::write_pattern(file, kFileBytes);
  const auto cp_s = q7::bench::cp_seconds(file, dir / "copy.bin");
  const double sha = q7::bench::sha256_mb_per_s(kFileBytes);
  reset_peak_rss();
  long idle_kib = peak_rss_kib();
  auto t0 = std::chrono::steady_clock::now();
  auto changed = q7::test::run_on(rt, q7::docs::changed(docs, kAtt, std::nullopt));
  double changed_s = seconds_since(t0);
  long peak_kib = peak_rss_kib();
  if (changed.status != 200) throw std::runtime_error("the change was not queued");
  report("change notice (snapshot, comparison, store)", changed_s, cp_s, sha, idle_kib, peak_kib);

  // The shell's replacement of the same size, different bytes.
  const fs::path source = dir / "replacement.bin";
  q7::bench::write_pattern(source, kFileBytes, 7);
  q7::kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  reset_peak_rss();
  idle_kib = peak_rss_kib();
  t0 = std::chrono::steady_clock::now();
  auto replaced = q7::test::run_on(
      rt, q7::docs::replace(docs, kAtt, std::nullopt, headers,
                            std::make_shared<q7::bench::FileForm>(source, kHead, kTail, kPiece)));
  double replace_s = seconds_since(t0);
  peak_kib = peak_rss_kib();
  if (replaced.status != 200) throw std::runtime_error("the replacement was not queued");
  report("replacement (multipart into incoming, store)", replace_s, cp_s, sha, idle_kib, peak_kib);
  if (cp_s) fmt::print("cp of the same file: {:.1f} MB/s\n", static_cast<double>(kFileBytes) / 1e6 / *cp_s);

  rt.stop();
  rt.join();
  fs::remove_all(dir);
  return 0;
}
