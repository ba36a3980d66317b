/*
 * Turns a creation request into a stored entity and a local answer. The clock, user and new id are
 * taken once, then a builder picked by entity type shapes three JSON objects from them and the
 * body: the entity data, the detail to keep and the reply. Recording comes after a successful
 * build, so a request refused while building leaves no entity and no operation. The recording step
 * also tells a first request from a repeated one, and that decides whether the fresh reply or the
 * earlier answer goes out.
 */
#include "sync/items/create.h"

#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/constants.h"
#include "sync/items/create_kinds.h"
#include "sync/items/creation.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"

#include <fmt/format.h>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// Replaces the status that local_json gave, for pages alone; tasks and forms keep that one.
constexpr std::uint16_t kPageStatus = 201;

Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// A parent type without a number becomes null in the data, while the detail built beside it still
// carries the type as text.
Json number_or_null(std::string_view parent_type) {
  const auto n = parent_type_num(parent_type);
  return n ? Json(*n) : Json(nullptr);
}

// Reads the store only to resolve the parent's type and workspace, and writes nothing. The data
// and the detail differ on purpose: the data has the parent type as a number, the detail has it as
// text along with the sharing fields.
std::expected<BuiltItem, Error> build_form(disk::Disk& disk, const Json& body, const NewItem& item) {
  auto parent = text_field(body, "parentId");
  // A body with only "workspaceId" w1 makes a form whose "parentId" is w1; with neither id there
  // is nothing to attach the form to, so the request is refused.
  if (!parent) parent = item.workspace;
  if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  auto store = disk.store();
  const std::string parent_type = resolve_parent_type(*store, *parent, json::find(body, "parentType"));
  auto workspace_read = reply::workspace_of(disk, *parent);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  std::optional<std::string> workspace = std::move(*workspace_read);
  // The workspace found from the parent wins over the one the body names. A failed lookup has
  // already returned above, so this fallback covers only a parent for which none was found; if the
  // body names none either, "rootId" and "workspaceId" are both null.
  if (!workspace) workspace = item.workspace;
  // A missing name is stored as empty text, not as null like the icon and the configs.
  const Json name = text_field(body, "name").value_or(std::string());
  const Json order = int_value(json::find(body, "order")).value_or(0);

  BuiltItem out;
  out.data = Json{{"createdAt", item.time},
                  {"createdBy", item.user},
                  {"deleted", false},
                  {"editorConfig", value_or_null(body, "editorConfig")},
                  {"formData", value_or_null(body, "formData")},
                  {"icon", value_or_null(body, "icon")},
                  {"id", item.id},
                  {"inheritAccess", false},
                  {"inheritRoles", false},
                  {"name", name},
                  {"order", order},
                  {"parentId", *parent},
                  {"parentType", number_or_null(parent_type)},
                  {"rootId", text_or_null(workspace)},
                  {"type", "FORM"},
                  {"uiConfig", value_or_null(body, "uiConfig")},
                  {"updatedAt", item.time},
                  {"updatedBy", item.user},
                  {"workspaceId", text_or_null(workspace)}};
  // The configs, form data and icon are taken from the finished data, so the two objects cannot
  // disagree on them; "publicConfig" goes into the detail alone.
  out.detail = Json{{"archived", false},
                    {"createdAt", item.time},
                    {"deleted", false},
                    {"description", nullptr},
                    {"editorConfig", out.data["editorConfig"]},
                    {"formData", out.data["formData"]},
                    {"icon", out.data["icon"]},
                    {"id", item.id},
                    {"isPublic", false},
                    {"lastOpened", nullptr},
                    {"methodChain", Json::array({"NONE"})},
                    {"name", name},
                    {"order", order},
                    {"parentId", *parent},
                    {"parentType", parent_type},
                    {"pinned", false},
                    {"public", false},
                    {"publicAccess", nullptr},
                    {"publicConfig", value_or_null(body, "publicConfig")},
                    {"publicRootId", nullptr},
                    {"shared", false},
                    {"sharedWithGroup", Json::array()},
                    {"sharedWithUser", Json::array()},
                    {"size", 0},
                    {"sortOrder", 0},
                    {"statusChain", nullptr},
                    {"uiConfig", out.data["uiConfig"]},
                    {"updatedAt", item.time},
                    {"workspaceId", text_or_null(workspace)}};
  // The mark is set on a copy, so the detail that gets stored does not carry it.
  out.reply = out.detail;
  out.reply["offline"] = true;
  return out;
}

}  // namespace

// The clock is read once here, which is why a new form's "createdAt" and "updatedAt" are equal.
// The id is new on each call, even for a repeated request, where it goes unused.
store::Result<NewItem> new_item(store::Store& store, const kernel::Headers& headers, const Json& body) {
  auto user = current_user_id(store);
  if (!user) return std::unexpected(std::move(user.error()));
  return NewItem{client_op_id(headers), reply::iso_ms(store::now_ms()), std::move(*user), store::new_local_id(),
                 text_field(body, "workspaceId")};
}

// An empty optional means this call recorded the item; a filled one means item.id was not stored,
// so the caller must answer from the earlier creation instead.
store::Result<std::optional<Earlier>> record_new(disk::Disk& disk, std::string_view entity_type,
                                                 const NewItem& item, const Json& data, const Json& detail,
                                                 std::optional<std::string> workspace, bool meeting_row) {
  auto store = disk.store();
  // Captures by reference, so it must run before this function returns.
  const CreateWrites writes = [&](store::Tx& tx) -> store::Result<void> {
    if (auto ok = store->caches().put_detail_tx(tx, entity_type, item.id, std::nullopt, detail); !ok) return ok;
    // The meeting-model read then answers that the new page is no meeting page, instead of "not in
    // the copy".
    if (meeting_row) return store->caches().put_detail_tx(tx, "PAGE_MEETING", item.id, std::nullopt, Json(nullptr));
    return {};
  };
  auto earlier = enqueue_create_op(disk, entity_type, item.id, item.op_id, data, std::move(workspace), writes);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (!*earlier) return std::optional<Earlier>{};
  // A repeated request: what was stored for the first one, else its id alone.
  auto stored = store->caches().detail(entity_type, **earlier);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Example: an earlier id e1 whose stored detail is absent or null is answered as {"id": "e1"}.
  Earlier out{**earlier, Json{{"id", **earlier}}};
  if (*stored && !(*stored)->is_null()) out.answer = std::move(**stored);
  return std::optional<Earlier>(std::move(out));
}

store::Result<HttpResponse> create(disk::Disk& disk, std::string_view entity_type, const kernel::Headers& headers,
                                   std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto item_read = new_item(*disk.store(), headers, *object);
  if (!item_read) return std::unexpected(std::move(item_read.error()));
  const NewItem& item = *item_read;

  const bool page = entity_type == "PAGE";
  // Starts out as an empty success, so a branch added below must assign it or return; otherwise
  // empty JSON would pass the check and be recorded.
  std::expected<BuiltItem, Error> built;
  if (entity_type == "PROJECTTASK") {
    built = build_task(disk, *object, item);
  } else if (page) {
    built = build_page(disk, *object, item);
  } else if (entity_type == "FORM") {
    built = build_form(disk, *object, item);
  } else {
    return std::unexpected(
        Error(error::BadRequest{fmt::format("создание {} без сети не поддерживается", entity_type)}));
  }
  if (!built) return std::unexpected(std::move(built.error()));

  std::optional<std::string> workspace;
  // Read from the built data rather than the request, so the operation is queued under the same
  // workspace the entity names.
  if (auto ws = json::get_str(built->data, "workspaceId")) workspace = std::string(*ws);
  auto earlier = record_new(disk, entity_type, item, built->data, built->detail, std::move(workspace), page);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // A page is answered with its id alone, the first time and when repeated.
  Json reply = page ? Json{{"id", *earlier ? (*earlier)->id : item.id}}
                    : (*earlier ? std::move((*earlier)->answer) : std::move(built->reply));
  HttpResponse answer = reply::local_json(reply);
  if (page) answer.status = kPageStatus;
  return answer;
}

}  // namespace q7::sync::items
