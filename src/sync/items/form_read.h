// A form read offline: GET /v1/forms/{uuid} and its "uiConfig" and "editorConfig" sub-documents,
// answered from the form's cached detail.
#pragma once
#include "kernel/http.h"
#include "sync/store/store.h"

#include <optional>
#include <string_view>

namespace q7::sync::items {

// None when the id is no UUID (left to other answers); NotFound "форма {id}: подробностей нет в копии"
// without a cached detail (or a null one). With a key, the detail's member under it, else null.
std::optional<store::Result<kernel::HttpResponse>> form_read(const store::Reader& scope, std::string_view id,
                                                             std::optional<std::string_view> key);

}  // namespace q7::sync::items
