// The node client: the kernel's HttpClient over libcurl. Every request goes through curl's multi
// interface, driven by the caller's lane when it runs on one, else by the client's own transfer thread
// (transfer.h). Reads share kept connections; every write goes on a connection of its own.
#pragma once
#include "kernel/http_client.h"

#include <memory>

namespace q7::node_client {

using kernel::HttpClient;
using kernel::HttpClientSettings;

// None when the client cannot be built (the transfer library or its thread failed to start).
std::shared_ptr<HttpClient> create(HttpClientSettings settings);

}  // namespace q7::node_client
