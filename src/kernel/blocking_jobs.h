#pragma once
// Waiting for the blocking pool's jobs of one io_context: a job hands its caller's handler back into
// that context and lets go of it on the pool thread just after, so whoever destroys an io_context it
// runs itself (the runtime does this on its own) waits here first.
#include <chrono>

namespace boost::asio {
class execution_context;
}

namespace q7::kernel {

// False when some job of `context` is still away after `limit`.
bool wait_for_blocking_jobs(const boost::asio::execution_context& context, std::chrono::milliseconds limit);

}  // namespace q7::kernel
