// The steps of forwarding that more than one road takes: what is known of a request once it is bound
// for the node, the wait for the account's offline handler and the caller check (the forwarding, offline
// and serverless roads), and what an answer of the node sets going (both roads to the node:
// `forward_any` in forward.cpp and the common GET's, forward_get.cpp). Where a call goes is decided
// in forward.cpp alone (`decide`).
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::proxy {

using kernel::Headers;
using kernel::HttpResponse;
using kernel::RequestCtx;
using kernel::Task;

// What forwarding knows of the request once it is bound for the node.
struct Bound {
  std::shared_ptr<const kernel::Target> parts;
  std::string server;                  // the active account's, when the request started
  std::optional<std::string> user_id;  // of that account
  bool window = false;                 // the request has a window session
};

// While no offline handler is registered and the active account has a user id, waits for the
// account's sync service to register: at most 60 naps.
Task<void> wait_for_handlers(std::shared_ptr<const Host> host);
// The caller is the shell or a window session.
Task<bool> trusted(std::shared_ptr<const Host> host, const Headers& headers);

// The node answered: the network monitor hears of it, unless a gateway answered for the node.
void note_node_answer(const Host& host, std::uint16_t status);
// Pending preferences may go now, or the offline sign-in's term is due to be stamped.
bool stamps_due(const Host& host, std::string_view path, std::uint16_t status);
// Those stamps: pending preferences are sent soon, and work done online keeps the offline sign-in's
// term running from now.
Task<void> stamp_online_work(std::shared_ptr<const Host> host, std::string_view path, std::uint16_t status);

}  // namespace q7::proxy
