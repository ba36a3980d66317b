// A node client whose transfers run on an event loop the program already runs.
#pragma once
#include "http_client.h"

#include <memory>

namespace boost::asio {
class io_context;
}

namespace q7::kernel {

// Like `HttpClient::create`, but curl is driven by `loop`'s own threads (on a strand of the client's)
// instead of a thread of the client's: a call made from one of those threads is put on the wire by
// that thread, and its answer resumes the caller through the same loop, with no other thread woken to
// hand it over and back. `loop` must be run for calls to move, and must outlive the client unless it
// is stopped (and its threads have left) before the client goes.
std::shared_ptr<HttpClient> create_http_client_on(asio::io_context& loop, HttpClientSettings settings);

}  // namespace q7::kernel
