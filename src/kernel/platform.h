// What the kernel asks of the operating system where Linux and macOS differ: the CPUs the process may
// run on, a bell that wakes a thread waiting in its reactor, the system's name of a thread, and huge
// pages under a large room about to be written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace q7::kernel::platform {

// The CPUs the process may run on (fewer than the machine has when it was started pinned to some:
// taskset, a container's CPU set); the machine's count where the system does not tell.
unsigned usable_cpus();

// A bell: `wait_fd` turns readable once `ring` was called (from any thread) and stays so until
// `silence` (on the waiting thread). One descriptor on Linux (an eventfd), a pipe's two ends elsewhere.
struct Bell {
  int wait_fd = -1;
  int ring_fd = -1;
};
// Throws std::system_error when the system gives no descriptor.
Bell open_bell();
void ring(const Bell& bell);
void silence(const Bell& bell);
// Closes the ringing end where it is a descriptor of its own (the waiting end belongs to the reactor).
void close_ring_end(Bell& bell);

// Whether the calling thread is the process's first one.
bool on_main_thread();
// Names the calling thread for the system's tools (cut to what the system keeps).
void name_this_thread(std::string_view name);

// Asks for huge pages under the whole 2 MiB pages of a room about to be written. A room of a MiB and
// more has pages of its own from the system (see memory.h), fresh for every answer, and on a virtual
// machine the first write of each 4 KiB page costs a fault of tens of microseconds: a list of thousands
// of tasks then spends more in faults than in being written. With huge pages it is one fault per 2 MiB.
// Nothing where the system has no such advice.
void prefer_huge_pages(const void* room, std::size_t bytes);

// --- How the scheduler treats the calling thread ------------------------------------------------
// Where a call has no meaning on a system it does nothing, reports none, or answers false.

// Asks for a time slice of `ns` (0: the scheduler's own default). Only the ordinary policies take
// one; kernels that do not know the request keep the usual slice.
void ask_for_time_slice(std::uint64_t ns);
// The calling thread's slice in nanoseconds; none where the kernel keeps none per thread.
std::optional<std::uint64_t> own_time_slice_ns();

// The calling thread's nice value (0 usually; higher is less weight), and a new one for it. On Linux
// the nice value is the thread's own, not the process's.
int own_nice();
void set_own_nice(int nice);

// The core the calling thread runs on; none where that is not known.
std::optional<int> own_core();
// Offers the calling thread's core to whatever waits for it; returns at once when nothing does.
void yield_core();
// How long the calling thread has waited for a core while ready to run, since it started; none where
// the system does not count it.
std::optional<std::chrono::nanoseconds> own_wait_for_a_core();

// The cores the process may run on (its first thread's, which a user may have narrowed), by number;
// empty where the system does not tell.
std::vector<int> process_cores();
// Puts the calling thread on `cores`; false when refused (or where threads cannot be placed).
bool run_on(std::span<const int> cores);

}  // namespace q7::kernel::platform
