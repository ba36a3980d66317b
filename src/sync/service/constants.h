// The numbers of the account's sync service: its node client and its daily clean-up.
#pragma once
#include <chrono>
#include <cstdint>

namespace q7::sync::service {

// The node client of a server account: snapshot depth and the size up to which contents go whole.
inline constexpr std::uint32_t kServiceSnapshotDepth = 64;
inline constexpr std::uint64_t kServiceWholeUploadLimit = 8'388'608;
// The clean-up of old conflicts and unreferenced files runs a day after the start, then daily.
inline constexpr std::chrono::milliseconds kCleanupEvery{86'400'000};

}  // namespace q7::sync::service
