/*
 * Turns a page row into members of the caller's entity object and a "PAGE" detail record, and
 * picks the configuration text of a form. Columns needed in both places are read once into locals,
 * so the two cannot differ. The detail also copies members back out of the entity, so the caller
 * must have set the name, parent, workspace, dates, deleted, public and version members
 * beforehand; one never set comes out as null, with no error.
 */
#include "migrate/local_db/page.h"

#include "migrate/local_db/constants.h"

#include <fmt/format.h>

namespace q7::migrate::local_db {

namespace {

// Text that does not parse counts the same as none, and so does {"steps":[]}, which lets the
// caller fall through to its other column.
bool has_steps(const std::optional<std::string>& config) {
  if (!config) return false;
  auto parsed = kernel::json::parse(*config);
  if (!parsed) return false;
  const Json* steps = kernel::json::get_array(*parsed, "steps");
  return steps && !steps->empty();
}

}  // namespace

void convert_page(const Row& row, std::string_view id, ObjectText& entity, LocalSnapshot& snapshot) {
  // The default stands in for an absent or NULL column; an empty font text is kept as it is.
  const std::string font = text(row, {"font"}).value_or(std::string(kDefaultFont));
  const std::int64_t order = integer(row, {"page_order"}).value_or(0);
  const std::optional<std::string> cover = text(row, {"coverPictureUrl"});
  const std::optional<std::int64_t> position = integer(row, {"verticalPosition"});
  const bool small = flag(row, {"smallText"}).value_or(false);
  const bool full = flag(row, {"fullWidth"}).value_or(false);
  const bool lock = flag(row, {"is_locked"}).value_or(false);

  entity.copy("title", "name");
  put_text(entity, "icon", row, {"icon"});
  entity.string_or_null("coverPictureUrl", cover);
  entity.integer_or_null("verticalPosition", position);
  entity.string("font", font);
  entity.boolean("smallText", small);
  entity.boolean("fullWidth", full);
  entity.boolean("lock", lock);
  entity.integer("order", order);

  const std::string storage = text(row, {"storage_type"}).value_or(std::string(kDatabaseStorage));
  const std::optional<std::string> content = text(row, {"content_text"});
  // An empty content text still counts as content here, so the note is for rows whose content
  // column is absent or NULL.
  if (storage != kDatabaseStorage && !content) {
    snapshot.notes.push_back(
        fmt::format(fmt::runtime(kNotePageContent), id, storage, text(row, {"file_path"}).value_or("")));
  }
  std::optional<std::string> draft = text(row, {"draft_content"});
  // With an empty draft dropped here, hasDraft is false and draftContent null, and the two members
  // agree.
  if (draft && draft->empty()) draft.reset();

  ObjectText cover_picture;
  cover_picture.string_or_null("url", cover).integer_or_null("verticalPosition", position);
  ObjectText settings;
  settings.string("font", font).boolean("smallText", small).boolean("fullWidth", full).boolean("lock", lock);
  ObjectText public_access;
  // Unlike the page settings, these default to true: a missing column permits, while a stored 0
  // turns the permission off.
  public_access.boolean("canCopySelection", flag(row, {"can_copy_selection"}).value_or(true))
      .boolean("canDuplicate", flag(row, {"can_duplicate"}).value_or(true))
      .boolean("showHeader", flag(row, {"show_header"}).value_or(true))
      .boolean("showSidebar", flag(row, {"show_sidebar"}).value_or(true));

  ObjectText detail;
  detail.string("id", id);
  // Members taken from the entity are already serialized, so they go in raw; writing them as
  // strings would quote them twice.
  detail.raw("title", entity.get_or_null("name"));
  detail.raw("icon", entity.get_or_null("icon"));
  detail.string_or_null("content", content);
  put_text(detail, "plainText", row, {"plain_text"});
  detail.raw("coverPicture", cover_picture.text());
  detail.raw("pageSettings", settings.text());
  for (std::string_view name : {"parentId", "parentType", "workspaceId"}) detail.raw(name, entity.get_or_null(name));
  detail.integer("order", order);
  for (std::string_view name : {"createdAt", "updatedAt", "deletedAt"}) detail.raw(name, entity.get_or_null(name));
  detail.raw("isDeleted", entity.get_or_null("deleted"));
  detail.raw("isPublic", entity.get_or_null("public"));
  detail.boolean("hasDraft", draft.has_value());
  detail.string_or_null("draftContent", draft);
  put_text(detail, "draftPlain", row, {"draft_plain"});
  detail.boolean("hasUnoCollection", false);
  detail.raw("favorite", "[]");
  detail.raw("methodChain", "[\"NONE\"]");
  detail.boolean("shared", false);
  detail.raw("sharedWithUser", "[]");
  detail.raw("sharedWithGroup", "[]");
  detail.raw("version", entity.get_or_null("version"));
  detail.raw("publicAccess", public_access.text());
  snapshot.details.push_back(Record::text("PAGE", std::string(id), detail.text()));
}

std::optional<std::string> form_ui_config(const Row& row) {
  auto ui = text(row, {"ui_config"});
  if (has_steps(ui)) return ui;
  auto editor = text(row, {"editor_config"});
  if (has_steps(editor)) return editor;
  // Neither column holds steps: the stored text is returned even when it does not parse.
  return ui;
}

}  // namespace q7::migrate::local_db
