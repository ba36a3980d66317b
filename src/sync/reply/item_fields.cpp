/*
 * Works out the fields of a workspace tree item from an entity's JSON data, and goes to the store
 * for the creator and the order when the data does not settle them. The tree item builder makes
 * those two reads first and returns their errors before it builds any JSON. The children, the
 * has-children flag and the role are handed in by the caller, so building one item does not walk
 * the tree. Sorting and dates are kept in helpers here so that lists and single items agree.
 */
#include "sync/reply/item_fields.h"

#include "sync/reply/dates.h"
#include "sync/store/store.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace q7::sync::reply {
using kernel::json::Json;

namespace {

// An order value the interface can sort by: a number or a text that is not empty.
bool usable_order(const Json& v) {
  // The type test has to come before get_ref, which throws when the value is not a string. The
  // number 0 counts as usable.
  return v.is_number() || (v.is_string() && !v.get_ref<const std::string&>().empty());
}

}  // namespace

Json first_of(const Json& data, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = kernel::json::find(data, key);
    // An explicit null is passed over like a missing member, so {"title": null, "name": "A"} gives
    // "A" for title then name. An empty string is not null and does end the search.
    if (v && !v->is_null()) return *v;
  }
  return nullptr;
}

Json member_or_null(const Json& data, std::string_view key) {
  const Json* v = kernel::json::find(data, key);
  return v ? *v : Json(nullptr);
}

store::Result<Json> created_by(const store::Reader& store, const store::Entity& entity) {
  if (Json v = first_of(entity.data, {"createdBy", "ownerId"}); !v.is_null()) return v;
  auto owner = store.queries().owner_user_id(entity.id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // The outer layer says whether the read worked and the inner one whether an owner was found,
  // hence the double dereference.
  if (*owner) return Json(std::move(**owner));
  // Made here and never seen by the node: the account's own user made it.
  if (!entity.version && entity.local_dirty) {
    auto user = store.meta("user_id");
    if (!user) return std::unexpected(std::move(user.error()));
    if (*user) return Json(std::move(**user));
  }
  return Json(nullptr);
}

store::Result<Json> item_order(const store::Reader& store, const store::Entity& entity) {
  if (Json v = first_of(entity.data, {"order", "sortOrder"}); usable_order(v)) return v;
  // Only the two members are built: the detail may be a long document.
  static constexpr std::array<std::string_view, 2> kOrderKeys = {"order", "sortOrder"};
  auto detail = store.caches().detail_members(entity.entity_type, entity.id, kOrderKeys);
  if (!detail) return std::unexpected(std::move(detail.error()));
  // No cached detail, or one that is not an object, means no order; it is not an error.
  if (!*detail || !(*detail)->is_object()) return Json(nullptr);
  // Each member is tested on its own, so an empty "order" in the detail still lets "sortOrder"
  // answer.
  for (auto key : {"order", "sortOrder"}) {
    const Json* v = kernel::json::find(**detail, key);
    if (v && usable_order(*v)) return *v;
  }
  return Json(nullptr);
}

void sort_by_display_name(std::vector<store::Entity>& entities) {
  // Sorts pairs of name and original index instead of the entities, so the sort never moves whole
  // entities. Names "b", none, "a" at 0, 1, 2 end up as the indexes 1, 2, 0.
  std::vector<std::pair<std::optional<std::string>, std::size_t>> keys;
  keys.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i) keys.emplace_back(store::entity_name(entities[i].data), i);
  // No name sorts first: an empty optional is less than any name.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<store::Entity> sorted;
  sorted.reserve(entities.size());
  // Each index occurs once, so no entity is moved from twice. The old vector holds only moved-from
  // entities until it is replaced below.
  for (auto& [name, index] : keys) sorted.push_back(std::move(entities[index]));
  entities = std::move(sorted);
}

store::Result<std::vector<store::Entity>> children_of(const store::Reader& store, std::string_view id,
                                                      bool include_attachments) {
  auto resolved = store.entities().resolve_id(id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto children = store.entities().children_any(*resolved, include_attachments);
  if (!children) return children;
  sort_by_display_name(*children);
  return children;
}

store::Result<bool> has_children(const store::Reader& store, std::string_view id,
                                 const std::vector<std::string>& type_filter) {
  auto types = store.queries().child_types(id);
  if (!types) return std::unexpected(std::move(types.error()));
  return std::ranges::any_of(*types, [&](const std::string& type) {
    // A parent whose only children are folders gives false without a filter, but true when the
    // filter names "FOLDER".
    if (type_filter.empty()) return type != "FOLDER";
    return std::ranges::find(type_filter, type) != type_filter.end();
  });
}

Json deleted_at(const store::Entity& entity) {
  // Numbers become text first, so one prefix test covers both forms: 0 turns into
  // "1970-01-01T00:00:00.000Z" and is refused just like that text. Any other time in 1970 is
  // refused too.
  Json when = date_value(member_or_null(entity.data, "deletedAt"));
  if (when.is_string()) {
    const auto& text = when.get_ref<const std::string&>();
    // The node writes the epoch for "never deleted"; that is no deletion time.
    if (text.size() < 5 || !text.starts_with("1970-")) return when;
  }
  // A fractional updatedAt becomes null in date_value and so leads on to the current time. The
  // result is therefore never null.
  if (Json updated = date_value(member_or_null(entity.data, "updatedAt")); !updated.is_null()) return updated;
  return iso_ms(store::now_ms());
}

store::Result<Json> tree_item(const store::Reader& store, const store::Entity& entity, std::optional<Json> children,
                              bool has_children, Json role) {
  auto order = item_order(store, entity);
  if (!order) return std::unexpected(std::move(order.error()));
  auto author = created_by(store, entity);
  if (!author) return std::unexpected(std::move(author.error()));
  const Json& d = entity.data;
  const auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json item = Json::object();
  item["id"] = entity.id;
  item["type"] = entity.entity_type;
  // Title and name look through the same members with the first two swapped, so an item that has
  // only one of them shows it in both fields.
  item["title"] = first_of(d, {"title", "name", "originalFileName", "fileName"});
  item["name"] = first_of(d, {"name", "title", "originalFileName", "fileName"});
  item["icon"] = member_or_null(d, "icon");
  item["color"] = member_or_null(d, "color");
  item["order"] = std::move(*order);
  item["rootId"] = opt(entity.workspace_id);
  item["publicRootId"] = nullptr;
  item["parentId"] = opt(entity.parent_id);
  item["parentType"] = member_or_null(d, "parentType");
  item["createdBy"] = std::move(*author);
  item["updatedBy"] = member_or_null(d, "updatedBy");
  item["createdAt"] = date_value(member_or_null(d, "createdAt"));
  if (entity.deleted) {
    Json when = deleted_at(entity);
    // The copy must come before the move on the next line. A deleted item reports its deletion
    // time as its update time as well.
    item["updatedAt"] = when;
    item["deletedAt"] = std::move(when);
  } else {
    item["updatedAt"] = date_value(member_or_null(d, "updatedAt"));
    item["deletedAt"] = nullptr;
  }
  item["publicFlag"] = false;
  item["roleType"] = std::move(role);
  item["hasChildren"] = has_children;
  item["shared"] = false;
  item["sharedByMe"] = false;
  item["sharedWithMe"] = false;
  item["sharedWithUsers"] = Json::array();
  item["sharedWithGroups"] = Json::array();
  // Null means that no children were handed in, while an empty array means they were and there are
  // none; hasChildren may be true beside a null.
  item["children"] = children ? std::move(*children) : Json(nullptr);
  item["offline"] = true;
  item["pendingSync"] = entity.local_dirty;
  return item;
}

}  // namespace q7::sync::reply
