// The first-migration gate: while the earlier product's data is being imported for the first time,
// requests that read or change accounts wait for it (at most 120 s each) instead of seeing a
// half-imported state.
#pragma once
#include "app/constants.h"
#include "kernel/coro_sync.h"
#include "kernel/task.h"

#include <chrono>
#include <filesystem>

namespace q7::desktop::wiring {

class MigrationGate {
 public:
  // A first migration is due: requests from now on wait for it.
  void expect();
  // It ended (whatever its outcome): every waiter goes on.
  void finish();
  bool running() const;
  // True when no first migration runs, or it ended within `limit`; false when it still runs.
  kernel::Task<bool> wait_done(std::chrono::milliseconds limit = kMigrationWaitLimit);

 private:
  kernel::Watch<bool> running_{false};
};

// The process-wide gate.
MigrationGate& migration_state();

// Raises the gate before serving when a first migration is due.
void expect_first_migration(const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir);

}  // namespace q7::desktop::wiring
