// Start of a signed-in account by the real program (printed, never asserted): the READY line's "ms"
// and the time from the program's start until the first sync of a 100,000-entity account served by
// tools/node-sim has completed (the store holds the feed's cursor), beside applying the same
// entities to a fresh store in snapshot pages of 200 without any node, in the same run; and the
// program's memory: its peak during that first sync (goal under 128 MiB) and what it holds once idle
// after it (goal under 64 MiB). The entities are top-level folders of one workspace, so the node
// serves them in pages of 200 elements.
//
// Run it against a release build: Q7_DESKTOP_BINARY=build/release/src/app/q7-desktop account_start_bench
#include "bench_support.h"
#include "program_support.h"
#include "kernel/json.h"
#include "support/async.h"
#include "support/program.h"
#include "support/raw_socket.h"
#include "sync/accounts/server_folder.h"
#include "sync/disk/disk.h"
#include "sync/engine/engine.h"
#include "sync/node/wire.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using q7::kernel::json::Json;
using namespace q7::sync;

constexpr int kEntities = 100'000;
// How long the program is left alone after its first sync before its memory is read.
constexpr auto kSettle = 3s;
constexpr std::size_t kSnapshotPage = 200;

using q7::bench::seconds_since;
using q7::bench::start_desktop;

// A "Vm...:" figure of a process's status in KiB; -1 when unreadable.
long status_kib(int pid, std::string_view key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Waits (at most 10 minutes) until the account's store holds the feed's cursor.
bool wait_synced(const fs::path& folder) {
  const auto end = std::chrono::steady_clock::now() + 10min;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(folder / "sync.db")) {
      auto store = store::Store::open_read_only(folder / "sync.db");
      if (store && (*store)->meta("cursor").value_or(std::nullopt)) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Applies the entities straight to a fresh store, page by page, as the pull would after decoding.
double bare_apply(const fs::path& dir) {
  auto disk = disk::Disk::open(dir);
  if (!disk) throw std::runtime_error(disk.error().message());
  auto status = std::make_shared<q7::kernel::Watch<engine::Status>>(engine::Status{});
  q7::kernel::Watch<bool> online{true};
  engine::Engine engine(engine::Engine::Parts{disk->store(), disk->blobs(), nullptr,
                                              std::make_shared<q7::kernel::Notify>(), online.subscribe(), status,
                                              {}, {}, {}, {}});
  std::vector<store::Entity> all;
  all.push_back(node::entity_from_data("WORKSPACE", "ws", 1, Json{{"name", "WS"}}, false));
  for (int i = 0; i < kEntities; ++i) {
    all.push_back(node::entity_from_data("FOLDER", fmt::format("f{:06}", i), 1, q7::bench::seed_folder(i), false));
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::int64_t cursor = 0;
  for (std::size_t at = 0; at < all.size(); at += kSnapshotPage) {
    node::ChangePage page;
    page.entities.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + kSnapshotPage)));
    page.cursor = ++cursor;
    if (auto ok = q7::test::run_sync(engine.apply_page(page)); !ok)
      throw std::runtime_error(ok.error().message());
  }
  return seconds_since(t0);
}

}  // namespace

int main() {
  const fs::path work = q7::bench::scratch_dir("account-start-bench");
  q7::bench::write_folder_seed(work / "seed.json", kEntities);

  auto node_sim = q7::bench::start_node_sim(work / "seed.json");
  if (!node_sim) return 1;
  auto& sim = node_sim->process;
  const std::string origin = node_sim->origin;
  const fs::path folder = accounts::account_dir_for(work / "data" / "sync", "u1", origin).value();

  // First run: sign in through the program, so the account is there at the next start.
  {
    auto p = start_desktop(work);
    auto ready = p ? q7::bench::ready_answer(*p) : std::nullopt;
    if (!ready) return 1;
    const auto port = static_cast<std::uint16_t>(ready->value("port", 0));
    const std::string body = q7::kernel::json::dump(
        Json{{"email", "ann@example.com"}, {"password", "pw-ann"}, {"serverUrl", origin}});
    const std::string req = "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!q7::test::raw_exchange(port, req, 60s) || !wait_synced(folder)) {
      fmt::print(stderr, "the sign-in run did not sync\n");
      return 1;
    }
    p->send_signal(SIGTERM);
    p->wait_exit(30s);
  }

  // Measured run: the account's store is gone, so the start pulls the whole snapshot again.
  fs::remove_all(folder);
  const auto t0 = std::chrono::steady_clock::now();
  auto p = start_desktop(work);
  auto ready = p ? q7::bench::ready_answer(*p) : std::nullopt;
  if (!ready) return 1;
  const bool synced = wait_synced(folder);
  const double first_sync = seconds_since(t0);
  std::this_thread::sleep_for(kSettle);
  const long peak_kib = status_kib(p->pid(), "VmHWM:");
  const long idle_kib = status_kib(p->pid(), "VmRSS:");
  p->send_signal(SIGTERM);
  p->wait_exit(30s);
  sim->close_stdin();
  sim->wait_exit(30s);

  const double bare = bare_apply(work / "bare");
  fmt::print("READY: {} ms after start\n", ready->value("ms", -1));
  if (synced) {
    fmt::print("first completed sync of {} entities: {:.2f} s after start ({:.0f} entities/s)\n", kEntities,
               first_sync, kEntities / first_sync);
  } else {
    fmt::print("first completed sync of {} entities: not reached\n", kEntities);
  }
  fmt::print("bare snapshot apply of the same entities in pages of {}: {:.2f} s ({:.0f} entities/s)\n",
             kSnapshotPage, bare, kEntities / bare);
  if (synced) {
    fmt::print("program memory: peak {:.0f} MiB during the first sync (goal < 128 MiB), {:.0f} MiB idle {} s after it "
               "(goal < 64 MiB)\n",
               peak_kib / 1024.0, idle_kib / 1024.0, std::chrono::duration_cast<std::chrono::seconds>(kSettle).count());
  }
  fs::remove_all(work);
  return 0;
}
