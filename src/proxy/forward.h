// The road of every interface API call that no local route answers: the document router for the
// shell's document paths, refusals, the answers without the node, or the node itself with the user's
// token. Bodies stream both ways unless a step needs them whole; writes to one place take turns;
// readable JSON answers go to the response cache; a write the node's gateway fails is queued.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>

namespace q7::proxy {

// Never fails: every failure becomes an answer. The request's target is the one the server took apart
// (`request_parts`); `ctx` carries the request's window id.
kernel::Task<kernel::HttpResponse> forward(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                           kernel::RequestCtx ctx);

}  // namespace q7::proxy
