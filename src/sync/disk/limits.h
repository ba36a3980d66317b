// The numbers that bound the Disk facade, in one place to read and to tune.
#pragma once

namespace q7::sync {

// Steps of the walk from an entity up to its workspace; a longer chain or a cycle gives no workspace.
inline constexpr int kWorkspaceWalkSteps = 64;

}  // namespace q7::sync
