// The common call, as `decide` (forward.h) tells it from memory alone: a GET without a body, from a
// caller whose window session memory knows, that no offline handler may answer (`Decision::Read` other
// than `Steps`). It takes the same steps as every other call to the node, in the fewest coroutine frames.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/forward.h"
#include "proxy/forward_steps.h"
#include "proxy/host.h"

#include <memory>

namespace q7::proxy {

kernel::Task<kernel::HttpResponse> forward_get(std::shared_ptr<const Host> host, kernel::Headers headers,
                                               kernel::RequestCtx ctx, Bound bound, Decision::Read read);

}  // namespace q7::proxy
