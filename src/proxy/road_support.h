// Small steps shared by the roads of an interface call: the body as a stream, the wait for the
// active account's offline handler, the caller check, the offline answer off the runtime threads and
// the texts and statuses of a node's failure.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>
#include <string>
#include <string_view>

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

// A caller's body read whole as far as a limit: its bytes, past the limit, or broken off (the caller
// ended before its declared length, or its chunks did not parse).
struct CallerBody {
  enum class Kind { Whole, Over, Broken } kind = Kind::Whole;
  std::string bytes;  // Whole
};
kernel::Task<CallerBody> read_caller_body(kernel::BodyStreamPtr stream, const kernel::Headers& headers,
                                          std::uint64_t limit);
// The one answer to a body that broke off, on every road: 400, never a success; nothing is kept or
// sent from half a body.
kernel::HttpResponse broken_body_answer();

// `message` with every occurrence of `url` cut out: a failure is logged with the path alone.
std::string without_url(std::string message, std::string_view url);

// 502, 503 or 504: a gateway before the node answered for it.
bool gateway_failure(std::uint16_t status);

}  // namespace q7::proxy
