// How the program stops: SIGINT, SIGTERM, or the end of standard input (when the shell watches it)
// raise the process-wide stop flag, start a watchdog that ends the process 3 s later whatever still
// runs, and let the server drain; background tasks are never waited for.
#pragma once
#include "app/constants.h"
#include "kernel/task.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace q7::desktop {

// Set once when the program begins to stop, never reset. Long imports read it between steps.
std::atomic<bool>& stop_flag();

// The stop request of the shell: the first of SIGINT, SIGTERM and (with `watch_stdin`) the end of
// standard input or a failed read of it. `arm` installs the signal handlers at once (before that the
// signals have their default effect) and they stay for the rest of the process, so a second signal
// during the drain changes nothing.
class ShutdownSignal {
 public:
  static std::shared_ptr<ShutdownSignal> arm(kernel::Executor ex, bool watch_stdin);
  // Completes once the stop request has come (at once if it came before).
  kernel::Task<void> fired();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Arms the stop request on the calling coroutine's executor and waits for it.
kernel::Task<void> shutdown_signal(bool watch_stdin);

// Runs once when the stop signal has come: sets the stop flag and starts the exit watchdog.
void on_shutdown();

// Sleeps `delay`, logs that background work did not stop in time and ends the process with code 0.
[[noreturn]] void exit_watchdog(std::chrono::milliseconds delay = kExitWatchdog);

}  // namespace q7::desktop
