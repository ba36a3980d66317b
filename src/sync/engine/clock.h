// Time as the engine sees it: the wall clock for its time stamps and the sleeps of its waits. The
// program uses the system's; tests hand in their own, so no test sleeps through a back-off.
#pragma once
#include "kernel/task.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace q7::sync::engine {

enum class WaitKind : std::uint8_t {
  Cycle,  // between two cycles: a kick or an online change ends it early
  Pull,   // the node asked to come back later in the middle of a pull
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds.
  virtual std::int64_t now_ms() const = 0;
  // Ends after `d`; must end quietly when the wait is cancelled.
  virtual kernel::Task<void> sleep(std::chrono::milliseconds d, WaitKind kind) = 0;
};

// The system clock and steady timers.
std::shared_ptr<Clock> system_clock();

}  // namespace q7::sync::engine
