// The one compiled copy of Json's member functions (kernel/json.h declares them extern for every other
// file). Kept out of the kernel's batches: compiling every member at once takes as much memory as a
// whole batch, and the two together would double that batch's peak.
#include "kernel/json.h"

template class nlohmann::basic_json<>;
