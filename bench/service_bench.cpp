// Window upload figures (printed, never asserted): a 200 MiB file uploaded by a window while the node
// is away, streamed through the sync service's upload hook into the blob store and queued — MB/s beside
// `cp` of the same file in the same run (goal >= 0.5x), and how far the peak resident memory rose
// above the idle program's (goal: under 32 MiB).
#include "bench_support.h"
#include "kernel/http_client.h"
#include "kernel/runtime.h"
#include "sync/disk/disk.h"
#include "sync/engine/service.h"
#include "sync/engine/store_api.h"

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

constexpr std::uint64_t kFileBytes = 200ull * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;  // what the proxy hands on per read of a window's body
const std::string kHead =
    "--B\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nw\r\n"
    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
const std::string kTail = "\r\n--B--\r\n";

class Account final : public q7::kernel::Session {
 public:
  std::optional<boost::urls::url> node_url() const override { return boost::urls::url("http://127.0.0.1:9/"); }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override { co_return std::nullopt; }
  std::optional<std::string> account_id() const override { return "u1"; }
};

// The multipart body of a window's upload, the file part read from disk as the window sends it.
class FileUpload final : public q7::kernel::BodyStream {
 public:
  explicit FileUpload(const fs::path& file) : in_(file, std::ios::binary) {}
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

// The peak resident set size in KiB, from the kernel's own counter.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Lets the peak counter start again from the current resident size.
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

}  // namespace

int main() {
  const fs::path dir = q7::bench::scratch_dir("service-bench");
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::string piece(kPiece, '\0');
    for (std::uint64_t done = 0; done < kFileBytes; done += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((done + i) * 31 % 251);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }

  auto disk = disk::Disk::open(dir / "acct");
  if (!disk) throw std::runtime_error(disk.error().message());
  auto& store = *disk->store();
  store::Entity workspace;
  workspace.entity_type = "WORKSPACE";
  workspace.id = "w";
  workspace.data = Json{{"name", "W"}};
  auto seeded = store.with_tx([&](store::Tx& tx) -> store::Result<void> {
    if (auto ok = store.put_remote_entity_tx(tx, workspace); !ok) return ok;
    return store.set_role_tx(tx, "w", "ADMIN");
  });
  if (!seeded || !store.set_meta("user_id", "u1")) throw std::runtime_error("seeding the account failed");

  q7::kernel::Runtime rt(2);
  rt.start();
  q7::kernel::Watch<q7::kernel::NetState> net{q7::kernel::NetState::Offline};
  auto http = q7::kernel::Http::lazy([] { return q7::kernel::HttpClient::create({}); });
  auto service = on(rt, engine::SyncService::start(
                            rt.executor(), q7::kernel::KernelCtx{dir, std::make_shared<Account>(), net.subscribe(), http},
                            *disk, "http://127.0.0.1:9", [](const Json&) { return false; },
                            std::make_shared<engine::StoreApi>()));
  if (!service) throw std::runtime_error(service.error().message());

  q7::kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  headers.set("content-length", std::to_string(kHead.size() + kFileBytes + kTail.size()));

  reset_peak_rss();
  const long idle_kib = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = on(rt, service->offline_upload({}, "POST", "/v1/attachments", headers,
                                                std::make_shared<FileUpload>(dir / "big.bin")));
  const double upload_s = seconds_since(t0);
  const long peak_kib = peak_rss_kib();
  auto* reply = std::get_if<q7::kernel::HttpResponse>(&answer);
  if (!reply || reply->status != 200) throw std::runtime_error("the upload was not taken");
  service->stop();

  const auto cp_s = cp_seconds(dir / "big.bin", dir / "copy.bin");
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
