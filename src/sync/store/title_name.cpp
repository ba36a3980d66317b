/*
 * Copies an edited title or name onto its counterpart in the merged data, going by the patch to
 * tell which of them changed.
 */
#include "sync/store/title_name.h"

namespace q7::sync::store {
namespace json = kernel::json;

void mirror_title_name(std::string_view entity_type, json::Json& data, const json::Json& patch) {
  if (entity_type != "PROJECTTASK" && entity_type != "FOLDER" && entity_type != "PAGE") return;
  if (!data.is_object()) return;
  const auto title = json::get_str(patch, "title");
  const auto name = json::get_str(patch, "name");
  // A patch carrying both strings takes neither branch, so differing values stay.
  if (title && !name) {
    data["name"] = std::string(*title);
  } else if (name && !title && json::get_str(data, "title")) {
    data["title"] = std::string(*name);
  }
}

}  // namespace q7::sync::store
