// The road of every interface API call that no local route answers: the document router for the
// shell's document paths, refusals, the answers without the node, or the node itself with the user's
// token. Where a call goes is decided once, from memory (`decide`); `forward` carries the decision out.
// Bodies stream both ways unless a step needs them whole; writes to one place take turns; readable JSON
// answers go to the response cache; a write the node's gateway fails is queued.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace q7::proxy {

// Where a forwarded call goes.
struct Decision {
  enum class Road : std::uint8_t {
    Docs,           // the shell's document call: the document router answers it
    Refused,        // answered at once, nothing sent: `refusal` says why
    Serverless,     // the account has no node: answered here, nothing goes anywhere
    AwaitHandlers,  // the start-up period, no offline handler yet: decided again once the account's is
                    // registered (or the wait for it ended)
    Offline,        // the node away, or failing while the call writes and a handler can queue it
    Node,           // sent to the node; `read` says how its answer is read
  };
  enum class Refusal : std::uint8_t {
    None,
    UnsafePath,  // a path the node could read as another than the one sent: 400
    SignedOut,   // no account signed in: 401
  };
  // How a call sent to the node is taken to it and its answer read.
  enum class Read : std::uint8_t {
    // Every step: a body read whole or streamed, handlers asked before and after, the answer read as
    // its status and the call need.
    Steps,
    // A GET without a body from a caller memory knows, which no offline handler may answer: only its
    // headers go on, and the answer...
    Passed,  // ...is passed on as it comes;
    Whole,   // ...a window's detail: a good JSON answer is read whole and amended from local changes;
    Cached,  // ...a window's read of a cached path: read whole, amended and kept in the response cache.
  };

  Road road = Road::Node;
  Refusal refusal = Refusal::None;
  Read read = Read::Steps;
  // Node: whether the caller has a window session, when memory alone tells (always for a GET that is
  // not read in `Steps`); none leaves it to the blocking check.
  std::optional<bool> window;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// How far the decision has come: a call decided `AwaitHandlers` is decided again once waited.
enum class Stage : std::uint8_t { Arrived, HandlersAwaited };

// Where `request` (whose target, taken apart, is `target`) goes, from the host's state as memory holds
// it: `server` is the active account's (none when no one is signed in, read once by the caller so the
// road keeps the same account). Waits for nothing and changes nothing.
Decision decide(const Host& host, const kernel::HttpRequest& request, const kernel::Target& target,
                std::optional<std::string_view> server, Stage stage = Stage::Arrived);

// How a window's GET of `target` without a body has its good answer read: `Cached`, `Whole` or `Passed`.
Decision::Read window_read(const kernel::Target& target);

// Never fails: every failure becomes an answer. The request's target is the one the server took apart
// (`request_parts`); `ctx` carries the request's window id.
kernel::Task<kernel::HttpResponse> forward(std::shared_ptr<const Host> host, kernel::HttpRequest request,
                                           kernel::RequestCtx ctx);

}  // namespace q7::proxy
