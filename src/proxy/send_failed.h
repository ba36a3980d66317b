// The answer when a request bound for the node never reached it, or its answer never came.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/forward_steps.h"
#include "proxy/host.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::proxy {

// The request never reached the node, or its answer never came: local answers where they may be
// given, else the offline answer. The task starts when it is awaited: what the references name must
// outlive it (a temporary bound to one in a plain function that returns the task is gone by then).
kernel::Task<kernel::HttpResponse> send_failed(std::shared_ptr<const Host> host, const kernel::RequestCtx& ctx,
                                               std::string_view method, const kernel::Headers& headers,
                                               const Bound& bound, const kernel::ClientError& err,
                                               const std::optional<std::string>& buffered);

// `message` with every occurrence of `url` cut out: a failure is logged with the path alone.
std::string without_url(std::string message, std::string_view url);

}  // namespace q7::proxy
