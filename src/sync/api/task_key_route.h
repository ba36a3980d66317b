// GET /v1/project/task/{key}: the task a key opens, answered as its detail read by id would be.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "sync/api/handle.h"
#include "sync/store/store.h"

#include <string_view>

namespace q7::sync::api {

// NotFound "задачи {key} нет в копии" when no live task has the key.
store::Result<kernel::HttpResponse> task_by_key_path(const api::SyncHandle& h, const store::ReadScope& scope,
                                                     const kernel::RequestCtx& ctx, std::string_view key);

}  // namespace q7::sync::api
