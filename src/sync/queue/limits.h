// The numbers that bound the operation queue, in one place to read and to tune.
#pragma once
#include <cstddef>

namespace q7::sync::queue {

// Levels of children below a cancelled creation that are cancelled with it; deeper ones (or a cycle
// of parent ids) end the walk.
inline constexpr int kCancelDepth = 64;
// Ready operations the list is sized for up front, whatever larger limit the caller asks for.
inline constexpr std::size_t kReadyReserve = 256;

}  // namespace q7::sync::queue
