/*
 * Passes the header's allocator rules to glibc; with another C library both functions do nothing.
 */
#include "kernel/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace q7::kernel {

void set_allocator_rules() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
#endif
}

void give_back_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace q7::kernel
