// The program's entry: reads the launch, hardens and locks the data folder, binds the loopback
// listeners, opens the accounts database, chooses the secret store, builds the shared state, starts
// the liveness probe, prints the READY line for the shell and serves until the shell stops us. Every
// start-up failure prints one FAILED line and ends the process with its exit code; a normal end
// returns 0 once both listeners have drained, without waiting for background work.
#pragma once
#include "kernel/contracts.h"

namespace q7::desktop {

// Builds the shared HTTP client early on a short-lived thread "q7-http-prepare", so the first node
// request does not pay for it. When the thread cannot start, the client is built on first use.
void prepare_clients(const kernel::Http& http);

// Runs the program; returns the exit code of a normal end (0) after the server has drained. Every
// other end leaves the process from within.
int main_body(int argc, char** argv);

}  // namespace q7::desktop
