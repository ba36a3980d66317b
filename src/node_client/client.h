// The node client: the kernel's HttpClient over libcurl. Requests without a body from a caller on a
// lane go out on connections the client keeps to the node (kept_road.h); everything else goes through
// curl's multi interface, driven by the caller's lane or by the client's own transfer thread
// (transfer.h).
#pragma once
#include "kernel/http_client.h"

#include <memory>

namespace q7::node_client {

using kernel::HttpClient;
using kernel::HttpClientSettings;

// None when the client cannot be built (the transfer library or its thread failed to start).
std::shared_ptr<HttpClient> create(HttpClientSettings settings);

}  // namespace q7::node_client
