#include "sync/items/form_read.h"

#include "kernel/uuid.h"
#include "sync/api/replies.h"

#include <fmt/format.h>

namespace q7::sync::items {
using kernel::json::Json;

std::optional<store::Result<kernel::HttpResponse>> form_read(const store::Reader& scope, std::string_view id,
                                                             std::optional<std::string_view> key) {
  using Answer = store::Result<kernel::HttpResponse>;
  if (!kernel::parse_uuid(id)) return std::nullopt;
  auto detail = scope.detail("FORM", id);
  if (!detail) return Answer(std::unexpect, std::move(detail.error()));
  if (!*detail || (*detail)->is_null()) {
    return Answer(std::unexpect, Error(error::NotFound{fmt::format("форма {}: подробностей нет в копии", id)}));
  }
  if (!key) return api::local_json(**detail);
  const Json* part = kernel::json::find(**detail, *key);
  return api::local_json(part ? *part : Json(nullptr));
}

}  // namespace q7::sync::items
