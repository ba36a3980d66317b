#include "sync/items/form_read.h"

#include "kernel/uuid.h"
#include "sync/reply/replies.h"

#include <fmt/format.h>

namespace q7::sync::items {
using kernel::json::Json;

store::Result<UuidDetail> uuid_detail(const store::Reader& scope, std::string_view type, std::string_view text) {
  const auto canonical = kernel::parse_uuid(text);
  for (std::string_view id : {canonical ? std::string_view(*canonical) : text, text}) {
    auto detail = scope.caches().detail(type, id);
    if (!detail) return std::unexpected(std::move(detail.error()));
    if (*detail && !(*detail)->is_null()) return UuidDetail{std::string(id), std::move(**detail)};
    if (!canonical || *canonical == text) break;
  }
  return UuidDetail{std::string(text), std::nullopt};
}

std::optional<store::Result<kernel::HttpResponse>> form_read(const store::Reader& scope, std::string_view id,
                                                             std::optional<std::string_view> key) {
  using Answer = store::Result<kernel::HttpResponse>;
  if (!kernel::parse_uuid(id)) return std::nullopt;
  auto detail = uuid_detail(scope, "FORM", id);
  if (!detail) return Answer(std::unexpect, std::move(detail.error()));
  if (!detail->json) {
    return Answer(std::unexpect, Error(error::NotFound{fmt::format("форма {}: подробностей нет в копии", id)}));
  }
  if (!key) return reply::local_json(*detail->json);
  const Json* part = kernel::json::find(*detail->json, *key);
  return reply::local_json(part ? *part : Json(nullptr));
}

}  // namespace q7::sync::items
