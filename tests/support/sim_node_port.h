// A simulated node for tests and benchmarks in which it goes away and comes back while a program keeps
// trying it.
#pragma once
#include "support/sim_node.h"

#include <memory>

namespace q7::test {

// On a port below the system's range for outgoing connections: while the node is away, a connection
// attempt could otherwise be given the node's own port and connect to itself, keeping the node from
// listening again.
std::unique_ptr<SimNode> sim_node_below_ephemeral_ports();

}  // namespace q7::test
