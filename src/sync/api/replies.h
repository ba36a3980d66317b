// Replies built from local data.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"

namespace q7::sync::api {

// Status 200, the value as compact JSON (content type application/json), marked
// "x-ostrel-data-source: local". Never fails.
kernel::HttpResponse local_json(const kernel::json::Json& value);

}  // namespace q7::sync::api
