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
void note_answer_written();
void give_way();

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

}  // namespace q7::kernel
