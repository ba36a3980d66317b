// The account watcher's wake-up: the sign-in routes change the active account and poke the watcher,
// which then starts, stops or switches the active account's local store and sync service. A poke while
// the watcher is busy is kept (one, however many arrive).
#pragma once
#include "kernel/coro_sync.h"

namespace q7::desktop::wiring {

// The process-wide wake-up the watcher waits on.
kernel::Notify& account_pokes();
// Wakes the watcher once.
void poke_account();

}  // namespace q7::desktop::wiring
