#include "sync/items/hierarchy.h"

#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/item_fields.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/constants.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace q7::sync::items {
using reply::member_or_null;
using kernel::HttpResponse;
using kernel::json::Json;

namespace {

using TypeFilter = std::vector<std::string>;

std::int64_t hierarchy_depth_of(const kernel::Target& target) {
  auto text = target.param("depth");
  // A "+" sent as it is reaches us decoded as a space.
  if (text && text->starts_with(' ')) text->front() = '+';
  auto depth = text ? decimal_i64(*text) : std::nullopt;
  if (!depth) return kHierarchyDepth;
  return std::clamp<std::int64_t>(*depth, 1, kHierarchyMaxDepth);
}

TypeFilter types_of(const kernel::Target& target) {
  TypeFilter out;
  auto text = target.param("entityTypes");
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    std::string piece(kernel::text::trim_white(rest.substr(0, comma)));
    for (char& c : piece) c = kernel::text::ascii_upper(c);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

// A present, non-null member.
const Json* present(const Json& data, std::string_view key) {
  const Json* v = kernel::json::find(data, key);
  return v && !v->is_null() ? v : nullptr;
}

// The items of one workspace, read once, with their children indexed by parent.
class Tree {
 public:
  Tree(const store::Reader& scope, store::Entity workspace, std::vector<store::Entity> items, std::int64_t depth,
       TypeFilter filter, std::optional<std::unordered_set<std::string>> scoped)
      : scope_(scope), workspace_(std::move(workspace)), items_(std::move(items)), depth_(depth),
        filter_(std::move(filter)), scoped_(std::move(scoped)), roles_(items_.size()) {
    position_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) position_.emplace(items_[i].id, i);
    std::vector<std::optional<std::string>> keys(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      Json created = reply::date_value(member_or_null(items_[i].data, "createdAt"));
      if (created.is_string()) keys[i] = created.get<std::string>();
      if (items_[i].parent_id) children_[*items_[i].parent_id].push_back(i);
    }
    // Newest first, then by id; items without a creation time last.
    for (auto& [parent, list] : children_) {
      std::ranges::sort(list, [&](std::size_t a, std::size_t b) {
        if (keys[a].has_value() != keys[b].has_value()) return keys[a].has_value();
        if (keys[a] && *keys[a] != *keys[b]) return *keys[a] > *keys[b];
        return items_[a].id < items_[b].id;
      });
    }
  }

  // The answer, or the first failed read of the store met while building it.
  store::Result<Json> answer() {
    Json out = filter_.empty() ? Json::array({node(workspace_, level(workspace_.id, 2), workspace_role())})
                               : level(workspace_.id, 1);
    if (failed_) return std::unexpected(std::move(*failed_));
    return out;
  }

 private:
  // The value read, or null with the failure kept for `answer` (the first one only).
  Json read_or_keep(store::Result<Json> value) {
    if (value) return std::move(*value);
    if (!failed_) failed_ = std::move(value.error());
    return nullptr;
  }

  // The depth is at most 64, so the recursion is bounded; each item hangs under one parent, so each is
  // visited at most once.
  Json level(const std::string& parent_id, std::int64_t at) {
    Json out = Json::array();
    if (at > depth_) return out;
    auto found = children_.find(parent_id);
    if (found == children_.end()) return out;
    for (std::size_t i : found->second) {
      Json below = level(items_[i].id, at + 1);
      if (filter_.empty() || std::ranges::find(filter_, items_[i].entity_type) != filter_.end()) {
        out.push_back(node(i, std::move(below)));
      } else {
        for (auto& child : below) out.push_back(std::move(child));
      }
    }
    return out;
  }

  // The account's role on an item: its own role row, else its parent's role, else the workspace's; the
  // same walk up the parents that `reply::role_value` makes, over the items already read, each item's
  // role found once. A parent outside the items read leaves the walk to the store.
  const Json& role(std::size_t i) {
    if (roles_[i]) return *roles_[i];
    const store::Entity& e = items_[i];
    Json value;
    if (!scoped_ || scoped_->contains(e.id) || !e.parent_id) {
      value = read_or_keep(reply::role_value(scope_, e));
    } else if (auto up = position_.find(*e.parent_id); up != position_.end() && up->second != i) {
      value = role(up->second);
    } else if (*e.parent_id == workspace_.id && e.workspace_id == workspace_.id) {
      value = workspace_role();
    } else {
      value = read_or_keep(reply::role_value(scope_, e));
    }
    roles_[i] = std::move(value);
    return *roles_[i];
  }

  const Json& workspace_role() {
    if (!workspace_role_) workspace_role_ = read_or_keep(reply::role_value(scope_, workspace_));
    return *workspace_role_;
  }

  Json order_text(const store::Entity& e) {
    const Json* own = present(e.data, "order");
    if (own && (own->is_number() || (own->is_string() && !own->get_ref<const std::string&>().empty()))) {
      return own->is_number() ? Json(kernel::json::dump(*own)) : *own;
    }
    Json order = read_or_keep(reply::item_order(scope_, e));
    return order.is_number() ? Json(kernel::json::dump(order)) : order;
  }

  Json parent_type(const store::Entity& e) {
    if (e.entity_type == "WORKSPACE") return "NONE";
    if (auto name = parent_type_from_value(present(e.data, "parentType"))) return *name;
    if (!e.parent_id) return nullptr;
    std::optional<std::string> type;
    // The parent is most often one of the items read or the workspace itself.
    if (auto at = position_.find(*e.parent_id); at != position_.end()) {
      type = items_[at->second].entity_type;
    } else if (*e.parent_id == workspace_.id && !workspace_.deleted) {
      type = workspace_.entity_type;
    } else if (auto parent = reply::find_any(scope_, *e.parent_id); !parent) {
      if (!failed_) failed_ = std::move(parent.error());
    } else if (*parent) {
      type = (*parent)->entity_type;
    }
    if (!type) return nullptr;
    auto number = parent_type_num(*type);
    auto name = number ? parent_type_name(*number) : std::nullopt;
    return name ? Json(std::string(*name)) : Json(nullptr);
  }

  Json node(std::size_t i, Json children) { return node(items_[i], std::move(children), role(i)); }

  Json node(const store::Entity& e, Json children, Json role) {
    const Json& d = e.data;
    const auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    const auto or_null = [&](std::string_view key) {
      const Json* v = present(d, key);
      return v ? *v : Json(nullptr);
    };
    Json title = reply::first_of(d, {"title", "name"});
    Json n = Json::object();
    n["id"] = e.id;
    n["type"] = e.entity_type;
    n["title"] = title;
    n["name"] = std::move(title);
    n["icon"] = or_null("icon");
    n["color"] = or_null("color");
    n["coverPicture"] = nullptr;
    n["order"] = order_text(e);
    n["parentId"] = e.entity_type == "WORKSPACE" ? Json(nullptr) : opt(e.parent_id);
    n["parentType"] = parent_type(e);
    n["rootId"] = opt(e.workspace_id);
    n["publicRootId"] = nullptr;
    n["publicFlag"] = false;
    n["createdAt"] = reply::date_value(or_null("createdAt"));
    n["updatedAt"] = reply::date_value(or_null("updatedAt"));
    n["deletedAt"] = std::string(kNeverDeleted);
    n["createdBy"] = read_or_keep(reply::created_by(scope_, e));
    n["updatedBy"] = or_null("updatedBy");
    n["roleType"] = std::move(role);
    n["systemType"] = or_null("systemType");
    n["accessMethods"] = nullptr;
    n["shared"] = false;
    n["sharedByMe"] = false;
    n["sharedWithMe"] = false;
    n["sharedWithUser"] = Json::array();
    n["sharedWithGroup"] = Json::array();
    n["userId"] = nullptr;
    n["children"] = std::move(children);
    n["offline"] = true;
    n["pendingSync"] = e.local_dirty;
    return n;
  }

  const store::Reader& scope_;
  store::Entity workspace_;
  std::vector<store::Entity> items_;
  std::int64_t depth_;
  TypeFilter filter_;
  std::optional<std::unordered_set<std::string>> scoped_;  // none: every role asked of the store
  std::vector<std::optional<Json>> roles_;
  std::optional<Json> workspace_role_;
  std::optional<Error> failed_;
  std::unordered_map<std::string_view, std::size_t> position_;
  std::unordered_map<std::string, std::vector<std::size_t>> children_;
};

}  // namespace

store::Result<HttpResponse> hierarchy(const store::Reader& scope, std::string_view workspace_id, const kernel::Target& target) {
  if (target.param("deletedFilter") == "onlyDeleted") {
    return std::unexpected(Error(error::NotFound{"корзина без сети не показывается"}));
  }
  auto workspace = scope.entities().entity("WORKSPACE", workspace_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (!*workspace) {
    return std::unexpected(Error(error::NotFound{fmt::format("пространство {} не найдено в копии", workspace_id)}));
  }
  auto items = scope.queries().hierarchy_items(workspace_id);
  if (!items) return std::unexpected(std::move(items.error()));
  // Items with a role row of their own; every other item takes its parent's role.
  std::optional<std::unordered_set<std::string>> own_roles;
  if (auto scoped = scope.entities().scoped_role_ids()) own_roles.emplace(scoped->begin(), scoped->end());
  Tree tree(scope, std::move(**workspace), std::move(*items), hierarchy_depth_of(target), types_of(target), std::move(own_roles));
  auto answer = tree.answer();
  if (!answer) return std::unexpected(std::move(answer.error()));
  return reply::local_json(*answer);
}

}  // namespace q7::sync::items
