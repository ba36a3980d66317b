// Answers without the node: a locally accepted silent write, a read from the response cache (merged
// with unsent local changes), a read built from local data alone, or the offline refusal; and
// `amend`, which lets the offline handlers merge local changes into a read answer and keeps the
// user's own profile in mode "DESKTOP".
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/router.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::proxy {

// Blocking: reads the accounts database.
kernel::HttpResponse offline_answer(const Host& host, const kernel::RequestCtx& ctx, std::string_view method,
                                    const kernel::Target& target);
// `offline_answer` on the blocking pool.
kernel::Task<kernel::HttpResponse> offline_answer_async(std::shared_ptr<const Host> host, kernel::RequestCtx ctx,
                                                        std::string method, kernel::Target target);

// A new body for a read answer, or none to keep the one there is.
std::optional<std::string> amend(const Host& host, const kernel::RequestCtx& ctx, std::string_view method,
                                 const kernel::Target& target, std::optional<std::string_view> body);

// 503 {"message": "Нет связи с сервером", "offline": true}.
kernel::HttpResponse offline_refusal();
// {"message": text} with the JSON content type.
kernel::HttpResponse message_response(std::uint16_t status, std::string_view message);
// A status and JSON text: the kernel's answer, under the name the proxy's files call it by.
using kernel::json_response;

}  // namespace q7::proxy
