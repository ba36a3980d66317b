// A page made while the node is away: its entity data and the node's page answer.
#include "sync/reply/lookups.h"
#include "sync/items/constants.h"
#include "sync/items/create_kinds.h"
#include "sync/items/creation.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

constexpr std::string_view kDefaultFont = "default";

// The member when it is true or false; false for anything else.
bool flag_of(const Json& settings, std::string_view key) {
  return settings.is_object() && json::get_bool(settings, key).value_or(false);
}

// A copy of the member of an object; null when the value is no object or lacks it.
Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const Json* member = json::find(value, key);
  return member ? *member : Json(nullptr);
}

bool is_true(const Json& body, std::string_view key) {
  const Json* value = json::find(body, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

std::expected<BuiltItem, Error> build_page(disk::Disk& disk, const Json& body, const NewItem& item) {
  const std::optional<std::string> given_parent = text_field(body, "parentId");
  const std::optional<std::string> parent = given_parent ? given_parent : item.workspace;
  if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId и workspaceId"}));
  auto store = disk.store();
  // A page placed by its workspace alone sits at the workspace's top, whatever the body says.
  const std::string parent_type = given_parent ? resolve_parent_type(*store, *parent, json::find(body, "parentType"))
                                               : std::string(kDefaultParentType);
  auto workspace_read = reply::workspace_of(disk, *parent);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  std::optional<std::string> workspace = std::move(*workspace_read);
  if (!workspace) workspace = item.workspace;

  const std::string title = text_field(body, "title").value_or(std::string());
  const Json* cover_given = json::find(body, "coverPicture");
  const Json cover = cover_given ? *cover_given : Json::object();
  const Json* settings_given = json::find(body, "pageSettings");
  const Json settings = settings_given ? *settings_given : Json::object();
  const auto given_order = int_value(json::find(body, "order"));
  const auto order_read =
      given_order ? store::Result<std::int64_t>(*given_order) : next_order(*store, "PAGE", *parent, store::OrderField::Order);
  if (!order_read) return std::unexpected(order_read.error());
  const std::int64_t order = *order_read;
  const bool inherit = is_true(body, "inherit") || is_true(body, "isInherit");
  const auto font_given = settings.is_object() ? json::get_str(settings, "font") : std::nullopt;
  const std::string font(font_given ? *font_given : kDefaultFont);
  const bool small_text = flag_of(settings, "smallText");
  const bool full_width = flag_of(settings, "fullWidth");
  const bool lock = flag_of(settings, "lock");
  const Json cover_url = member_or_null(cover, "url");
  const Json cover_position = member_or_null(cover, "verticalPosition");
  const auto type_number = parent_type_num(parent_type);
  const Json parent_type_value = type_number ? Json(*type_number) : Json(nullptr);
  const Json workspace_value = workspace ? Json(*workspace) : Json(nullptr);

  BuiltItem out;
  out.data = Json{{"contentText", value_or_null(body, "content")},
                  {"coverPictureUrl", cover_url},
                  {"createdAt", item.time},
                  {"createdBy", item.user},
                  {"deleted", false},
                  {"font", font},
                  {"fullWidth", full_width},
                  {"icon", value_or_null(body, "icon")},
                  {"id", item.id},
                  {"inheritAccess", inherit},
                  {"inheritRoles", inherit},
                  {"lock", lock},
                  {"name", title},
                  {"order", order},
                  {"parentId", *parent},
                  {"parentType", parent_type_value},
                  {"plainText", value_or_null(body, "plainText")},
                  {"rootId", workspace_value},
                  {"smallText", small_text},
                  {"title", title},
                  {"type", "PAGE"},
                  {"updatedAt", item.time},
                  {"updatedBy", item.user},
                  {"verticalPosition", cover_position},
                  {"workspaceId", workspace_value}};
  out.detail = Json{{"content", value_or_null(body, "content")},
                    {"coverPicture", Json{{"url", cover_url}, {"verticalPosition", cover_position}}},
                    {"createdAt", item.time},
                    {"deletedAt", std::string(kNeverDeleted)},
                    {"favorite", Json::array()},
                    {"hasDraft", false},
                    {"hasUnoCollection", false},
                    {"icon", out.data["icon"]},
                    {"id", item.id},
                    {"isDeleted", false},
                    {"isPublic", false},
                    {"methodChain", Json::array({"NONE"})},
                    {"order", order},
                    {"pageSettings",
                     Json{{"font", font}, {"fullWidth", full_width}, {"lock", lock}, {"smallText", small_text}}},
                    {"parentId", *parent},
                    {"parentType", parent_type_value},
                    {"plainText", out.data["plainText"]},
                    {"publicAccess",
                     Json{{"canCopySelection", true}, {"canDuplicate", true}, {"showHeader", true}, {"showSidebar", true}}},
                    {"shared", false},
                    {"sharedWithGroup", Json::array()},
                    {"sharedWithUser", Json::array()},
                    {"title", title},
                    {"updatedAt", item.time},
                    {"version", 0},
                    {"workspaceId", workspace_value}};
  out.reply = Json{{"id", item.id}};
  return out;
}

}  // namespace q7::sync::items
