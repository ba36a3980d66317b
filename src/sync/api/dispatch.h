// The offline read and write dispatchers: the entries through which the sync service's hooks hand the
// interface's requests to the account's local data while the node is away. A path that a row of the
// tables (routes.h) holds always answers, with data or an error reply in the node's shape; any other
// path answers nothing, and the caller goes on with its own fallbacks. Every write row has its
// handler, held to it by one switch over the rows.
//
// Both are blocking: the hooks run them on the blocking pool.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "sync/api/handle.h"
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::api {

// A GET answered from local data. Reads go through `scope` (the store's reader connection); the
// request's window (`ctx`) keys the answer recorded as served.
std::optional<kernel::HttpResponse> offline_read(const api::SyncHandle& h, const store::ReadScope& scope,
                                                 const kernel::RequestCtx& ctx, std::string_view method,
                                                 const kernel::Target& target);

// The last full answer the node gave for the entity, recorded as served to the request's window;
// NotFound "{type} {id}: подробностей нет в копии" without one (or with a stored null). A failure to
// record it is logged and the detail answered all the same: a later replay then takes the cached
// detail as its before copy.
store::Result<kernel::HttpResponse> cached_detail(const api::SyncHandle& h, const store::Reader& scope,
                                                  const kernel::RequestCtx& ctx, std::string_view entity_type,
                                                  std::string_view id);

// A write's answer and whether the engine must be woken for it (every answered write, whatever its
// status; never a read answer or an error).
struct WriteAnswer {
  kernel::HttpResponse response;
  bool wake = false;
};

// A write (or one of the three reads the node answers to POST) carried out on local data.
std::optional<WriteAnswer> offline_write(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                         std::string_view method, const kernel::Target& target,
                                         const kernel::Headers& headers, std::string body);

// POST /v1/folders: a new folder under the body's "parentId", queued for the node.
store::Result<kernel::HttpResponse> create_folder(disk::Disk& disk, std::string_view body);

}  // namespace q7::sync::api
