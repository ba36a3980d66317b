// Every request no local route takes: local paths that name no route are refused, the interface's
// API calls are forwarded, the node's images come from their cache, everything else is a file of
// the web interface (its "index.html" for the interface's own routes).
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>
#include <string_view>

namespace q7::proxy {

// The interface's API paths ("/v1/", "/api/", "/auth/", "/oauth2/", "/actuator/").
bool api_path(std::string_view path);

// Never fails. `host->spa_dir`, when set, must be canonical.
kernel::Task<kernel::HttpResponse> fallback(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                            kernel::RequestCtx ctx);

}  // namespace q7::proxy
