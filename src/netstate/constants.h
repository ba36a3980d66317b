// The numbers of the network monitor, in one place to read and to tune.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace q7::netstate {

// A failure streak younger than this leaves the node degraded; an older one makes it offline.
inline constexpr auto kDegradedFor = std::chrono::seconds(6);
// Successes in a row that bring an offline node back.
inline constexpr std::uint32_t kSuccessesToLeaveOffline = 2;
// The largest body of a mode answer that is read as one.
inline constexpr std::size_t kMaxModeBody = 64;

}  // namespace q7::netstate
