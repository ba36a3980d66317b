// A form read offline: GET /v1/forms/{uuid} and its "uiConfig" and "editorConfig" sub-documents,
// answered from the form's cached detail.
#pragma once
#include "kernel/http.h"
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// The cached detail of an entity named by a UUID text in any of its spellings (upper-case, braced,
// "urn:uuid:", without hyphens): looked up under the lower-case hyphenated form the copy keeps ids in,
// then under the text exactly as sent. `id` is the one it was found under; no `json` (and `id` the
// text as sent) when neither holds a detail that is not null. A store error is returned.
struct UuidDetail {
  std::string id;
  std::optional<kernel::json::Json> json;
};
store::Result<UuidDetail> uuid_detail(const store::Reader& scope, std::string_view type, std::string_view text);

// None when the id is no UUID (left to other answers); NotFound "форма {id}: подробностей нет в копии"
// without a cached detail (or a null one). With a key, the detail's member under it, else null.
std::optional<store::Result<kernel::HttpResponse>> form_read(const store::Reader& scope, std::string_view id,
                                                             std::optional<std::string_view> key);

}  // namespace q7::sync::items
