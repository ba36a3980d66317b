// The road of an interface call while the node is away (offline, or degraded for a write): reads
// from the offline handlers' local data, writes handed to them (a file upload first as a stream, so
// it is stored without being held in memory), preferences remembered for later, and the offline
// answer of the response cache or the refusal when nothing local answers. Nothing goes to the node.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>

namespace q7::proxy {

// Never fails: every failure becomes an answer.
kernel::Task<kernel::HttpResponse> forward_offline(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                                   kernel::RequestCtx ctx);

}  // namespace q7::proxy
