// Folders, folder contents, attachment files and the disk search.
#include "kernel/router.h"
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/item_fields.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/api/browse.h"
#include "sync/api/browse_constants.h"
#include "sync/search/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace q7::sync::api {
using reply::first_of;
using reply::member_or_null;
using kernel::HttpResponse;
using kernel::json::Json;

namespace {

// Only the type ATTACHMENT counts as a file here. Pages, folders and other types all fall on the
// non-file side of the type filter, the sorting and the availability check.
bool is_attachment(const store::Entity& e) { return e.entity_type == "ATTACHMENT"; }

// The text of a search part: "+" is a space, then percent-decoding.
std::string search_text(const kernel::Target& target) {
  // The first matching part in query order wins, whichever of the three names it has:
  // "q=a&query=b" searches for "a". A matching name without a value is passed over.
  for (const kernel::Target::Param& p : target.params()) {
    if (p.value && (p.name == "query" || p.name == "q" || p.name == "search")) {
      return kernel::decode_query_value(*p.value);
    }
  }
  // With none of the three names present the search runs on empty text; it is not an error.
  return {};
}

}  // namespace

// Shared by folder_contents and disk_search, so both give entries of one shape. It does no
// lookups: the caller passes the role it resolved and whether the content is on the disk. It never
// checks whether the entity is deleted, so callers must hand it live entities only.
Json content_item(const store::Entity& e, bool available, Json role) {
  const Json& d = e.data;
  const bool file = is_attachment(e);
  Json item = Json::object();
  item["id"] = e.id;
  // A file is titled by its original file name first, anything else by its name first; the other
  // members stand in when the preferred one is missing.
  item["title"] = file ? first_of(d, {"originalFileName", "fileName", "name"}) : first_of(d, {"name", "title"});
  item["type"] = e.entity_type;
  item["createdAt"] = reply::date_value(member_or_null(d, "createdAt"));
  item["updatedAt"] = reply::date_value(member_or_null(d, "updatedAt"));
  item["parentId"] = e.parent_id ? Json(*e.parent_id) : Json(nullptr);
  item["parentType"] = member_or_null(d, "parentType");
  // These two are fixed rather than read from the entity, which holds only because the callers
  // list live entities.
  item["deleted"] = false;
  item["deletedAt"] = nullptr;
  item["author"] = member_or_null(d, "author");
  item["fileName"] = first_of(d, {"originalFileName", "fileName"});
  item["contentType"] = member_or_null(d, "contentType");
  item["fileSize"] = first_of(d, {"fileSize", "size"});
  item["color"] = member_or_null(d, "color");
  item["icon"] = member_or_null(d, "icon");
  item["favoriteId"] = nullptr;
  item["isPublic"] = false;
  item["lastOpenedAt"] = nullptr;
  item["publicVia"] = nullptr;
  item["roleType"] = std::move(role);
  item["shared"] = false;
  item["sharedByMe"] = false;
  item["sharedWithMe"] = false;
  // The argument counts for files alone. Any other entity lives wholly in the local store, so it
  // is reported as available whatever the caller passed.
  item["availableOffline"] = file ? available : true;
  item["pendingSync"] = e.local_dirty;
  return item;
}

// Reads the record by type and id, so an id of another entity type is a miss here, while
// folder_contents takes an entity of any type.
store::Result<HttpResponse> folder_read(const store::Reader& scope, std::string_view id) {
  auto folder = scope.entities().entity("FOLDER", id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return std::unexpected(Error(error::NotFound{fmt::format("папка {}", id)}));
  Json answer = reply::dates_iso((*folder)->data);
  // Members can be set only on an object; a record of another JSON kind goes out as it is, with
  // dates converted.
  if (answer.is_object()) {
    answer["folderId"] = (*folder)->id;
    // The record's own parentId wins, even when it is null. The stored link fills in only when the
    // member is absent altogether.
    if (!answer.contains("parentId")) {
      answer["parentId"] = (*folder)->parent_id ? Json(*(*folder)->parent_id) : Json(nullptr);
    }
    answer["offline"] = true;
  }
  return reply::local_json(answer);
}

// Loads the children, narrows them by name and type, puts files last, then resolves role and
// availability for what is left. Filtering first keeps those lookups to the entries shown. Any
// failed lookup ends the whole answer, so a partial listing is never sent.
store::Result<HttpResponse> folder_contents(const api::SyncHandle& h, const store::Reader& scope,
                                            std::string_view id, const kernel::Target& target) {
  auto listed = reply::find_any(scope, id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return std::unexpected(Error(error::NotFound{fmt::format("папка {} не найдена в копии", id)}));
  const store::Entity& folder = **listed;

  auto entries = reply::children_of(scope, id, true);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // A missing search and one of white space alone both end up empty here and leave the list
  // unfiltered.
  const std::string wanted = kernel::text::to_lower(kernel::text::trim_white(target.param("search").value_or("")));
  if (!wanted.empty()) {
    std::erase_if(*entries, [&](const store::Entity& e) {
      auto name = store::entity_name(e.data);
      // An entry without a name cannot match, so it drops out as soon as there is a search term.
      return !name || name->find(wanted) == std::string::npos;
    });
  }
  // A missing or unknown type equals neither text, so folders and files both stay.
  const auto kind = target.param("type");
  if (kind == "folder") std::erase_if(*entries, is_attachment);
  if (kind == "file") std::erase_if(*entries, [](const store::Entity& e) { return !is_attachment(e); });
  // Files after everything else; each group keeps its name order.
  std::ranges::stable_partition(*entries, [](const store::Entity& e) { return !is_attachment(e); });

  auto folder_role = reply::role_value(scope, folder);
  if (!folder_role) return std::unexpected(std::move(folder_role.error()));
  Json role = std::move(*folder_role);
  // The ids that have role rows of their own are fetched once, so that the loop can tell without a
  // lookup which entries take the folder's role. With 200 entries of one workspace, 3 of them in
  // the set, roles are resolved 4 times: once for the folder and 3 times in the loop.
  auto scoped_ids = scope.entities().scoped_role_ids();
  if (!scoped_ids) return std::unexpected(std::move(scoped_ids.error()));
  const std::unordered_set<std::string> scoped(scoped_ids->begin(), scoped_ids->end());
  auto blobs = scope.entities().child_blobs(folder.id);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  std::unordered_map<std::string, std::string> blob_of;
  // Should an attachment id come twice, emplace keeps the blob of the first row.
  for (auto& b : *blobs) blob_of.emplace(std::move(b.attachment_id), std::move(b.blob));
  std::unordered_map<std::string, bool> blob_there;  // each file is looked for once

  Json contents = Json::array();
  for (const auto& e : *entries) {
    // An entry takes a copy of the folder's role unless it has a role row of its own or belongs to
    // another workspace, where the folder's role says nothing about it.
    store::Result<Json> own =
        scoped.contains(e.id) || e.workspace_id != folder.workspace_id ? reply::role_value(scope, e) : store::Result<Json>(role);
    if (!own) return std::unexpected(std::move(own.error()));
    bool available = false;
    // An attachment without a blob row stays unavailable, and the disk is not asked about it.
    if (auto b = blob_of.find(e.id); is_attachment(e) && b != blob_of.end()) {
      auto [seen, fresh] = blob_there.try_emplace(b->second, false);
      // Only the first entry with a given blob asks the disk. If two attachments share a blob, the
      // second finds the remembered answer, a remembered "no" included.
      if (fresh) seen->second = h.disk.blobs().has(b->second);
      available = seen->second;
    }
    contents.push_back(content_item(e, available, std::move(*own)));
  }
  Json answer = Json::object();
  answer["contents"] = std::move(contents);
  answer["folderId"] = folder.id;
  answer["name"] = first_of(folder.data, {"name", "title"});
  answer["nextCursor"] = nullptr;
  // The role may be moved out only here, after the loop that copies it for the entries.
  answer["roleType"] = std::move(role);
  answer["type"] = folder.entity_type;
  return reply::local_json(answer);
}

// The content is looked for before the record, so an id without local content gets the 503 whether
// or not its record is stored. That reply is returned as a value, not as an error, so its code and
// text reach the window unchanged.
store::Result<HttpResponse> attachment_file(const api::SyncHandle& h, const store::Reader& scope,
                                            std::string_view id) {
  disk::Disk disk = h.disk;
  auto path = disk.content_path(id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) {
    return kernel::json_response(503, kernel::json::dump(Json{{"success", false},
                                                              {"offline", true},
                                                              {"code", kContentUnavailable},
                                                              {"message", kContentUnavailableText}}));
  }
  auto entity = scope.entities().entity("ATTACHMENT", id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  // Content without a stored record is still served; the null pointer tells file_response that
  // there is no data to describe the file with.
  return reply::file_response(**path, *entity ? &(*entity)->data : nullptr);
}

store::Result<HttpResponse> disk_search(const api::SyncHandle& h, const store::Reader& scope,
                                        const kernel::Target& target) {
  std::string text;
  // The cleaned words are joined again with single spaces, so the spacing of the request does not
  // reach the store's search.
  for (const auto& word : search::clean_query(search_text(target))) {
    if (!text.empty()) text.push_back(' ');
    text += word;
  }
  auto found = scope.queries().search(text, {"FOLDER", "ATTACHMENT"}, kDiskSearchLimit);
  if (!found) return std::unexpected(std::move(found.error()));
  disk::Disk disk = h.disk;
  Json results = Json::array();
  for (const auto& e : *found) {
    // Only attachments are looked up on the disk. The false given for folders has no effect, since
    // content_item reports them as available anyway.
    auto available = is_attachment(e) ? disk.has_content(e.id) : store::Result<bool>(false);
    if (!available) return std::unexpected(std::move(available.error()));
    // Results can come from different parents, so there is no common role to pass down and each
    // one is resolved by itself.
    auto role = reply::role_value(scope, e);
    if (!role) return std::unexpected(std::move(role.error()));
    results.push_back(content_item(e, *available, std::move(*role)));
  }
  return reply::local_json(Json{{"offline", true}, {"results", std::move(results)}});
}

}  // namespace q7::sync::api
