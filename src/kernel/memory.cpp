#include "kernel/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace q7::kernel {

void give_back_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace q7::kernel
