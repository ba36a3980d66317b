/*
 * Turns the key into an id inside the caller's read scope, then answers from the cached detail in
 * that same scope; a failed lookup and an absent task stay separate errors.
 */
#include "sync/api/task_key_route.h"

#include "sync/api/dispatch.h"
#include "sync/items/task_keys.h"

#include <fmt/format.h>

namespace q7::sync::api {

store::Result<kernel::HttpResponse> task_by_key_path(const api::SyncHandle& h, const store::ReadScope& scope,
                                                     const kernel::RequestCtx& ctx, std::string_view key) {
  auto id = items::task_id_by_key(scope, key, std::nullopt);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::unexpected(Error(error::NotFound{fmt::format("задачи {} нет в копии", key)}));
  return cached_detail(h, scope, ctx, "PROJECTTASK", **id);
}

}  // namespace q7::sync::api
