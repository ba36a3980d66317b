#include "sync/items/recorded.h"

#include "kernel/target.h"

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

std::string recorded_path_only(const kernel::Target& target) {
  std::string_view path = target.path();
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out = "/";
  out += path;
  return out;
}

std::string recorded_path(const kernel::Target& target) {
  std::string out = recorded_path_only(target);
  if (target.has_query()) out += target.text().substr(target.path().size());
  return out;
}

void draft_fields(Json& copy, std::string_view path, const Json& body) {
  if (!body.is_object() || !(copy.is_object() || copy.is_null())) return;
  if (path.ends_with(kDraftSuffix)) {
    if (const Json* draft = json::find(body, "draftContent")) {
      copy["content"] = *draft;
      copy["draftContent"] = *draft;
      copy["hasDraft"] = true;
    }
    if (const Json* plain = json::find(body, "draftPlain")) {
      copy["plainText"] = *plain;
      copy["draftPlain"] = *plain;
    }
    return;
  }
  for (const auto& [key, value] : body.items()) copy[key] = value;
}

}  // namespace q7::sync::items
