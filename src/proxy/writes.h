// The process-wide objects of forwarded writes: the write client (no idle connections, so a write
// never lands on a connection the node has dropped), the write time-out from Q7_WRITE_TIMEOUT_MS, and
// the write turns that let buffered writes to one place run one at a time, in arrival order.
#pragma once
#include "kernel/contracts.h"
#include "kernel/coro_sync.h"
#include "kernel/task.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::proxy {

// Milliseconds from the text of Q7_WRITE_TIMEOUT_MS: an optional "+" and decimal digits within 64
// bits; anything else (missing included) gives the default of 60 s. 0 is a limit of zero.
std::chrono::milliseconds parse_write_timeout(std::optional<std::string_view> text);
// `parse_write_timeout` of the environment, computed once per process.
std::chrono::milliseconds write_timeout();

// Settings of the write client: connect time-out 5 s, no idle connections, user agent and the
// foreground node headers; the write time-out is its silence limit, so a streamed write whose node
// says nothing cannot hold the request for ever.
kernel::HttpClientSettings write_client_settings(std::chrono::milliseconds silence);
// The process-wide write client, built on first use.
kernel::Http write_client();

// A held turn: given back when it goes.
struct WriteTurn {
  std::shared_ptr<kernel::AsyncMutex> mutex;
  kernel::AsyncMutex::Guard guard;
};
// Waits for the turn of `key` (first come, first served).
kernel::Task<WriteTurn> write_turn(std::string key);
// Keys with a live entry (tests: the registry is pruned on every use).
std::size_t live_turns();

}  // namespace q7::proxy
