// Saving an editor's document (printed, never asserted): a 50 MiB file saved through the change
// notice (snapshot, comparison with the local copy, into the account's store and queue) and through
// the shell's replacement (a multipart body streamed into "incoming", then into the store), in
// process over a real `Disk` — medians of three rounds, MB/s beside OpenSSL's SHA-256 of 1 MiB blocks
// (goal >= 0.8x), `cp` and a durable copy (written and flushed: the disk's floor for a save that must
// survive a crash) of the same file, all taken in the same rounds, and how far the peak resident
// memory rose above idle (goal: under 10 MiB, whatever the size). One more reference: the durable copy
// of the editor's file right after it was written, as a change notice finds it — a flush then waits
// for that file's own write-back too (the file system starts it when a file is rewritten). And the
// notice of a file saved again unchanged, which only compares.
#include "bench_session.h"
#include "bench_support.h"
#include "docs/content_store.h"
#include "docs/docs.h"
#include "docs/sync_store.h"
#include "node_client/client.h"
#include "kernel/runtime.h"
#include "support/async.h"
#include "sync/disk/disk.h"

#include <fmt/format.h>

#include <algorithm>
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
  auto http = q7::kernel::Http::lazy([] { return q7::node_client::create({}); });
  auto session = std::make_shared<q7::bench::BenchSession>(kServer + "/", "u1");
  auto content = std::make_shared<q7::docs::sync_store::SyncStore>(*disk, q7::docs::sync_store::Account{"u1", kServer},
                                                                   session);
  auto docs =
      q7::docs::make_docs(q7::kernel::KernelCtx{dir / "docs", session, net.subscribe(), http}, content);

  // Three rounds, each: a change notice, a replacement, and the references of the same file taken in
  // the same round. Every save has new bytes, so nothing is found equal to what was stored before.
  const fs::path file = docs->checkouts / kAtt / "big.docx";
  const fs::path source = dir / "replacement.bin";
  q7::kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  q7::bench::Rates changed, unchanged, replaced, cp, durable, durable_fresh, sha;
  long changed_kib = 0;
  long replaced_kib = 0;
  for (int round = 0; round < 3; ++round) {
    // The change notice: the editor wrote the checked-out file.
    q7::bench::write_pattern(file, kFileBytes, 2 * round + 1);
    reset_peak_rss();
    long idle_kib = peak_rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    auto notice = q7::test::run_on(rt, q7::docs::changed(docs, kAtt, std::nullopt));
    changed.add(seconds_since(t0));
    changed_kib = std::max(changed_kib, peak_rss_kib() - idle_kib);
    if (notice.status != 200) throw std::runtime_error("the change was not queued");
    // The same notice again with nothing changed (an editor that saves without edits): found equal to
    // the copy just stored, nothing is queued.
    t0 = std::chrono::steady_clock::now();
    auto again = q7::test::run_on(rt, q7::docs::changed(docs, kAtt, std::nullopt));
    unchanged.add(seconds_since(t0));
    if (again.status != 200) throw std::runtime_error("the unchanged file was refused");

    cp.add(q7::bench::cp_seconds(file, dir / "copy.bin"));
    fs::remove(dir / "copy.bin");
    durable.add(q7::bench::durable_copy_seconds(file, dir / "durable.bin"));
    // The same copy right after the editor's file was written again, as a change notice finds it:
    // the file system has just begun writing that file back, and a flush of the copy waits for it.
    q7::bench::write_pattern(file, kFileBytes, 2 * round + 1);
    durable_fresh.add(q7::bench::durable_copy_seconds(file, dir / "durable.bin"));

    // The shell's replacement of the same size, other bytes.
    q7::bench::write_pattern(source, kFileBytes, 2 * round + 2);
    reset_peak_rss();
    idle_kib = peak_rss_kib();
    t0 = std::chrono::steady_clock::now();
    auto replacement = q7::test::run_on(
        rt, q7::docs::replace(docs, kAtt, std::nullopt, headers,
                              std::make_shared<q7::bench::FileForm>(source, kHead, kTail, kPiece)));
    replaced.add(seconds_since(t0));
    replaced_kib = std::max(replaced_kib, peak_rss_kib() - idle_kib);
    if (replacement.status != 200) throw std::runtime_error("the replacement was not queued");
    sha.add(q7::bench::sha256_run_seconds(kFileBytes));
  }
  const double sha_rate = sha.mb_per_s(kFileBytes);
  const double durable_rate = durable.mb_per_s(kFileBytes);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print("50 MiB save, medians of 3 alternated rounds (load {}): OpenSSL SHA-256 {}; cp {}; durable copy (write + "
             "fsync) {}\n",
             q7::bench::load_average(), sha.text(kFileBytes), cp.text(kFileBytes), durable.text(kFileBytes));
  // A save is hashed and made durable: whichever of the two is slower here bounds it.
  const double floor_rate = std::min(sha_rate, durable_rate);
  auto report = [&](std::string_view what, const q7::bench::Rates& r, long grew_kib) {
    fmt::print("{}: {}; / SHA-256 = {:.2f}x (goal >= 0.8x); / durable copy = {:.2f}x; / min(SHA-256, durable copy) = "
               "{:.2f}x; / cp = {:.2f}x; peak resident memory above idle {:.1f} MiB (goal < 10 MiB)\n",
               what, r.text(kFileBytes), ratio(r.mb_per_s(kFileBytes), sha_rate),
               ratio(r.mb_per_s(kFileBytes), durable_rate), ratio(r.mb_per_s(kFileBytes), floor_rate),
               ratio(r.mb_per_s(kFileBytes), cp.mb_per_s(kFileBytes)), static_cast<double>(grew_kib) / 1024);
  };
  fmt::print("durable copy of the editor's file just written (its own write-back still running, as at a change "
             "notice): {}\n",
             durable_fresh.text(kFileBytes));
  report("change notice (snapshot, comparison, store)", changed, changed_kib);
  fmt::print("change notice / durable copy of the file just written = {:.2f}x\n",
             ratio(changed.mb_per_s(kFileBytes), durable_fresh.mb_per_s(kFileBytes)));
  fmt::print("change notice of an unchanged file (compared with the stored copy, nothing queued): {}\n",
             unchanged.text(kFileBytes));
  report("replacement (multipart into incoming, store)", replaced, replaced_kib);

  rt.stop();
  rt.join();
  fs::remove_all(dir);
  return 0;
}
