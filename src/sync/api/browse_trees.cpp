// Item trees, the trash tree and item paths.
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/item_fields.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/api/browse.h"
#include "sync/api/browse_constants.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace q7::sync::api {
using kernel::HttpResponse;
using kernel::json::Json;

namespace {

using TypeFilter = std::vector<std::string>;

// What one level of the tree passes to the next. The role and the depth change on the way down,
// while the two pointers stay the same and lead to locals of items_tree, which outlive the whole
// recursion.
struct LevelContext {
  // The role of the parent whose children are listed, taken over by children that have none of
  // their own.
  Json role;
  const std::unordered_set<std::string>* scoped;
  std::uint32_t depth;  // levels left, this one included
  // Never null; an empty filter means that the client named no types.
  const TypeFilter* filter;
};

Error not_found_item(std::string_view id) {
  return Error(error::NotFound{fmt::format("элемент {} не найден в копии", id)});
}

// "depth" as an unsigned 32-bit decimal (a leading "+" allowed); anything else, and 0, is one level.
std::uint32_t tree_depth(const kernel::Target& target) {
  auto text = target.param("depth");
  if (!text) return 1;
  std::string_view digits = *text;
  // A "+" sent as it is reaches us decoded as a space.
  if (digits.starts_with('+') || digits.starts_with(' ')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Partly numeric text is refused as a whole: "3x" gives 1, not 3. A number too large for 32 bits
  // also gives 1, while "20" can be read and is cut to 8 below.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0) return 1;
  return std::min(value, kTreeMaxDepth);
}

// Every "entityTypes=" or "entityTypes%5B%5D=" part of the query, in order, split at ",", trimmed.
TypeFilter type_filter(const kernel::Target& target) {
  TypeFilter out;
  for (const kernel::Target::Param& p : target.params()) {
    if (!p.value || (p.name != "entityTypes" && p.name != "entityTypes%5B%5D")) continue;
    const std::string value = kernel::decode_query_value(*p.value);
    std::string_view pieces = value;
    // For "PAGE, FOLDER,," this adds PAGE and FOLDER and drops the two empty pieces. When no comma
    // is left, substr takes the rest and the loop ends. A value of commas alone adds nothing,
    // which counts as no filter at all.
    for (;;) {
      const auto comma = pieces.find(',');
      const auto piece = kernel::text::trim_white(pieces.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      pieces.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool in_filter(const TypeFilter& filter, std::string_view type) {
  return std::ranges::find(filter, type) != filter.end();
}

// Wraps the root for both the live tree and the trash tree. Total is the number of the root's
// direct children; deeper levels are not counted.
HttpResponse tree_answer(Json root, std::size_t total) {
  Json pagination = {{"total", total},
                     {"limit", std::max<std::size_t>(total, 1)},
                     {"offset", 0},
                     {"hasMore", false}};
  return reply::local_json(Json{{"root", std::move(root)}, {"pagination", std::move(pagination)}});
}

// The children of one level; the depth is at most eight, so the recursion is bounded.
store::Result<Json> level(const store::Reader& scope, std::string_view parent_id,
                          const std::optional<std::string>& parent_ws, const LevelContext& ctx) {
  auto children = reply::children_of(scope, parent_id, false);
  if (!children) return std::unexpected(std::move(children.error()));
  Json out = Json::array();
  for (const auto& child : *children) {
    // Without a filter everything but folders is listed; with one, just the named types, so
    // folders appear when FOLDER is named. A child left out takes its whole subtree with it: with
    // only PAGE named, pages inside a skipped folder do not show.
    if (ctx.filter->empty() ? child.entity_type == "FOLDER" : !in_filter(*ctx.filter, child.entity_type)) continue;
    // A child with its own role row, or in another workspace, has a role of its own.
    store::Result<Json> role = ctx.scoped->contains(child.id) || child.workspace_id != parent_ws
                                   ? reply::role_value(scope, child)
                                   : store::Result<Json>(ctx.role);
    if (!role) return role;
    store::Result<Json> item;
    // On the last level the children are not loaded. The item gets no child list, only a flag from
    // has_children, asked with the same filter, that tells the window whether there is more to
    // open.
    if (ctx.depth < 2) {
      const auto more = reply::has_children(scope, child.id, *ctx.filter);
      if (!more) return std::unexpected(std::move(more.error()));
      item = reply::tree_item(scope, child, std::nullopt, *more, std::move(*role));
    } else {
      // The role is copied for the level below, because the child's own item still needs it
      // afterwards. A depth of 3 runs level with 3, 2 and 1, and the call with 1 ends the
      // recursion.
      LevelContext below{*role, ctx.scoped, ctx.depth - 1, ctx.filter};
      auto grand = level(scope, child.id, child.workspace_id, below);
      if (!grand) return grand;
      // Here the flag comes from the list just built, so it already takes the filter into account.
      const bool more = !grand->empty();
      item = reply::tree_item(scope, child, std::move(*grand), more, std::move(*role));
    }
    if (!item) return item;
    out.push_back(std::move(*item));
  }
  return out;
}

// Builds a tree of one level: the trashed tops below the root, without their own children and with
// no sign that there are more. The requested depth plays no part.
store::Result<HttpResponse> trash_tree(const store::Reader& scope, const store::Entity& root,
                                       const TypeFilter& filter) {
  auto tops = scope.entities().trash_tops(root.id, root.entity_type);
  if (!tops) return std::unexpected(std::move(tops.error()));
  // Unlike the live tree, an empty filter hides nothing here, so trashed folders are listed by
  // default.
  if (!filter.empty()) std::erase_if(*tops, [&](const store::Entity& e) { return !in_filter(filter, e.entity_type); });
  reply::sort_by_display_name(*tops);
  Json children = Json::array();
  const std::string* previous = nullptr;
  for (const auto& e : *tops) {
    // A row with the same id as the one before it is skipped. The pointer stays valid because the
    // list is not changed during the loop.
    if (previous && *previous == e.id) continue;
    previous = &e.id;
    auto role = reply::role_value(scope, e);
    if (!role) return std::unexpected(std::move(role.error()));
    auto item = reply::tree_item(scope, e, std::nullopt, false, std::move(*role));
    if (!item) return std::unexpected(std::move(item.error()));
    children.push_back(std::move(*item));
  }
  // Counted after repeated rows are skipped, and before the children are moved into the root.
  const std::size_t total = children.size();
  auto role = reply::role_value(scope, root);
  if (!role) return std::unexpected(std::move(role.error()));
  auto top = reply::tree_item(scope, root, std::move(children), total > 0, std::move(*role));
  if (!top) return std::unexpected(std::move(top.error()));
  return tree_answer(std::move(*top), total);
}

}  // namespace

// Resolves the root, then goes to the trash tree or to the recursion in level. The root must be
// found in both cases, so the trash below an item that find_any misses is a NotFound.
store::Result<HttpResponse> items_tree(const store::Reader& scope, std::string_view id, const kernel::Target& target) {
  auto root = reply::find_any(scope, id);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!*root) return std::unexpected(not_found_item(id));
  const TypeFilter filter = type_filter(target);
  // The value must match exactly. Any other deletedFilter, or none, gives the live tree.
  if (target.param("deletedFilter") == kOnlyDeleted) return trash_tree(scope, **root, filter);

  auto scoped_ids = scope.entities().scoped_role_ids();
  if (!scoped_ids) return std::unexpected(std::move(scoped_ids.error()));
  // Gathered once for the whole tree, so that level needs a role lookup only for children in this
  // set or in another workspace.
  const std::unordered_set<std::string> scoped(scoped_ids->begin(), scoped_ids->end());
  auto role = reply::role_value(scope, **root);
  if (!role) return std::unexpected(std::move(role.error()));
  LevelContext ctx{*role, &scoped, tree_depth(target), &filter};
  auto children = level(scope, (*root)->id, (*root)->workspace_id, ctx);
  if (!children) return std::unexpected(std::move(children.error()));
  // Taken before the list is moved into the root item.
  const std::size_t total = children->size();
  auto top = reply::tree_item(scope, **root, std::move(*children), total > 0, std::move(*role));
  if (!top) return std::unexpected(std::move(top.error()));
  return tree_answer(std::move(*top), total);
}

// Climbs from the item to the top, collecting entities, then writes them in reverse. For C under B
// under A the chain is C, B, A and the answer is A, B, C.
store::Result<HttpResponse> item_path(const store::Reader& scope, std::string_view id) {
  std::vector<store::Entity> chain;
  std::string current(id);
  // The item itself counts as a step, so at most 63 parents stand above it; in a deeper tree the
  // topmost ones are missing from the path.
  for (int step = 0; step < kPathMaxSteps; ++step) {
    auto found = reply::find_any(scope, current);
    if (!found) return std::unexpected(std::move(found.error()));
    // A miss on the first step leaves the chain empty and becomes NotFound below. A miss higher up
    // only ends the climb, and the path starts at the highest entity found.
    if (!*found) break;
    chain.push_back(std::move(**found));
    const auto& e = chain.back();
    // An entity that is its own parent is taken as the top, otherwise it would be added again
    // until the steps ran out.
    if (!e.parent_id || *e.parent_id == e.id) break;
    // Copied into a string of its own, since the next push_back may move the entity that e refers
    // to.
    current = *e.parent_id;
  }
  if (chain.empty()) return std::unexpected(not_found_item(id));
  Json path = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Json& d = it->data;
    // Asked with no type filter, so this flag does not depend on any entityTypes choice the way
    // the tree's flag does.
    auto more = reply::has_children(scope, it->id, {});
    if (!more) return std::unexpected(std::move(more.error()));
    path.push_back(Json{{"id", it->id},
                        {"type", it->entity_type},
                        {"title", reply::first_of(d, {"title", "name"})},
                        {"name", reply::first_of(d, {"name", "title"})},
                        {"icon", reply::member_or_null(d, "icon")},
                        {"parentId", it->parent_id ? Json(*it->parent_id) : Json(nullptr)},
                        {"parentType", reply::member_or_null(d, "parentType")},
                        {"hasChildren", *more},
                        {"redacted", false}});
  }
  return reply::local_json(Json{{"path", std::move(path)}});
}

}  // namespace q7::sync::api
