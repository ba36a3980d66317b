// The length of the time slices the scheduler gives the calling thread. A thread that sleeps between
// short pieces of work (a runtime worker answering requests) and wakes on a core busy with a long job
// waits, with the usual slice, until that job's slice has run out: milliseconds. A short slice lets it
// take the core at once; it gets no more CPU time for it. New threads inherit the setting from the
// thread that starts them.
#pragma once

#include <cstdint>
#include <optional>

namespace q7::kernel {

// Kernels that do not know the request keep the usual slice; nothing else about the thread changes.
void ask_for_short_time_slices();
void ask_for_usual_time_slices();

// The calling thread's slice in nanoseconds; none where the kernel does not report it.
std::optional<std::uint64_t> own_time_slice_ns();

}  // namespace q7::kernel
