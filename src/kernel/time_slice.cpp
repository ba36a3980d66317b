#include "kernel/time_slice.h"

#include "kernel/bulk_placement.h"
#include "kernel/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace q7::kernel {

namespace {

// Q7_SCHED_OFF names parts of this that stay off, so a measurement can tell what each gives a window
// (bench/liveness_bench.cpp runs the program once per list): "slices" (as on a kernel that refuses
// short slices), "weight", "place" (keeping off a client's cores), "yield" (offering the core) and
// "txyield" (offering it also while a store connection is held). Read once.
bool part_off(const char* part) {
  static const char* off = std::getenv("Q7_SCHED_OFF");
  return off && std::strstr(off, part);
}

// The shortest slice the scheduler grants on request; a runtime worker's handlers run far shorter.
constexpr std::uint64_t kShortSliceNs = 100'000;
// Asks for the scheduler's own default.
constexpr std::uint64_t kUsualSlice = 0;
// Nice +5: a third of a usual thread's weight. Enough that a woken worker comes first; a bulk job on
// a core shared with one busy thread of usual weight still gets a quarter of it.
constexpr int kLessWeight = 5;
constexpr int kLeastWeight = 19;

// Set on a thread that took less weight: its long work gives way to the program's clients.
thread_local bool t_gives_way = false;
// How many store connections (or the like) the thread holds now: it does not give way meanwhile.
thread_local int t_holding = 0;

// The cores a thread that took less weight may run on (the process's), those it runs on now, and
// whether that is fewer.
thread_local std::vector<int> t_own_cores;
thread_local std::vector<int> t_placed_on;
thread_local bool t_narrowed = false;

// When the loopback server last wrote an answer (steady clock, ns since its epoch); 0: never.
std::atomic<std::int64_t> g_last_answer_ns{0};
// While answers are this recent a client is taken to be at work, and bulk work gives way.
constexpr std::chrono::milliseconds kClientAtWork{50};
// The longest bulk work runs on between two offers of its core: a woken client waits at most about
// this long behind it instead of up to a timer tick (4 ms at 250 Hz).
constexpr std::chrono::microseconds kGiveWayEvery{100};

thread_local std::chrono::steady_clock::time_point t_last_offer{};
thread_local std::chrono::steady_clock::time_point t_last_placement{};
thread_local std::chrono::steady_clock::time_point t_last_widening{};

// When the loopback server last wrote an answer on each core (as `g_last_answer_ns`), by the core's
// number modulo the table's size: cores that share a slot only make bulk work give way on more of
// them. Each slot has a cache line of its own, so the server writing one does not take the line
// from bulk threads reading another.
struct alignas(64) CoreNote {
  std::atomic<std::int64_t> answer_ns{0};
};
constexpr int kCoreSlots = 64;
// A client woken by an answer on this core longer ago than this has had the core offered to it some
// ten times since (every `kGiveWayEvery` while this thread ran here); nothing of ours is ahead of it.
constexpr std::chrono::milliseconds kClientWaitsHere{1};
std::array<CoreNote, kCoreSlots> g_answer_on_core{};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long before `now` an answer was written, from a note of `note_answer_written` (0: none was).
std::optional<std::chrono::nanoseconds> answer_age(std::chrono::steady_clock::time_point now, std::int64_t ns) {
  if (ns == 0) return std::nullopt;
  return now.time_since_epoch() - std::chrono::nanoseconds(ns);
}

// The note of the last answer written on `core`.
std::int64_t answer_on(int core) {
  return g_answer_on_core[static_cast<std::size_t>(core % kCoreSlots)].answer_ns.load(std::memory_order_relaxed);
}

// How often bulk work looks again at which cores answers were written on lately.
constexpr std::chrono::microseconds kPlaceEvery{500};
// A core an answer was written on this recently is taken to be a client's (it asks again within
// milliseconds while at work); bulk work keeps off it.
constexpr std::chrono::milliseconds kClientCore{10};

// How long a look at a bulk thread's wait for a core spans, what share of it waiting means its cores
// are crowded, and how long it then runs on all of them.
constexpr std::chrono::milliseconds kLookSpan{20};
constexpr int kCrowdedShare = 4;  // waited more than a quarter of the span
constexpr std::chrono::seconds kCrowdedFor{1};

thread_local CoreRoom t_room;

// Takes the calling bulk thread back to all of its own cores. A refusal (a control group that no
// longer allows them all, say) leaves it where it is, asked again at the placements' pace rather
// than at every step.
void widen(std::chrono::steady_clock::time_point now) {
  if (!t_narrowed || now - t_last_widening < kPlaceEvery) return;
  t_last_widening = now;
  if (!platform::run_on(t_own_cores)) return;
  t_placed_on = t_own_cores;
  t_narrowed = false;
}

// Narrows the calling bulk thread to the cores `cores_for_bulk` leaves it, ages taken at `now`.
void place_off_client_cores(std::chrono::steady_clock::time_point now,
                            std::optional<std::chrono::nanoseconds> anywhere) {
  if (t_own_cores.empty()) return;
  if (t_room.look_due(now)) {
    // Where the wait cannot be read, crowding cannot be seen: the thread keeps all of its cores.
    const auto waited = platform::own_wait_for_a_core();
    if (!waited) return;
    t_room.look(now, *waited);
  }
  if (!t_room.has_room(now)) {
    widen(now);
    return;
  }
  thread_local std::vector<CoreAnswer> own;
  own.clear();
  for (const int core : t_own_cores) own.push_back({core, answer_age(now, answer_on(core))});
  const std::vector<int> cores = cores_for_bulk(anywhere, own);
  if (cores == t_placed_on) return;
  // Refused (a control group that no longer allows them, say): the thread stays where it was put.
  if (!platform::run_on(cores)) return;
  t_placed_on = cores;
  t_narrowed = cores != t_own_cores;
}

}  // namespace

void ask_for_short_time_slices() {
  if (part_off("slices")) return;
  platform::ask_for_time_slice(kShortSliceNs);
}

void ask_for_usual_time_slices() {
  platform::ask_for_time_slice(kUsualSlice);
}

void take_less_weight() {
  if (!part_off("weight")) platform::set_own_nice(std::min(platform::own_nice() + kLessWeight, kLeastWeight));
  // The cores are the process's, not the calling thread's: a thread started from a bulk thread that
  // was narrowed off a client's cores would otherwise take that narrow set for its own for good.
  t_own_cores = platform::process_cores();
  if (!t_own_cores.empty() && !platform::run_on(t_own_cores)) t_own_cores.clear();
  t_placed_on = t_own_cores;
  t_narrowed = false;
  t_gives_way = true;
}

bool gives_way() {
  return t_gives_way;
}

std::vector<int> cores_for_bulk(std::optional<std::chrono::nanoseconds> anywhere, std::span<const CoreAnswer> own) {
  std::vector<int> out;
  out.reserve(own.size());
  const bool at_work = anywhere && *anywhere <= kClientAtWork;
  for (const CoreAnswer& c : own) {
    if (!at_work || !c.age || *c.age > kClientCore) out.push_back(c.core);
  }
  // Every core a client's: sharing them beats stopping.
  if (out.empty()) {
    for (const CoreAnswer& c : own) out.push_back(c.core);
  }
  return out;
}

bool CoreRoom::look_due(Clock::time_point now) const {
  return !since_ || now - *since_ >= kLookSpan;
}

void CoreRoom::look(Clock::time_point now, std::chrono::nanoseconds waited) {
  if (since_ && (waited - waited_then_) * kCrowdedShare > now - *since_) crowded_until_ = now + kCrowdedFor;
  since_ = now;
  waited_then_ = waited;
}

void note_answer_written() {
  const std::int64_t now = now_ns();
  g_last_answer_ns.store(now, std::memory_order_relaxed);
  if (const auto core = platform::own_core())
    g_answer_on_core[static_cast<std::size_t>(*core % kCoreSlots)].answer_ns.store(now, std::memory_order_relaxed);
}

bool offers_core(const AnswerAges& ages) {
  if (!ages.anywhere || *ages.anywhere > kClientAtWork) return false;
  // The client waits for the core its answer was written on (its request woke the server's thread
  // on the client's own core). A core where no answer was written lately has no client waiting
  // behind this thread, and offering it would be a system call for nothing, or give the core to
  // some other program. Where the core is not known, it is offered while a client is at work.
  if (!ages.core_known) return true;
  return ages.here && *ages.here <= kClientWaitsHere;
}

NoGivingWay::NoGivingWay() {
  ++t_holding;
}

NoGivingWay::~NoGivingWay() {
  --t_holding;
}

void give_way() {
  if (!t_gives_way) return;
  if (t_holding > 0 && !part_off("txyield")) return;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t last = g_last_answer_ns.load(std::memory_order_relaxed);
  // The common case, no client at work, stays two loads and a clock read.
  if (last == 0 || now.time_since_epoch() - std::chrono::nanoseconds(last) > kClientAtWork) {
    widen(now);
    return;
  }
  if (!part_off("place") && now - t_last_placement >= kPlaceEvery) {
    t_last_placement = now;
    place_off_client_cores(now, answer_age(now, last));
  }
  if (now - t_last_offer < kGiveWayEvery) return;
  t_last_offer = now;
  AnswerAges ages{.anywhere = answer_age(now, last), .here = std::nullopt, .core_known = true};
  if (const auto core = platform::own_core()) {
    ages.here = answer_age(now, answer_on(*core));
  } else {
    ages.core_known = false;
  }
  if (!offers_core(ages) || part_off("yield")) return;
  platform::yield_core();
}

}  // namespace q7::kernel
