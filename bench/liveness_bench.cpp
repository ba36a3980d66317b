// How the program answers a window while an account fills its store (printed, never asserted). A
// probe in this process, a process of its own with the usual time slices as a window has, asks three
// things one request at a time, each on a kept-alive connection of its own: the liveness route (no
// store), the queue view (reads the account's store) and an edit of a folder (the node takes it, then
// the program writes its copy into the store, which has one writer). It asks while the real program
// pulls the first snapshot of 100,000 entities from tools/node-sim, and again once the program is idle
// after it; beside them, the time that first sync takes from the program's start.
// The first sync is made `kRounds` times, each by a fresh start without the account's store, and
// each is followed by an idle phase of the same program as long as the sync was. The latencies of all
// rounds are pooled, and the sync's time is their median. Beside the pooled ratio, each round's own
// (its sync's p99 over the idle p99 right after it) and their median: a burst of another process's
// work falls on one round's one side, which moves the pooled p99s but only one round's ratio.
// Goal, for each of the three: the p99 during the first sync at most twice the idle p99, or at most
// 5 ms above it. Beside the sync's time, the program's resident memory at the end of each idle phase
// (what it keeps once a first sync is done: users run it all day) and its peak.
//
// Beside it, the same first sync made in this process by the engine on a runtime of one worker from
// the simulated node, while a probe posts an empty handler to that runtime every 2 ms and notes how
// long it waits to run: whatever the sync does on the runtime's workers rather than on the blocking
// pool shows there, however many cores this machine has.
//
// With Q7_BENCH_FLOOR=1, last, the machine's own floor for that ratio: the idle program probed in
// turns with and without a neutral load of the sync's shape in this process (`NeutralLoad`), no sync.
//
// Run it against a release build: Q7_DESKTOP_BINARY=build/rel/src/app/q7-desktop liveness_bench
// (Q7_DESKTOP_BEFORE=<another binary> measures both in turns in the same run; more knobs at `Settings`).
#include "bench_support.h"
#include "program_support.h"
#include "kernel/bearer.h"
#include "kernel/db.h"
#include "node_client/client.h"
#include "kernel/json.h"
#include "kernel/runtime.h"
#include "kernel/time_slice.h"
#include "support/async.h"
#include "support/program.h"
#include "support/raw_socket.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/disk/disk.h"
#include "sync/engine/engine.h"
#include "sync/node/http_remote.h"
#include "sync/store/store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <map>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using q7::kernel::json::Json;
using namespace q7::sync;

using q7::bench::start_desktop;
constexpr int kEntities = 100'000;
// What a first sync of kEntities writes to its store (measured from the program's I/O counters: ~700 MB
// in ~42,600 writes).
constexpr double kSyncBytes = 700e6;
// The pause between two probes: the probe asks like a watchdog, not like a load generator.
constexpr auto kProbeGap = 2ms;
// How long the idle program is probed, after it was left alone for `kSettle`.
constexpr auto kIdleProbe = 5s;
constexpr int kRounds = 3;
constexpr auto kSettle = 2s;

std::optional<std::uint16_t> ready_port(q7::test::Program& p) {
  auto ready = q7::bench::ready_answer(p);
  if (!ready) return std::nullopt;
  return static_cast<std::uint16_t>(ready->value("port", 0));
}

// Whether the account's store holds the feed's cursor (its first sync is over), asked of one read-only
// connection kept for the whole wait. Opening the store anew at every look cost this process some
// milliseconds of CPU a hundred times a second, as much as the program's own page applying at times;
// the probe, in the same process, measured that beside the sync and had nothing of it when idle.
class SyncWatch {
 public:
  explicit SyncWatch(fs::path db) : db_(std::move(db)) {}

  bool synced() {
    if (!conn_) {
      if (!fs::exists(db_)) return false;
      auto conn = q7::kernel::db::Connection::open(
          db_.string(), {.read_only = true, .create = false, .uri = false, .standard_pragmas = false});
      if (!conn) return false;
      conn_ = std::move(*conn);
    }
    // No row yet, or no table yet while the program makes its schema: asked again at the next look.
    return conn_->query_one<std::string>("SELECT value FROM meta WHERE key = 'cursor'").has_value();
  }

 private:
  fs::path db_;
  std::optional<q7::kernel::db::Connection> conn_;
};

// How often the store is looked at while waiting for the first sync to end.
constexpr auto kWatchEvery = 10ms;

// Waits (at most 10 minutes) for the first sync to end.
bool wait_synced(SyncWatch& watch) {
  const auto end = std::chrono::steady_clock::now() + 10min;
  while (std::chrono::steady_clock::now() < end) {
    if (watch.synced()) return true;
    std::this_thread::sleep_for(kWatchEvery);
  }
  return false;
}

bool wait_synced(const fs::path& folder) {
  SyncWatch watch(folder / "sync.db");
  return wait_synced(watch);
}

// Looks at the store as `wait_synced` does, for `how_long`: the idle program is probed beside the
// same work of this process as the syncing one, so that work is on both sides of the ratio.
void keep_watching(SyncWatch& watch, std::chrono::steady_clock::duration how_long) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < end) {
    (void)watch.synced();
    std::this_thread::sleep_for(kWatchEvery);
  }
}

// One answer: when its request was sent (steady clock) and how long it took, in milliseconds.
struct Sample {
  std::chrono::steady_clock::time_point sent;
  double ms = 0;
};

// What a window asks while it is measured: the liveness route (no store), the queue view (reads the
// account's store) and an edit of a folder (the node takes it, then the program writes its copy into
// the store: it needs the store's one writer), each on a connection of its own, one request at a
// time, at its own pace.
enum class Ask { Health, Queue, Edit };
constexpr Ask kAsks[] = {Ask::Health, Ask::Queue, Ask::Edit};
constexpr std::string_view kAskNames[] = {"liveness route", "queue view (store read)", "folder edit (store write)"};

std::chrono::milliseconds ask_gap(Ask what) {
  switch (what) {
    case Ask::Health: return kProbeGap;
    case Ask::Queue: return 5ms;
    case Ask::Edit: return 10ms;
  }
  return kProbeGap;
}

std::string ask_request(Ask what, std::uint16_t port, const std::string& cookie, int n) {
  switch (what) {
    case Ask::Health:
      return fmt::format("GET /desktop/health/live HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    case Ask::Queue:
      return fmt::format("GET /desktop/sync/queue HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port,
                         cookie);
    case Ask::Edit: {
      const std::string body = fmt::format("{{\"name\":\"probed {}\"}}", n);
      return fmt::format(
          "PATCH /v1/folders/f{:06} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nContent-Type: "
          "application/json\r\nContent-Length: {}\r\n\r\n{}",
          n % 100, port, cookie, body.size(), body);
    }
  }
  return {};
}

// Asks one kind of request one at a time until `stop`; every answer's latency. The probe runs with
// the usual time slices, as a window in a process of its own does. A request that gets no answer
// within 5 s counts as 5 s and opens a new connection.
std::vector<Sample> probe(std::uint16_t port, const std::string& cookie, Ask what, const std::atomic<bool>& stop) {
  std::vector<Sample> out;
  auto client = std::make_unique<q7::test::RawClient>(port);
  int n = 0;
  while (!stop.load()) {
    const std::string request = ask_request(what, port, cookie, n++);
    const auto t0 = std::chrono::steady_clock::now();
    client->send(request);
    auto answer = client->answer(5s);
    out.push_back({t0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()});
    if (!answer || answer->status >= 300) {
      static std::atomic<int> said{0};
      if (said++ < 3) fmt::print(stderr, "probe {}: {}\n", kAskNames[static_cast<int>(what)], answer ? answer->status : 0);
      client = std::make_unique<q7::test::RawClient>(port);
    }
    std::this_thread::sleep_for(ask_gap(what));
  }
  return out;
}

std::vector<Sample> probe(std::uint16_t port, const std::atomic<bool>& stop) {
  return probe(port, {}, Ask::Health, stop);
}

// Every kind of request at once, each on a thread of its own, until `stop`.
std::array<std::vector<Sample>, 3> probe_all(std::uint16_t port, const std::string& cookie,
                                             const std::atomic<bool>& stop) {
  std::array<std::vector<Sample>, 3> out;
  std::vector<std::thread> threads;
  for (const Ask what : kAsks) {
    threads.emplace_back([&, what] { out[static_cast<int>(what)] = probe(port, cookie, what, stop); });
  }
  for (auto& t : threads) t.join();
  return out;
}

// What `probe` gathered on a thread of its own while `meanwhile` ran here; it is told to stop after.
template <class Probe, class Meanwhile>
auto probed_while(Probe probe, Meanwhile meanwhile) {
  std::atomic<bool> stop{false};
  decltype(probe(stop)) got;
  std::thread prober([&] { got = probe(stop); });
  meanwhile();
  stop = true;
  prober.join();
  return got;
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  std::size_t count = 0;
};

Latency latency(std::vector<double> samples) {
  Latency out;
  out.count = samples.size();
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  out.p50 = at(0.50);
  out.p99 = at(0.99);
  out.max = samples.back();
  return out;
}

class NoAuth final : public node::Auth {
 public:
  explicit NoAuth(std::string node) : node_(std::move(node)) {}
  std::optional<std::string> node_url() const override { return node_; }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override { co_return std::nullopt; }

 private:
  std::string node_;
};

// Posts an empty handler to `rt` until `stop`; how long each waited to run, in milliseconds.
std::vector<double> probe_runtime(q7::kernel::Runtime& rt, const std::atomic<bool>& stop) {
  std::vector<double> out;
  while (!stop.load()) {
    std::promise<void> ran;
    auto done = ran.get_future();
    const auto t0 = std::chrono::steady_clock::now();
    boost::asio::post(rt.executor(), [&ran] { ran.set_value(); });
    done.wait();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(kProbeGap);
  }
  return out;
}

void print_latency(std::string_view title, const Latency& idle, const Latency& during) {
  fmt::print("{:<24}{:>8} {:>8} {:>8} {:>9}\n", title, "p50 ms", "p99 ms", "max ms", "samples");
  fmt::print("  idle                  {:8.2f} {:8.2f} {:8.2f} {:9}\n", idle.p50, idle.p99, idle.max,
             idle.count);
  fmt::print("  during the first sync {:8.2f} {:8.2f} {:8.2f} {:9}\n", during.p50, during.p99, during.max,
             during.count);
  fmt::print("p99 during / idle: {:.2f} (goal <= 2)\n", idle.p99 > 0 ? during.p99 / idle.p99 : 0.0);
}

// The engine's first sync of `kEntities` folders on a runtime of one worker, probed meanwhile and idle.
void in_process(const fs::path& dir) {
  q7::test::SimNode node;
  q7::test::SimSync sim(node);
  sim.put("WORKSPACE", "ws", Json{{"name", "WS"}});
  for (int i = 0; i < kEntities; ++i) sim.put_at("FOLDER", fmt::format("f{:06}", i), q7::bench::seed_folder(i), 1);
  q7::kernel::HttpClientSettings settings;
  settings.user_agent = std::string(q7::kernel::kBaseUserAgent);
  settings.default_headers = q7::kernel::node_headers(true);
  auto http = q7::kernel::Http::lazy([settings] { return q7::node_client::create(settings); });
  auto remote =
      std::make_shared<node::HttpRemote>("bench", http, std::make_shared<NoAuth>(node.origin() + "/"));
  auto disk = disk::Disk::open(dir);
  if (!disk) throw std::runtime_error(disk.error().message());
  auto status = std::make_shared<q7::kernel::Watch<engine::Status>>(engine::Status{});
  q7::kernel::Watch<bool> online{true};
  engine::Engine engine(engine::Engine::Parts{disk->store(),
                                              disk->blobs(),
                                              remote,
                                              std::make_shared<q7::kernel::Notify>(),
                                              online.subscribe(),
                                              status,
                                              {},
                                              {},
                                              {},
                                              {}});

  q7::kernel::Runtime rt(1);
  rt.start();
  const auto probe_rt = [&](const std::atomic<bool>& stop) { return probe_runtime(rt, stop); };
  std::optional<decltype(q7::test::run_on(rt, engine.pull()))> pulled;
  double took = 0;
  std::vector<double> during = probed_while(probe_rt, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    pulled.emplace(q7::test::run_on(rt, engine.pull()));
    took = q7::bench::seconds_since(t0);
  });
  std::this_thread::sleep_for(kSettle);
  std::vector<double> idle = probed_while(probe_rt, [] { std::this_thread::sleep_for(kIdleProbe); });
  rt.stop();
  rt.join();
  if (!*pulled) {
    fmt::print("in-process first sync failed: {}\n", (*pulled).error().message());
    return;
  }
  print_latency("runtime of 1, a post", latency(std::move(idle)), latency(std::move(during)));
  fmt::print("in-process first sync of {} entities: {:.2f} s ({:.0f} entities/s)\n", kEntities, took,
             kEntities / took);
}

// Traced, node-sim was the largest thing of the sync's own making that the probe waited behind: it
// serves pages at usual weight in runs of 1-2 ms, and a probe or server thread woken on its core sits
// them out (in one round at load 5, 7 of 2,222 requests waited 0.5-1.3 ms behind it, more than behind
// all the program's own threads together). So node-sim keeps a core to itself, and this process, the
// probe and the programs it starts take the others. The core it got; none when it was left where it was.
std::optional<int> set_node_apart(int node_pid) {
  // Every thread of the node, which has started them all by the time it printed its port.
  return q7::bench::keep_last_core_for(q7::bench::task_ids(node_pid));
}

std::vector<double> only_ms(const std::vector<Sample>& samples) {
  std::vector<double> out;
  out.reserve(samples.size());
  for (const Sample& s : samples) out.push_back(s.ms);
  return out;
}

// A load of the first sync's shape without the program: traced, a first sync keeps two bulk threads
// busy about half the time each (0.9 cores together) at less weight, offering their cores every
// 100 us while answers are written. Each thread here copies through 8 MiB (the caches suffer as with
// the store's pages) for 0.5 ms and rests 0.5 ms, offering its core every 100 us.
class NeutralLoad {
 public:
  explicit NeutralLoad(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~NeutralLoad() {
    quit_ = true;
    for (auto& t : threads_) t.join();
  }
  void set(bool on) { on_ = on; }

 private:
  void work() {
    q7::kernel::take_less_weight();
    std::vector<char> from(8 << 20, 1);
    std::vector<char> to(64 << 10);
    std::size_t at = 0;
    while (!quit_) {
      if (!on_) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      auto offered = start;
      while (std::chrono::steady_clock::now() - start < 500us) {
        std::memcpy(to.data(), from.data() + at, to.size());
        at = (at + to.size() + 4096) % (from.size() - to.size());
        if (std::chrono::steady_clock::now() - offered > 100us) {
          offered = std::chrono::steady_clock::now();
          ::sched_yield();
        }
      }
      std::this_thread::sleep_for(500us);
    }
  }
  std::atomic<bool> on_{false};
  std::atomic<bool> quit_{false};
  std::vector<std::thread> threads_;
};

// Durable writes of the first sync's shape without the program: a sync of the bench's 100,000
// entities writes ~kSyncBytes to its store in ~4.5 s, in 16 KiB pages, and makes ~600 of them durable.
// One thread here writes 16 KiB blocks round a 32 MiB file at that pace, at the bulk threads' weight,
// and syncs the file every kWritesPerSync blocks. The sync's own writes cannot be left out of it: an
// answer to a page is only ever acknowledged once they are on disk.
class DiskLoad {
 public:
  static constexpr std::size_t kBlock = 16 << 10;
  static constexpr std::size_t kSpan = 32 << 20;
  static constexpr double kBytesPerSecond = kSyncBytes / 4.5;
  static constexpr int kWritesPerSync = static_cast<int>(kSyncBytes / kBlock / 600);

  explicit DiskLoad(const fs::path& file) : thread_([this, file] { work(file); }) {}
  ~DiskLoad() {
    quit_ = true;
    thread_.join();
  }
  void set(bool on) { on_ = on; }

 private:
  void work(const fs::path& file) {
    q7::kernel::take_less_weight();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(kBlock, 7);
    std::size_t at = 0;
    int since_sync = 0;
    const auto gap = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kBlock / kBytesPerSecond));
    auto next = std::chrono::steady_clock::now();
    while (!quit_) {
      if (!on_) {
        std::this_thread::sleep_for(1ms);
        next = std::chrono::steady_clock::now();
        continue;
      }
      if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) < 0) break;
      at = (at + kBlock) % kSpan;
      if (++since_sync >= kWritesPerSync) {
        ::fdatasync(fd);
        since_sync = 0;
      }
      next += gap;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  std::atomic<bool> on_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The idle program at `port` probed in turns: alone, beside the neutral load, and beside the neutral
// load with the durable writes; pooled latencies.
std::string measure_floor(std::uint16_t port, const fs::path& scratch) {
  constexpr int kTurns = 9;
  constexpr auto kTurn = 3s;
  NeutralLoad load(2);
  DiskLoad disk(scratch / "disk-load");
  std::vector<double> by_kind[3];
  for (int turn = 0; turn < kTurns; ++turn) {
    const int kind = turn % 3;
    load.set(kind >= 1);
    disk.set(kind == 2);
    std::this_thread::sleep_for(300ms);
    const auto got = probed_while([&](const std::atomic<bool>& stop) { return probe(port, stop); },
                                  [&] { std::this_thread::sleep_for(kTurn); });
    const auto ms = only_ms(got);
    by_kind[kind].insert(by_kind[kind].end(), ms.begin(), ms.end());
  }
  load.set(false);
  disk.set(false);
  const Latency a = latency(std::move(by_kind[0]));
  const Latency b = latency(std::move(by_kind[1]));
  const Latency c = latency(std::move(by_kind[2]));
  std::string out = fmt::format("{:<24}{:>8} {:>8} {:>8} {:>9}\n", "floor (no sync)", "p50 ms", "p99 ms", "max ms",
                                "samples");
  out += fmt::format("  idle                  {:8.2f} {:8.2f} {:8.2f} {:9}\n", a.p50, a.p99, a.max, a.count);
  out += fmt::format("  beside a neutral load {:8.2f} {:8.2f} {:8.2f} {:9}\n", b.p50, b.p99, b.max, b.count);
  out += fmt::format("  and durable writes    {:8.2f} {:8.2f} {:8.2f} {:9}\n", c.p50, c.p99, c.max, c.count);
  out += fmt::format("p99 beside the load / idle: {:.2f}; beside the load and the writes / idle: {:.2f}\n",
                     a.p99 > 0 ? b.p99 / a.p99 : 0.0, a.p99 > 0 ? c.p99 / a.p99 : 0.0);
  return out;
}

// Where a run's settings come from: the environment, so the same build serves a quick look and a
// comparison. Q7_DESKTOP_BEFORE names a second program binary measured in the same run, its rounds
// alternated with the first's; Q7_ROUNDS the rounds per binary; Q7_BENCH_IN_PROCESS=0 leaves out the
// in-process part; Q7_BENCH_SAMPLES a file that gets every probe's send time (steady clock, ns) and
// latency, to line up with a trace; Q7_BENCH_FLOOR=1 adds the floor; Q7_BENCH_NODE_APART=0 leaves node-sim on the program's cores.
struct Binary {
  std::string label;
  std::string path;  // empty: the usual one
  std::map<std::string, std::string> env;
};
struct Settings {
  std::vector<Binary> binaries;
  int rounds = kRounds;
  bool in_process = true;
  std::string samples;
  bool node_apart = true;
  bool floor = false;

  static Settings from_env() {
    Settings s;
    s.binaries.push_back({"now", "", {}});
    if (const char* before = std::getenv("Q7_DESKTOP_BEFORE"); before && *before) {
      s.binaries.insert(s.binaries.begin(), {"before", before, {}});
    }
    // Q7_BENCH_VARIANTS="label=value;label=value": the usual binary once per entry, with the program's
    // Q7_SCHED_OFF set to the value (the parts of its scheduling left off: kernel/time_slice.cpp).
    if (const char* variants = std::getenv("Q7_BENCH_VARIANTS"); variants && *variants) {
      std::erase_if(s.binaries, [](const Binary& b) { return b.label == "now"; });
      std::string_view rest = variants;
      while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view item = rest.substr(0, end);
        const auto eq = item.find('=');
        Binary b{std::string(item.substr(0, eq)), "", {}};
        if (eq != std::string_view::npos) b.env["Q7_SCHED_OFF"] = std::string(item.substr(eq + 1));
        s.binaries.push_back(std::move(b));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      }
    }
    if (const char* rounds = std::getenv("Q7_ROUNDS"); rounds && std::atoi(rounds) > 0) s.rounds = std::atoi(rounds);
    if (const char* in = std::getenv("Q7_BENCH_IN_PROCESS"); in && std::string_view(in) == "0") s.in_process = false;
    if (const char* file = std::getenv("Q7_BENCH_SAMPLES")) s.samples = file;
    if (const char* apart = std::getenv("Q7_BENCH_NODE_APART"); apart && std::string_view(apart) == "0") {
      s.node_apart = false;
    }
    if (const char* floor = std::getenv("Q7_BENCH_FLOOR"); floor && std::string_view(floor) == "1") s.floor = true;
    return s;
  }
};

// What the rounds of one binary gathered.
struct Gathered {
  std::vector<double> during;
  std::vector<double> idle;
  // The store's read and write, as `during` and `idle`.
  std::array<std::vector<double>, 3> during_by;
  std::array<std::vector<double>, 3> idle_by;
  std::vector<double> first_syncs;
  // Each round's p99 during its sync over its own idle p99.
  std::vector<double> ratios;
  // The program's resident memory at the end of each round's idle phase, and its peak until then (MiB).
  std::vector<double> idle_mib;
  std::vector<double> peak_mib;
};

double round_ratio(const std::vector<double>& idle, const std::vector<double>& during) {
  const double base = latency(idle).p99;
  return base > 0 ? latency(during).p99 / base : 0.0;
}

void write_samples(std::ofstream& out, std::string_view label, int round, std::string_view phase,
                   const std::vector<Sample>& samples) {
  if (!out) return;
  for (const Sample& s : samples) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.sent.time_since_epoch()).count();
    out << label << ' ' << round << ' ' << phase << ' ' << ns << ' ' << s.ms << '\n';
  }
}

}  // namespace

int main() {
  const Settings settings = Settings::from_env();
  const fs::path work = q7::bench::scratch_dir("liveness-bench");
  q7::bench::write_folder_seed(work / "seed.json", kEntities);

  auto node_sim = q7::bench::start_node_sim(work / "seed.json");
  if (!node_sim) return 1;
  auto& sim = node_sim->process;
  const std::string origin = node_sim->origin;
  if (settings.node_apart) {
    if (auto core = set_node_apart(sim->pid())) {
      fmt::print("node-sim on core {}, the program and the probe on this process's other cores\n", *core);
    }
  }
  const fs::path folder = accounts::account_dir_for(work / "data" / "sync", "u1", origin).value();
  std::string cookie;

  // First run: sign in through the program, so the account is there at the next start.
  {
    auto p = start_desktop(work, {}, settings.binaries.back().path);
    auto port = p ? ready_port(*p) : std::nullopt;
    if (!port) return 1;
    const std::string body = q7::kernel::json::dump(
        Json{{"email", "ann@example.com"}, {"password", "pw-ann"}, {"serverUrl", origin}});
    const std::string req = "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                            "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    auto answer = q7::test::raw_exchange(*port, req, 60s);
    if (answer) {
      if (auto at = answer->find("accessToken="); at != std::string::npos) {
        cookie = answer->substr(at, answer->find_first_of(";\r", at) - at);
      }
    }
    if (!answer || !wait_synced(folder)) {
      fmt::print(stderr, "the sign-in run did not sync\n");
      return 1;
    }
    p->send_signal(SIGTERM);
    p->wait_exit(30s);
  }

  // Measured runs: the account's store is gone, so the start pulls the whole snapshot again while the
  // probe asks; then the same program, idle, is probed again. With two binaries their rounds take
  // turns, each going first every other round, so a change in the machine's load falls on both.
  std::ofstream samples_out;
  if (!settings.samples.empty()) samples_out.open(settings.samples);
  std::vector<Gathered> gathered(settings.binaries.size());
  bool done = true;
  for (int round = 0; round < settings.rounds && done; ++round) {
    for (std::size_t turn = 0; turn < settings.binaries.size() && done; ++turn) {
      const std::size_t which = round % 2 == 0 ? turn : settings.binaries.size() - 1 - turn;
      const auto& label = settings.binaries[which].label;
      const auto& binary = settings.binaries[which].path;
      Gathered& g = gathered[which];
      fs::remove_all(folder);
      const auto t0 = std::chrono::steady_clock::now();
      auto p = start_desktop(work, settings.binaries[which].env, binary);
      auto port = p ? ready_port(*p) : std::nullopt;
      if (!port) return 1;
      const auto probe_port = [&](const std::atomic<bool>& stop) { return probe_all(*port, cookie, stop); };
      SyncWatch watch(folder / "sync.db");
      const auto probed = std::chrono::steady_clock::now();
      auto all = probed_while(probe_port, [&] {
        done = wait_synced(watch);
        g.first_syncs.push_back(q7::bench::seconds_since(t0));
      });
      const auto during_span = std::chrono::steady_clock::now() - probed;
      for (int k = 0; k < 3; ++k) {
        const auto ms = only_ms(all[k]);
        g.during_by[k].insert(g.during_by[k].end(), ms.begin(), ms.end());
      }
      std::vector<Sample> got = all[0];
      write_samples(samples_out, label, round, "during", got);
      const auto during = only_ms(got);
      g.during.insert(g.during.end(), during.begin(), during.end());

      // The idle program is probed right after, as long as the sync was (at least `kIdleProbe`), while
      // this process looks at the store as it did meanwhile: both sides of the ratio get as many
      // samples, from the same minute's machine, beside the same work of this process.
      std::this_thread::sleep_for(kSettle);
      all = probed_while(probe_port, [&] {
        keep_watching(watch, std::max<std::chrono::steady_clock::duration>(kIdleProbe, during_span));
      });
      for (int k = 0; k < 3; ++k) {
        const auto ms = only_ms(all[k]);
        g.idle_by[k].insert(g.idle_by[k].end(), ms.begin(), ms.end());
      }
      got = all[0];
      write_samples(samples_out, label, round, "idle", got);
      const auto idle = only_ms(got);
      g.idle.insert(g.idle.end(), idle.begin(), idle.end());
      g.ratios.push_back(round_ratio(idle, during));
      const std::string pid = std::to_string(p->pid());
      g.idle_mib.push_back(static_cast<double>(q7::bench::rss_kib(pid)) / 1024.0);
      g.peak_mib.push_back(static_cast<double>(q7::bench::peak_rss_kib(pid)) / 1024.0);

      p->send_signal(SIGTERM);
      p->wait_exit(30s);
    }
  }
  // The floor is taken from the program idle with its account synced, the node still there.
  std::string floor_text;
  if (done && settings.floor) {
    auto p = start_desktop(work, {}, settings.binaries.back().path);
    auto port = p ? ready_port(*p) : std::nullopt;
    if (port) {
      std::this_thread::sleep_for(kSettle);
      floor_text = measure_floor(*port, work);
    }
    if (p) {
      p->send_signal(SIGTERM);
      p->wait_exit(30s);
    }
  }
  sim->close_stdin();
  sim->wait_exit(30s);

  if (!done) {
    fmt::print("first sync of {} entities: not reached\n", kEntities);
    fs::remove_all(work);
    return 1;
  }
  // Each round's first sync of the last binary over the other's in the same round, in round order:
  // paired, a slower minute of the machine falls on both.
  std::vector<double> sync_pairs;
  if (gathered.size() == 2) {
    for (std::size_t r = 0; r < gathered[0].first_syncs.size() && r < gathered[1].first_syncs.size(); ++r) {
      if (gathered[0].first_syncs[r] > 0) sync_pairs.push_back(gathered[1].first_syncs[r] / gathered[0].first_syncs[r]);
    }
  }
  for (std::size_t i = 0; i < settings.binaries.size(); ++i) {
    Gathered& g = gathered[i];
    auto syncs = g.first_syncs;
    const double first_sync = q7::bench::p50(syncs);
    const std::string title =
        settings.binaries.size() > 1 ? fmt::format("liveness route ({})", settings.binaries[i].label) : "liveness route";
    print_latency(title, latency(std::move(g.idle)), latency(std::move(g.during)));
    for (int k = 1; k < 3; ++k) {
      const Latency idle = latency(g.idle_by[k]);
      const Latency during = latency(g.during_by[k]);
      print_latency(fmt::format("{} ({})", kAskNames[k], settings.binaries[i].label), idle, during);
      fmt::print("p99 during - idle: {:.2f} ms (goal: ratio <= 2 or difference <= 5 ms)\n", during.p99 - idle.p99);
    }
    auto ratios = g.ratios;
    fmt::print("  each round's own ratio: median {:.2f} ({:.2f})\n", q7::bench::p50(ratios),
               fmt::join(g.ratios, " "));
    fmt::print(
        "first completed sync of {} entities: {:.2f} s after start ({:.0f} entities/s), median of {} "
        "({:.2f})\n",
        kEntities, first_sync, kEntities / first_sync, g.first_syncs.size(), fmt::join(g.first_syncs, " "));
    auto idle_mib = g.idle_mib;
    auto peak_mib = g.peak_mib;
    fmt::print("  memory held at idle after it: median {:.1f} MiB ({:.1f}); peak: median {:.1f} MiB\n",
               q7::bench::p50(idle_mib), fmt::join(g.idle_mib, " "), q7::bench::p50(peak_mib));
  }
  if (!sync_pairs.empty()) {
    auto pairs = sync_pairs;
    fmt::print("first sync, {} over {} in the same round: median {:.2f} ({:.2f})\n", settings.binaries[1].label,
               settings.binaries[0].label, q7::bench::p50(pairs), fmt::join(sync_pairs, " "));
  }
  fmt::print("{}", floor_text);
  if (settings.in_process) in_process(work / "in-process");
  fs::remove_all(work);
  return 0;
}
