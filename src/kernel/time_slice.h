// How the scheduler treats the calling thread. A thread that sleeps between short pieces of work (a
// runtime worker answering requests) and wakes on a core busy with a long job waits, with the usual
// slice, until that job's slice has run out: milliseconds. A short slice lets it take the core at once;
// it gets no more CPU time for it. It still waits now and then (some wake-ups in a thousand during a
// first sync): having just run, the worker is not yet due against a job of equal weight, and the switch
// then waits for the next timer tick. Less weight for the job's thread makes the worker due sooner. New
// threads inherit slice and weight from the thread that starts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace q7::kernel {

// Kernels that do not know the request keep the usual slice; nothing else about the thread changes.
void ask_for_short_time_slices();
void ask_for_usual_time_slices();

// The calling thread's slice in nanoseconds; none where the kernel does not report it.
std::optional<std::uint64_t> own_time_slice_ns();

// Gives the calling thread less weight than the program's other threads (a higher nice value): on a
// shared core it gets a smaller share, never none, and a thread of usual weight woken there runs
// first. An ordinary user cannot take the weight back, so only a thread that serves such work alone
// for the rest of its life may call it.
void take_less_weight();

// The calling thread's nice value (0 usually; higher is less weight).
int own_nice();

// Bulk work gives way to the program's clients. A client's request wakes the loopback server's
// thread on the client's own core, where it runs at once and leaves the client waiting to run again;
// once it has answered, the scheduler may pick a bulk thread also waiting there before the client,
// and that thread keeps the core until the next timer tick (4 ms at 250 Hz) whatever its weight or
// slice. Less weight does not help here: the client, having just run, is not yet due. So the server
// notes every answer it writes (`note_answer_written`), and bulk work calls `give_way` between small
// steps (a few hundred SQLite instructions, one entity): while answers are being written, a thread
// that took less weight (`take_less_weight`) offers its core every 100 µs — only a core an answer was
// written on lately, where a client may wait; a system call that costs little when nobody else waits
// for it. Otherwise, and on every other thread, `give_way` returns at once.
//
// It also keeps off the client's cores while a client is at work. A bulk thread that woke on the
// client's core (idle between two requests) is still waiting there when the client's next request
// wakes the server's thread, and the scheduler then sends the server's thread to another core — one
// that is usually asleep, and waking it and waking the client back from there costs tens to hundreds
// of microseconds on a virtual machine, more than the answer itself. So every 500 µs a bulk thread
// narrows the cores it may run on to those no answer was written on lately (`cores_for_bulk`), and
// takes all of its own back once no client is at work, or while those cores have no room for it
// (`CoreRoom`).
void note_answer_written();
void give_way();

// While a thread holds something a client's request may need (a store's write lock), `give_way`
// does nothing: offering the core then would only make the request wait longer for the lock.
class NoGivingWay {
 public:
  NoGivingWay();
  ~NoGivingWay();
  NoGivingWay(const NoGivingWay&) = delete;
  NoGivingWay& operator=(const NoGivingWay&) = delete;
};

// How long ago the loopback server last wrote an answer anywhere and on the calling thread's core;
// none where it never did (`here` also where the core is not known).
struct AnswerAges {
  std::optional<std::chrono::nanoseconds> anywhere;
  std::optional<std::chrono::nanoseconds> here;
  bool core_known = true;
};
// Whether bulk work offers its core (`give_way`, at most every 100 us): while a client is at work
// (answers in the last 50 ms), on a core an answer was written on in the last millisecond, or on
// any core where the core is not known.
bool offers_core(const AnswerAges& ages);
// Whether the calling thread's long work gives way (it took less weight).
bool gives_way();

// A core a bulk thread may run on, and how long ago the loopback server last wrote an answer there
// (none where it never did).
struct CoreAnswer {
  int core = 0;
  std::optional<std::chrono::nanoseconds> age;
};
// The cores a bulk thread runs on out of those it may (`own`): while a client is at work (answers in
// the last 50 ms, `anywhere`), all but the ones an answer was written on in the last 10 ms, where the
// client's next request will wake the server's thread; all of them when that would leave none, or no
// client is at work.
std::vector<int> cores_for_bulk(std::optional<std::chrono::nanoseconds> anywhere, std::span<const CoreAnswer> own);

// Whether the cores left to a bulk thread have room for it. Keeping off a client's core only helps
// while the others have room: on a machine busy with other work, the thread would crowd onto fewer
// cores and get less done, and other programs' threads would be moved onto the client's core in its
// place. So the thread looks, every 20 ms, at how long it waited for a core in that time while ready
// to run (the scheduler's own count); when that was more than a quarter of the time, it runs on all
// of its cores for the next second.
class CoreRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a look is due at `now`.
  bool look_due(Clock::time_point now) const;
  // A look at `now`; `waited` is the thread's wait for a core since it started.
  void look(Clock::time_point now, std::chrono::nanoseconds waited);
  bool has_room(Clock::time_point now) const { return now >= crowded_until_; }

 private:
  std::optional<Clock::time_point> since_;
  std::chrono::nanoseconds waited_then_{0};
  Clock::time_point crowded_until_{};
};

}  // namespace q7::kernel
