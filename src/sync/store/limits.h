// The numbers that bound the local store, in one place to read and to tune.
#pragma once
#include <cstddef>
#include <cstdint>

namespace q7::sync::store {

// Schema steps this program knows; a file above it was written by a newer program.
inline constexpr std::int64_t kSchemaVersion = 17;
// How long a statement waits for another connection's lock before it fails as busy.
inline constexpr int kBusyTimeoutMs = 5000;
// Below this much free space an opening that failed on input/output is retried read-only.
inline constexpr std::uint64_t kLowSpaceBytes = 16ull * 1024 * 1024;
// Parent steps of the role walk; a longer chain or a cycle ends it.
inline constexpr int kRoleWalkSteps = 64;
// Passes of the workspace filling; each fills one more level of a parent chain.
inline constexpr int kFillWorkspacePasses = 64;
// A refused content download is not retried for the same version before this many seconds.
inline constexpr std::int64_t kDeniedContentSecs = 1800;
// A salvage record is shown to the user for this long.
inline constexpr std::int64_t kRecoveryShownMs = 7ll * 24 * 60 * 60 * 1000;
// Rows read from a damaged copy per batch (each batch commits on its own).
inline constexpr int kSalvageBatchRows = 256;
// Failed reads in a row after which the rest of a damaged table is given up.
inline constexpr int kSalvageMaxFailures = 40;
// Resolved conflicts are kept this long (30 days) for the user to look back at.
inline constexpr std::int64_t kResolvedKeptMs = 30ll * 24 * 60 * 60 * 1000;

// --- The operation queue

// Levels of children below a cancelled creation that are cancelled with it; deeper ones (or a cycle
// of parent ids) end the walk.
inline constexpr int kCancelDepth = 64;
// Ready operations the list is sized for up front, whatever larger limit the caller asks for.
inline constexpr std::size_t kReadyReserve = 256;

// Steps of the walk from an entity up to its workspace; a longer chain or a cycle gives no workspace.
inline constexpr int kWorkspaceWalkSteps = 64;

}  // namespace q7::sync::store

namespace q7::sync::store {
// Done operations older than this are deleted: by the push pass, and by the queue writes of an
// account without a node, where no push pass runs.
inline constexpr std::int64_t kDoneKeepMs = 86'400'000;
}  // namespace q7::sync::store
