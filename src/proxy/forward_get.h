// The common call told from memory alone: a GET without a body, from a caller whose window session
// memory knows, while the node is not away, and that no offline handler may answer. It takes the same
// steps as every other call, in the fewest coroutine frames.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/forward_steps.h"
#include "proxy/host.h"

#include <memory>

namespace q7::proxy {

kernel::Task<kernel::HttpResponse> forward_get(std::shared_ptr<const Host> host, kernel::Headers headers,
                                               kernel::RequestCtx ctx, Bound bound);

}  // namespace q7::proxy
