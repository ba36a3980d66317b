// What the kernel asks of the operating system where Linux and macOS differ: the CPUs the process may
// run on, a bell that wakes a thread waiting in its reactor, the system's name of a thread, and huge
// pages under a large room about to be written.
#pragma once

#include <cstddef>
#include <string_view>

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

}  // namespace q7::kernel::platform
