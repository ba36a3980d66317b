// Serverless mode ("local://this-computer"): every interface call is
// answered here, from local settings, the account's offline handler and fixed answers; nothing goes anywhere.
// The dispatcher of the mode's own answers plugs in through `Host::serverless` (serverless.h); what nothing
// answers gets `not_here`.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::proxy::serverless {

// Never fails: every failure becomes an answer.
kernel::Task<kernel::HttpResponse> route(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                         kernel::RequestCtx ctx);

// A handler's 503 that says the data is not here locally becomes the mode's not-found answer.
kernel::Task<kernel::HttpResponse> handler_answer(kernel::HttpResponse answer);

// The mode's own answer (a JSON text); none lets the offline handler and the fixed answers try.
kernel::Task<std::optional<std::string>> own(const Host& host, std::string method, kernel::Target target,
                                             std::string body);
std::optional<std::string> empty_answer(std::string_view method, const kernel::Target& target);
bool is_event_stream(const kernel::Target& target);
// 501 {"local": true, "message": "Недоступно без сервера"}.
kernel::HttpResponse not_here();

}  // namespace q7::proxy::serverless
