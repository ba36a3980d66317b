// The sync API as the account's sync service calls it from its offline-handler hooks: offline reads
// and writes go to the two dispatchers (dispatch.h), sprints and flows created here read back through
// `items::created_read`, a window's file or recorded write is queued and the engine woken, and node
// answers are amended with what is not sent yet (items/amend.h). A read or write that no row of the
// dispatchers' tables takes is declined, so the proxy answers it as it answers any call it cannot
// reach the node with. Each entry that touches the store runs it on the blocking pool.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "sync/api/handle.h"

#include <optional>
#include <string>

namespace q7::sync::api::hooks {

// A read answered from local data, inside the store's read scope; none when nothing local answers it
// (a read that fails unexpectedly included: the proxy then answers it as unreachable).
kernel::Task<std::optional<kernel::HttpResponse>> offline_read(api::SyncHandle h, kernel::RequestCtx ctx,
                                                               std::string method, std::string uri);

// A write carried out on local data; wakes the engine once for an answered write. None when no row of
// the write table takes it.
kernel::Task<std::optional<kernel::HttpResponse>> offline_write(api::SyncHandle h, kernel::RequestCtx ctx,
                                                                std::string method, std::string uri,
                                                                kernel::Headers headers, std::string body);

// A file received from a window as a new queued attachment, answered as its JSON; wakes the engine. A
// write that failed queued nothing: its error is the write's own reply.
kernel::Task<kernel::HttpResponse> upload(api::SyncHandle h, std::string uri, api::TextFields fields,
                                          api::ReceivedFile file);

// A window's write applied locally as a recorded write that the queue sends later; wakes the engine.
kernel::Task<kernel::HttpResponse> queue_write(api::SyncHandle h, kernel::RequestCtx ctx, std::string entity_type,
                                               std::string id, std::string method, std::string uri,
                                               std::string body);

// Blocking: a node's read answer with the local unsent changes merged in; none to keep it as it is.
// The request's window keys the answer recorded as served.
std::optional<std::string> amend_read(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                      std::string_view uri, std::string_view body);

}  // namespace q7::sync::api::hooks
