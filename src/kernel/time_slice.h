// How the scheduler treats the calling thread. A thread that sleeps between short pieces of work (a
// runtime worker answering requests) and wakes on a core busy with a long job waits, with the usual
// slice, until that job's slice has run out: milliseconds. A short slice lets it take the core at once;
// it gets no more CPU time for it. It still waits now and then (some wake-ups in a thousand during a
// first sync): having just run, the worker is not yet due against a job of equal weight, and the switch
// then waits for the next timer tick. Less weight for the job's thread makes the worker due sooner. New
// threads inherit slice and weight from the thread that starts them.
#pragma once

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

}  // namespace q7::kernel
