/*
 * Builds the path under which a write is queued and the list of members its body changes. The path
 * functions share one normalisation of leading slashes, and draft_fields applies the list from
 * edit_members to a JSON copy.
 */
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
  // The query is cut at the length of the original path, not the normalised one: "//a?x=1" gives
  // "/a" and then "?x=1".
  if (target.has_query()) out += target.text().substr(target.path().size());
  return out;
}

std::vector<std::pair<std::string, Json>> edit_members(bool draft, const Json& body) {
  std::vector<std::pair<std::string, Json>> out;
  if (!body.is_object()) return out;
  if (draft) {
    if (const Json* content = json::find(body, "draftContent")) {
      out.emplace_back("content", *content);
      out.emplace_back("draftContent", *content);
      // Set only along with new content; a body with just "draftPlain" leaves the flag as it was.
      out.emplace_back("hasDraft", true);
    }
    if (const Json* plain = json::find(body, "draftPlain")) {
      out.emplace_back("plainText", *plain);
      out.emplace_back("draftPlain", *plain);
    }
    return out;
  }
  for (const auto& [key, value] : body.items()) out.emplace_back(key, value);
  return out;
}

void draft_fields(Json& copy, std::string_view path, const Json& body) {
  if (!body.is_object() || !(copy.is_object() || copy.is_null())) return;
  // The values are moved out of a temporary list of copies, so the body stays intact.
  for (auto& [key, value] : edit_members(path.ends_with(kDraftSuffix), body)) copy[key] = std::move(value);
}

}  // namespace q7::sync::items
