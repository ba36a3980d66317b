#include "sync/items/parent_types.h"

#include "kernel/text.h"
#include "sync/reply/lookups.h"
#include "sync/items/constants.h"
#include "sync/items/readers.h"

#include <array>
#include <utility>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

std::optional<std::string> parent_type_from_value(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    const std::string_view trimmed = kernel::text::trim_white(value->get_ref<const std::string&>());
    if (auto number = decimal_i64(trimmed)) {
      auto name = parent_type_name(*number);
      return name ? std::optional<std::string>(*name) : std::nullopt;
    }
    auto number = parent_type_num(trimmed);
    if (!number) return std::nullopt;
    return std::string(*parent_type_name(*number));
  }
  if (auto number = json::as_i64(*value)) {
    auto name = parent_type_name(*number);
    return name ? std::optional<std::string>(*name) : std::nullopt;
  }
  return std::nullopt;
}

std::string resolve_parent_type(store::Store& store, std::optional<std::string_view> parent_id,
                                const Json* parent_type) {
  if (parent_id) {
    auto found = reply::find_any(store, *parent_id);
    if (found && *found) {
      if (auto number = parent_type_num((*found)->entity_type)) return std::string(*parent_type_name(*number));
    }
  }
  if (auto name = parent_type_from_value(parent_type)) return *name;
  return std::string(kDefaultParentType);
}

std::string parent_type_text(const Json* value) {
  if (auto name = parent_type_from_value(value)) return *name;
  if (value && value->is_string()) return std::string(kernel::text::trim_white(value->get_ref<const std::string&>()));
  return std::string(kDefaultCommentParent);
}

void ensure_parent_type(Json& data, std::optional<std::string_view> name) {
  if (!data.is_object()) return;
  if (const Json* present = json::find(data, "parentType"); present && !present->is_null()) return;
  std::optional<std::int64_t> number = name ? parent_type_num(*name) : std::nullopt;
  data["parentType"] = number ? Json(*number) : Json(nullptr);
}

}  // namespace q7::sync::items
