#include "migrate/local_db/page.h"

#include "migrate/local_db/constants.h"

#include <fmt/format.h>

namespace q7::migrate::local_db {

namespace {

Json member(const Json& obj, std::string_view key) {
  const Json* v = kernel::json::find(obj, key);
  return v ? *v : Json(nullptr);
}

bool has_steps(const std::optional<std::string>& config) {
  if (!config) return false;
  auto parsed = kernel::json::parse(*config);
  if (!parsed) return false;
  const Json* steps = kernel::json::get_array(*parsed, "steps");
  return steps && !steps->empty();
}

}  // namespace

void convert_page(const Row& row, std::string_view id, Json& entity, LocalSnapshot& snapshot) {
  const std::string font = text(row, {"font"}).value_or(std::string(kDefaultFont));
  const std::int64_t order = integer(row, {"page_order"}).value_or(0);
  const Json cover = text_or_null(row, {"coverPictureUrl"});
  const Json position = integer_or_null(row, "verticalPosition");
  const Json icon = text_or_null(row, {"icon"});
  const bool small = flag(row, {"smallText"}).value_or(false);
  const bool full = flag(row, {"fullWidth"}).value_or(false);
  const bool lock = flag(row, {"is_locked"}).value_or(false);

  entity["title"] = member(entity, "name");
  entity["icon"] = icon;
  entity["coverPictureUrl"] = cover;
  entity["verticalPosition"] = position;
  entity["font"] = font;
  entity["smallText"] = small;
  entity["fullWidth"] = full;
  entity["lock"] = lock;
  entity["order"] = order;

  const std::string storage = text(row, {"storage_type"}).value_or(std::string(kDatabaseStorage));
  Json content = text_or_null(row, {"content_text"});
  if (storage != kDatabaseStorage && content.is_null()) {
    snapshot.notes.push_back(
        fmt::format(fmt::runtime(kNotePageContent), id, storage, text(row, {"file_path"}).value_or("")));
  }
  std::optional<std::string> draft = text(row, {"draft_content"});
  if (draft && draft->empty()) draft.reset();

  Json detail = Json::object();
  detail["id"] = id;
  detail["title"] = member(entity, "name");
  detail["icon"] = member(entity, "icon");
  detail["content"] = std::move(content);
  detail["plainText"] = text_or_null(row, {"plain_text"});
  detail["coverPicture"] = Json{{"url", cover}, {"verticalPosition", position}};
  detail["pageSettings"] = Json{{"font", font}, {"smallText", small}, {"fullWidth", full}, {"lock", lock}};
  detail["parentId"] = member(entity, "parentId");
  detail["parentType"] = member(entity, "parentType");
  detail["workspaceId"] = member(entity, "workspaceId");
  detail["order"] = order;
  detail["createdAt"] = member(entity, "createdAt");
  detail["updatedAt"] = member(entity, "updatedAt");
  detail["deletedAt"] = member(entity, "deletedAt");
  detail["isDeleted"] = member(entity, "deleted");
  detail["isPublic"] = member(entity, "public");
  detail["hasDraft"] = draft.has_value();
  detail["draftContent"] = draft ? Json(std::move(*draft)) : Json(nullptr);
  detail["draftPlain"] = text_or_null(row, {"draft_plain"});
  detail["hasUnoCollection"] = false;
  detail["favorite"] = Json::array();
  detail["methodChain"] = Json::array({"NONE"});
  detail["shared"] = false;
  detail["sharedWithUser"] = Json::array();
  detail["sharedWithGroup"] = Json::array();
  detail["version"] = member(entity, "version");
  detail["publicAccess"] = Json{{"canCopySelection", flag(row, {"can_copy_selection"}).value_or(true)},
                                {"canDuplicate", flag(row, {"can_duplicate"}).value_or(true)},
                                {"showHeader", flag(row, {"show_header"}).value_or(true)},
                                {"showSidebar", flag(row, {"show_sidebar"}).value_or(true)}};
  snapshot.details.push_back({"PAGE", std::string(id), std::move(detail)});
}

Json form_ui_config(const Row& row) {
  auto ui = text(row, {"ui_config"});
  if (has_steps(ui)) return std::move(*ui);
  auto editor = text(row, {"editor_config"});
  if (has_steps(editor)) return std::move(*editor);
  return ui ? Json(std::move(*ui)) : Json(nullptr);
}

}  // namespace q7::migrate::local_db
