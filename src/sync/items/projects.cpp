#include "sync/items/projects.h"

#include "kernel/optional_view.h"
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/constants.h"
#include "sync/items/creation.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

namespace q7::sync::items {
namespace json = kernel::json;
namespace text = kernel::text;
using json::Json;

namespace {

constexpr std::string_view kProjectType = "PROJECT";
constexpr std::string_view kWorkspaceType = "WORKSPACE";
constexpr std::size_t kKeyLength = 4;
constexpr char kKeyPad = 'X';
constexpr int kFirstKeySuffix = 2;
constexpr int kLastKeySuffix = 999;

// The dictionaries a new project starts with, empty, in the order they are written.
constexpr std::array<std::string_view, 4> kProjectDictionaries = {"item-statuses", "task-types", "task-tags",
                                                                  "sprint-priorities"};
constexpr std::string_view kDictionaryPrefix = "BYPARENT:";

// The Latin letter of a lower-case Cyrillic one; 0 for a letter the key leaves out (ъ, ь and every
// other character).
char latin_of(char32_t c) {
  switch (c) {
    case U'а': case U'я': return 'a';
    case U'б': return 'b';
    case U'в': return 'v';
    case U'г': case U'ґ': return 'g';
    case U'д': return 'd';
    case U'е': case U'э': case U'ё': case U'є': return 'e';
    case U'ж': case U'з': return 'z';
    case U'и': case U'і': case U'ї': return 'i';
    case U'й': return 'j';
    case U'к': return 'k';
    case U'л': return 'l';
    case U'м': return 'm';
    case U'н': return 'n';
    case U'о': return 'o';
    case U'п': return 'p';
    case U'р': return 'r';
    case U'с': case U'ш': case U'щ': return 's';
    case U'т': return 't';
    case U'у': case U'ю': return 'u';
    case U'ф': return 'f';
    case U'х': return 'h';
    case U'ц': case U'ч': return 'c';
    case U'ы': return 'y';
    default: return 0;
  }
}

char32_t lower_of(char32_t c) {
  std::string one;
  text::append_utf8(one, c);
  const std::string lower = text::to_lower(one);
  std::size_t pos = 0;
  return lower.empty() ? c : text::next_code_point(lower, pos);
}

// The short record a creation answers: seven members of the detail (null when missing) and "offline".
Json reply_record(const Json& detail) {
  Json reply = Json::object();
  for (auto key : {"color", "icon", "id", "key", "name", "order", "parentId"}) {
    const Json* value = detail.is_object() ? json::find(detail, key) : nullptr;
    reply[key] = value ? *value : Json(nullptr);
  }
  reply["offline"] = true;
  return reply;
}

}  // namespace

std::string project_key_base(std::string_view name) {
  std::string letters;
  for (std::size_t pos = 0; pos < name.size() && letters.size() < kKeyLength;) {
    const char32_t c = text::next_code_point(name, pos);
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
      letters.push_back(kernel::text::ascii_upper(static_cast<char>(c)));
    } else if (const char latin = latin_of(lower_of(c))) {
      letters.push_back(kernel::text::ascii_upper(latin));
    }
  }
  letters.resize(kKeyLength, kKeyPad);
  return letters;
}

store::Result<std::string> unique_project_key(const store::Reader& store, std::string_view stem,
                                              std::optional<std::string_view> workspace_id) {
  std::unordered_set<std::string> used;
  // A key taken by a project that cannot be read would be handed out twice: a failed read is the error.
  auto projects = store.entities().list(kProjectType, workspace_id);
  if (!projects) return std::unexpected(std::move(projects.error()));
  for (const auto& project : *projects) {
    if (auto key = json::get_str(project.data, "key")) {
      used.insert(text::to_upper(*key));
      continue;
    }
    auto detail = store.caches().detail(kProjectType, project.id);
    if (!detail) return std::unexpected(std::move(detail.error()));
    if (!*detail) continue;
    if (auto key = json::get_str(**detail, "key")) used.insert(text::to_upper(*key));
  }
  if (!used.contains(text::to_upper(stem))) return std::string(stem);
  for (int n = kFirstKeySuffix; n <= kLastKeySuffix; ++n) {
    std::string candidate = fmt::format("{}{}", stem, n);
    if (!used.contains(text::to_upper(candidate))) return candidate;
  }
  return std::string(stem);
}

store::Result<kernel::HttpResponse> create_project(disk::Disk& disk, const kernel::Headers& headers,
                                                   std::string_view body, std::int64_t now_ms) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  const std::optional<std::string> op_id = client_op_id(headers);
  const std::string time = reply::iso_ms(now_ms);
  const std::string name = text_field(*object, "name").value_or("");
  const std::optional<std::string> body_workspace = text_field(*object, "workspaceId");
  std::optional<std::string> parent_id = text_field(*object, "parentId");

  auto store = disk.store();
  std::string parent_type;
  std::optional<std::string> workspace;
  std::string key;
  if (parent_id) {
    auto parent = reply::find_any(*store, *parent_id);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::unexpected(Error(error::BadRequest{"Parent not found"}));
    parent_type = resolve_parent_type(*store, *parent_id, json::find(*object, "parentType"));
    auto workspace_read = reply::workspace_of(disk, *parent_id);
    if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
    workspace = std::move(*workspace_read);
    if (!workspace) workspace = body_workspace;
    auto unique = unique_project_key(*store, project_key_base(name), kernel::optional_view(workspace));
    if (!unique) return std::unexpected(std::move(unique.error()));
    key = std::move(*unique);
  } else {
    if (!body_workspace) return std::unexpected(Error(error::BadRequest{"нет parentId и workspaceId"}));
    auto stored = store->entities().entity(kWorkspaceType, *body_workspace);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(Error(error::BadRequest{"Parent not found"}));
    parent_id = body_workspace;
    parent_type = kWorkspaceType;
    workspace = body_workspace;
    // A key the user typed is kept as typed.
    if (auto typed = text_field(*object, "key")) {
      key = std::move(*typed);
    } else {
      auto unique = unique_project_key(*store, project_key_base(name), kernel::optional_view(workspace));
      if (!unique) return std::unexpected(std::move(unique.error()));
      key = std::move(*unique);
    }
  }

  const Json* inherit_value = json::find(*object, "inherit");
  const bool inherit = inherit_value && inherit_value->is_boolean() ? inherit_value->get<bool>() : true;
  const std::int64_t order = int_value(json::find(*object, "order")).value_or(0);
  const std::string id = store::new_local_id();

  auto entity_made = new_entity_object(*store, kProjectType, id, *parent_id, parent_type, kernel::optional_view(workspace), inherit, time);

  if (!entity_made) return std::unexpected(std::move(entity_made.error()));

  Json entity = std::move(*entity_made);
  entity["name"] = name;
  entity["key"] = key;
  entity["order"] = order;
  for (auto extra : {"icon", "color", "description", "flags"}) entity[extra] = value_or_null(*object, extra);
  const Json* customer = json::find(*object, "customerId");
  entity["customerId"] = customer ? *customer : Json(0);

  const Json* icon = json::find(*object, "icon");
  const auto type_number = parent_type_num(parent_type);
  const Json detail{{"color", value_or_null(*object, "color")},
                    {"customerId", entity["customerId"]},
                    {"description", value_or_null(*object, "description")},
                    {"icon", icon && icon->is_string() ? *icon : Json("")},
                    {"id", id},
                    {"key", key},
                    {"name", name},
                    {"order", order},
                    {"parentId", *parent_id},
                    {"parentType", type_number ? Json(*type_number) : Json(nullptr)},
                    {"shared", false},
                    {"sharedWithGroup", Json::array()},
                    {"sharedWithUser", Json::array()},
                    {"updated", time}};

  // The detail and the empty dictionaries go in the transaction that records the project: a request
  // that fails leaves nothing behind, so sending it again cannot make a second project.
  const CreateWrites writes = [&](store::Tx& tx) -> store::Result<void> {
    if (auto ok = store->caches().put_detail_tx(tx, kProjectType, id, std::nullopt, detail); !ok) return ok;
    for (auto word : kProjectDictionaries) {
      const std::string type = fmt::format("{}{}", kDictionaryPrefix, word);
      if (auto ok = store->caches().put_detail_tx(tx, type, id, std::nullopt, Json::array()); !ok) return ok;
    }
    return {};
  };
  auto earlier = enqueue_create_op(disk, kProjectType, id, op_id, std::move(entity), workspace, writes);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (!*earlier) return reply::local_json(reply_record(detail));

  // The same request came before: answer what was recorded then.
  auto stored = store->caches().detail(kProjectType, **earlier);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return reply::local_json(reply_record(*stored ? **stored : Json{{"id", **earlier}}));
}

}  // namespace q7::sync::items
