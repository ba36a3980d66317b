// Saving an editor's document (printed, never asserted): a 50 MiB file saved through the change
// notice (snapshot, comparison with the local copy, into the account's store and queue) and through
// the shell's replacement (a multipart body streamed into "incoming", then into the store), in
// process over a real `Disk` — MB/s beside `cp` of the same file in the same run (goal >= 0.25x), and
// how far the peak resident memory rose above idle (goal: under 32 MiB, whatever the size).
#include "bench_support.h"
#include "docs/ctx.h"
#include "docs/docs.h"
#include "docs/sync_store.h"
#include "kernel/http_client.h"
#include "kernel/runtime.h"
#include "sync/disk/disk.h"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using q7::kernel::json::Json;
using namespace q7::sync;

constexpr std::uint64_t kFileBytes = 50ull * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
const std::string kAtt = "0a0b0c0d-0000-4000-8000-0000000000be";
const std::string kServer = "http://127.0.0.1:9";
const std::string kHead = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.docx\"\r\n\r\n";
const std::string kTail = "\r\n--B--\r\n";

class Account final : public q7::kernel::Session {
 public:
  std::optional<boost::urls::url> node_url() const override { return boost::urls::url(kServer + "/"); }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override { co_return std::nullopt; }
  std::optional<std::string> account_id() const override { return "u1"; }
};

// The shell's multipart body, the file read from disk as it is sent.
class FileForm final : public q7::kernel::BodyStream {
 public:
  explicit FileForm(const fs::path& file) : in_(file, std::ios::binary) {}
  q7::kernel::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (!head_.empty()) co_return std::optional<std::string>(std::exchange(head_, {}));
    std::string piece(kPiece, '\0');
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
  std::string head_ = kHead;
  std::string tail_ = kTail;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::optional<double> cp_seconds(const fs::path& from, const fs::path& to) {
  std::vector<std::string> args = {"cp", from.string(), to.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds_since(t0);
}

template <class T>
T on(q7::kernel::Runtime& rt, q7::kernel::Task<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  auto body = [](q7::kernel::Task<T> t, std::promise<T>& p) -> q7::kernel::Task<void> {
    p.set_value(co_await std::move(t));
  };
  boost::asio::co_spawn(rt.executor(), body(std::move(task), done), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  return future.get();
}

void write_pattern(const fs::path& path, std::uint64_t salt) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece(kPiece, '\0');
  for (std::uint64_t done = 0; done < kFileBytes; done += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((done + i + salt) * 31 % 251);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

void report(std::string_view what, double seconds, std::optional<double> cp_s, long idle_kib, long peak_kib) {
  const double mb = static_cast<double>(kFileBytes) / (1024 * 1024);
  fmt::print("{} of {:.0f} MiB: {:.1f} MB/s", what, mb, mb / seconds);
  if (cp_s) fmt::print("; / cp = {:.2f}x (goal >= 0.25x)", *cp_s / seconds);
  fmt::print("; peak resident memory above idle {:.1f} MiB (goal < 32 MiB)\n",
             static_cast<double>(peak_kib - idle_kib) / 1024);
}

}  // namespace

int main() {
  const fs::path dir = q7::bench::scratch_dir("docs-save-bench");
  auto disk = disk::Disk::open(dir / "acct");
  if (!disk) throw std::runtime_error(disk.error().message());
  auto& store = *disk->store();
  store::Entity workspace;
  workspace.entity_type = "WORKSPACE";
  workspace.id = "w";
  workspace.data = Json{{"name", "W"}};
  store::Entity attachment;
  attachment.entity_type = "ATTACHMENT";
  attachment.id = kAtt;
  attachment.workspace_id = "w";
  attachment.parent_id = "w";
  attachment.version = 1;
  attachment.data = Json{{"fileName", "big.docx"}};
  auto seeded = store.with_tx([&](store::Tx& tx) -> store::Result<void> {
    if (auto ok = store.put_remote_entity_tx(tx, workspace); !ok) return ok;
    if (auto ok = store.put_remote_entity_tx(tx, attachment); !ok) return ok;
    return store.set_role_tx(tx, "w", "ADMIN");
  });
  if (!seeded || !store.set_meta("user_id", "u1")) throw std::runtime_error("seeding the account failed");

  q7::kernel::Runtime rt(2);
  rt.start();
  q7::kernel::Watch<q7::kernel::NetState> net{q7::kernel::NetState::Offline};
  auto http = q7::kernel::Http::lazy([] { return q7::kernel::HttpClient::create({}); });
  auto session = std::make_shared<Account>();
  auto content = std::make_shared<q7::docs::sync_store::SyncStore>(*disk, q7::docs::sync_store::Account{"u1", kServer},
                                                                   session);
  auto host = std::make_shared<q7::docs::ctx::CtxHost>(
      q7::kernel::KernelCtx{dir / "docs", session, net.subscribe(), http}, content);
  auto docs = q7::docs::make_docs(host);

  // The change notice: the editor wrote the checked-out file.
  const fs::path file = docs->checkouts / kAtt / "big.docx";
  write_pattern(file, 0);
  const auto cp_s = cp_seconds(file, dir / "copy.bin");
  reset_peak_rss();
  long idle_kib = peak_rss_kib();
  auto t0 = std::chrono::steady_clock::now();
  auto changed = on(rt, q7::docs::changed(docs, kAtt, std::nullopt));
  double changed_s = seconds_since(t0);
  long peak_kib = peak_rss_kib();
  if (changed.status != 200) throw std::runtime_error("the change was not queued");
  report("change notice (snapshot, comparison, store)", changed_s, cp_s, idle_kib, peak_kib);

  // The shell's replacement of the same size, different bytes.
  const fs::path source = dir / "replacement.bin";
  write_pattern(source, 7);
  q7::kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  reset_peak_rss();
  idle_kib = peak_rss_kib();
  t0 = std::chrono::steady_clock::now();
  auto replaced = on(rt, q7::docs::replace(docs, kAtt, std::nullopt, headers, std::make_shared<FileForm>(source)));
  double replace_s = seconds_since(t0);
  peak_kib = peak_rss_kib();
  if (replaced.status != 200) throw std::runtime_error("the replacement was not queued");
  report("replacement (multipart into incoming, store)", replace_s, cp_s, idle_kib, peak_kib);
  if (cp_s) fmt::print("cp of the same file: {:.1f} MB/s\n", static_cast<double>(kFileBytes) / (1024 * 1024) / *cp_s);

  rt.stop();
  rt.join();
  fs::remove_all(dir);
  return 0;
}
