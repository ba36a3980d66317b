// Handing freed heap back to the system. The allocator keeps memory that was freed for reuse; after a
// burst that needed far more than the program's working size (a first sync, a run of forwarded calls
// on many connections) an idle program would otherwise stay several times as large as it needs to be.
#pragma once

namespace q7::kernel {

// Returns the allocator's free pages to the system. Takes a few milliseconds on a large heap: call
// it when the work that freed them is over, off the request path.
void give_back_freed_memory();

}  // namespace q7::kernel
