// Small steps shared by the roads of an interface call: the body as a stream, the wait for the
// active account's offline handler, the caller check and the offline answer off the runtime threads.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>
#include <string>

namespace q7::proxy {

// The request's body as a stream, whatever form it came in.
kernel::BodyStreamPtr body_stream(kernel::Body& body);

// While no offline handler is registered and the active account has a user id, waits for the
// account's sync service to register: at most 60 naps.
kernel::Task<void> wait_for_handlers(std::shared_ptr<const Host> host);

// The shell or a window session.
kernel::Task<bool> trusted(std::shared_ptr<const Host> host, const kernel::Headers& headers);

// `offline_answer` on the blocking pool.
kernel::Task<kernel::HttpResponse> offline_answer_async(std::shared_ptr<const Host> host, kernel::RequestCtx ctx,
                                                        std::string method, kernel::Target target);

// Plain text with the status.
kernel::HttpResponse text_answer(std::uint16_t status, std::string text);

}  // namespace q7::proxy
