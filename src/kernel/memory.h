// Handing freed heap back to the system. The allocator keeps memory that was freed for reuse; after a
// burst that needed far more than the program's working size (a first sync, a run of forwarded calls
// on many connections, a pass over long details) an idle program would otherwise stay several times
// as large as it needs to be.
#pragma once

#include <cstddef>

namespace q7::kernel {

// Blocks of this size and more get pages of their own from the system and give them back when freed.
inline constexpr std::size_t kOwnPagesFrom = 1024 * 1024;

// Sets the allocator's rules for the whole process; call once at start, before any other thread. glibc
// raises its threshold for blocks with pages of their own to the size of every such block freed (up
// to 32 MiB): after the first long answer, every later one (answer bodies, page texts, the copies a
// store write takes of them) comes out of the heap of the thread that asked, and each of the
// program's threads keeps a heap of its own. Freed there, they stay with that thread's heap, and
// answers read on different threads pile up heaps of their size. A fixed threshold keeps long blocks
// out of the heaps for good.
void set_allocator_rules();

// Returns the allocator's free pages to the system. Takes a few milliseconds on a large heap: call
// it when the work that freed them is over, off the request path.
void give_back_freed_memory();

}  // namespace q7::kernel
