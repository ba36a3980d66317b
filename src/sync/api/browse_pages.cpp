// The page tree of a workspace, favorites, access roles and meeting models.
#include "kernel/router.h"
#include "sync/reply/dates.h"
#include "sync/reply/item_fields.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/api/browse.h"
#include "sync/api/browse_constants.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace q7::sync::api {
using reply::first_of;
using reply::member_or_null;
using kernel::HttpResponse;
using kernel::json::Json;

namespace {

// The detail's member when present and not null, else the fallback.
Json from_detail(const std::optional<Json>& detail, std::string_view key, Json fallback) {
  if (detail) {
    const Json* v = kernel::json::find(*detail, key);
    // A null in the detail counts as absent, so a title of null does not hide the title in the
    // page's own data.
    if (v && !v->is_null()) return *v;
  }
  return fallback;
}

// Takes the children already built, which is why pages_of_workspace finishes each page's children
// before the page itself. It runs once per page in the answer, and so does its cache read.
Json page_node(const store::Reader& scope, const store::Entity& page, Json children) {
  // Only the members shown are built: the detail may be a long document. A detail that cannot be read
  // is no detail: the page's own data answers.
  static constexpr std::array<std::string_view, 4> kShown = {"title", "icon", "order", "updatedAt"};
  std::optional<Json> detail;
  // Both a failed read and a missing detail leave the optional empty. The error is dropped on
  // purpose here, unlike in the other readers, so that one unreadable page does not cost the whole
  // tree.
  if (auto read = scope.caches().detail_members("PAGE", page.id, kShown); read && *read) detail = std::move(**read);
  const Json& d = page.data;
  Json node = Json::object();
  node["id"] = page.id;
  node["title"] = from_detail(detail, "title", first_of(d, {"title", "name"}));
  node["icon"] = from_detail(detail, "icon", member_or_null(d, "icon"));
  node["order"] = from_detail(detail, "order", member_or_null(d, "order"));
  node["createdAt"] = reply::date_value(member_or_null(d, "createdAt"));
  node["updatedAt"] = from_detail(detail, "updatedAt", reply::date_value(member_or_null(d, "updatedAt")));
  node["isPublic"] = false;
  node["public"] = false;
  node["shared"] = false;
  node["children"] = std::move(children);
  return node;
}

HttpResponse plain_json(std::uint16_t status, const Json& body) { return kernel::json_response(status, kernel::json::dump(body)); }

}  // namespace

// Works in three passes over one list: index the pages by id, sort them into children and tops by
// index, then build the nodes from the leaves up. The list must not change while this runs,
// because the map's keys point into its ids and the other tables hold positions in it.
store::Result<HttpResponse> pages_of_workspace(const store::Reader& scope, std::string_view workspace_id) {
  auto pages = scope.entities().list("PAGE", workspace_id);
  if (!pages) return std::unexpected(std::move(pages.error()));
  // An empty list has two meanings: a stored workspace without pages gives an empty array, an
  // unknown workspace gives NotFound.
  if (pages->empty()) {
    auto workspace = reply::find_any(scope, workspace_id);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (!*workspace) {
      return std::unexpected(
          Error(error::NotFound{fmt::format("пространство {} не найдено в копии", workspace_id)}));
    }
    return reply::local_json(Json::array());
  }

  // Children of each listed page, in list order; pages whose parent is no listed page stand on top.
  std::unordered_map<std::string_view, std::size_t> position;
  // If an id were listed twice, emplace would keep the first position and children would gather
  // there.
  for (std::size_t i = 0; i < pages->size(); ++i) position.emplace((*pages)[i].id, i);
  std::vector<std::vector<std::size_t>> children(pages->size());
  std::vector<std::size_t> tops;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    // For A without a parent, B under A and C under a page that is not listed, tops becomes {0, 2}
    // and children[0] becomes {1}. C stands on top instead of being lost.
    const auto& parent = (*pages)[i].parent_id;
    auto up = parent ? position.find(*parent) : position.end();
    // A page that names itself as parent is found in the map, so it becomes its own child and not
    // a top. It is a loop of one and stays out of the answer.
    if (up == position.end()) {
      tops.push_back(i);
    } else {
      children[up->second].push_back(i);
    }
  }

  // Built bottom-up with a stack of its own: parent links come from the node and have no depth bound.
  // A page is reached only through its parent chain from the top, so pages whose links form a loop
  // are never reached and stay out.
  std::vector<Json> built(pages->size());
  // Marks a page when it goes on the stack, so that no page is put there twice.
  std::vector<bool> entered(pages->size(), false);
  Json answer = Json::array();
  for (std::size_t top : tops) {
    std::vector<std::pair<std::size_t, std::size_t>> stack{{top, 0}};  // page, next child
    entered[top] = true;
    while (!stack.empty()) {
      // Copies, not references: the emplace_back below may move the stack's storage.
      const auto [page, next] = stack.back();
      if (next < children[page].size()) {
        // The step to the next child comes before the push, while back() is still this page.
        // Afterwards back() would be the child, and this page would offer the same child again.
        ++stack.back().second;
        const std::size_t child = children[page][next];
        if (!entered[child]) {
          entered[child] = true;
          stack.emplace_back(child, 0);
        }
        continue;
      }
      // Reached once all children have been visited. With B under A, the stack goes A, then A and
      // B; B is built and popped, then A is seen again with next at 1 and is built with B inside.
      Json kids = Json::array();
      for (std::size_t child : children[page]) {
        // A null slot is a page that was not built or was already moved out, so it is skipped
        // instead of showing up as a null child.
        if (!built[child].is_null()) kids.push_back(std::move(built[child]));
      }
      built[page] = page_node(scope, (*pages)[page], std::move(kids));
      stack.pop_back();
    }
    answer.push_back(std::move(built[top]));
  }
  return reply::local_json(answer);
}

// Walks the favorite rows in the order the store gives them and joins each with its item. A failed
// lookup ends the answer, whereas a missing item only drops its own row.
store::Result<HttpResponse> favorites(const store::Reader& scope, std::string_view workspace_id) {
  auto rows = scope.queries().favorite_rows(workspace_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json answer = Json::array();
  for (const auto& row : *rows) {
    auto item = reply::find_any(scope, row.item_id);
    if (!item) return std::unexpected(std::move(item.error()));
    // The favorite can outlast the local copy of its item; without the item there is no name or
    // type to show.
    if (!*item) continue;
    const store::Entity& e = **item;
    const Json& d = e.data;
    auto role = reply::role_value(scope, e);
    if (!role) return std::unexpected(std::move(role.error()));
    Json entry = Json::object();
    entry["id"] = row.item_id;
    entry["favoriteId"] = row.favorite_id;
    entry["workspaceItemId"] = row.item_id;
    // This is the workspace that was asked for, not the one stored on the item.
    entry["workspaceId"] = workspace_id;
    entry["name"] = first_of(d, {"name", "title", "originalFileName", "fileName"});
    entry["type"] = e.entity_type;
    entry["deleted"] = false;
    entry["createdAt"] = reply::date_value(member_or_null(d, "createdAt"));
    entry["updated"] = reply::date_value(member_or_null(d, "updatedAt"));
    // An entity without a version is reported as version 0.
    entry["version"] = e.version.value_or(0);
    // Favorites are a flat list: the array is empty even for an item that has children.
    entry["children"] = Json::array();
    entry["publicFlag"] = false;
    entry["icon"] = member_or_null(d, "icon");
    entry["color"] = member_or_null(d, "color");
    entry["roleType"] = std::move(*role);
    entry["parentId"] = e.parent_id ? Json(*e.parent_id) : Json(nullptr);
    entry["parentType"] = member_or_null(d, "parentType");
    // The file members are added for attachments only, so entries of other types lack these keys
    // altogether instead of holding null.
    if (e.entity_type == "ATTACHMENT") {
      entry["contentType"] = member_or_null(d, "contentType");
      entry["fileSize"] = member_or_null(d, "fileSize");
      entry["fileName"] = first_of(d, {"fileName", "originalFileName"});
    }
    answer.push_back(std::move(entry));
  }
  return reply::local_json(answer);
}

store::Result<HttpResponse> access_roles(const store::Reader& scope, const kernel::Target& target) {
  auto item_id = target.param("workspaceItemId");
  // A request without the parameter gets the same kind of error as a missing item, so the caller
  // sees a NotFound reply.
  if (!item_id) return std::unexpected(Error(error::NotFound{"нужен workspaceItemId"}));
  auto records = scope.queries().role_records(*item_id);
  if (!records) return std::unexpected(std::move(records.error()));
  Json answer = Json::array();
  for (auto& record : *records) {
    // The "type" member is taken out before the record is sent. Only objects have members to
    // erase, hence the check.
    if (record.is_object()) record.erase("type");
    answer.push_back(reply::dates_iso(std::move(record)));
  }
  return reply::local_json(answer);
}

// There are three outcomes. A cached model that is not null is the answer. A cached null, or a
// store that reports local_only, gives a finished 404 saying that the page is no meeting page.
// Otherwise the copy cannot tell, and the NotFound error goes to the read error reply.
store::Result<HttpResponse> meeting_model(const store::Reader& scope, std::string_view page_id) {
  auto local = scope.local_only();
  if (!local) return std::unexpected(std::move(local.error()));
  auto model = scope.caches().detail("PAGE_MEETING", page_id);
  if (!model) return std::unexpected(std::move(model.error()));
  // The first test asks whether anything is cached, the second whether it is a real model; a
  // cached null passes the first and falls to the 404 below.
  if (*model && !(*model)->is_null()) return reply::local_json(**model);
  if (*model || *local) {
    return plain_json(404, Json{{"success", false}, {"code", "ERR_NOT_FOUND"}, {"message", kNotMeetingPage}});
  }
  return std::unexpected(Error(error::NotFound{fmt::format("модели встречи {} нет в копии", page_id)}));
}

}  // namespace q7::sync::api
