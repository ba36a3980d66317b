/*
 * Carries an edit the node has already answered into the local copy, then refreshes that copy from
 * the node. `after_online_write` derives the entity from the method and path, records the request,
 * and merges request and answer into the cached detail and the stored server data. For types with
 * a detail path it returns an `AfterWrite` holding a snapshot of the detail as stored. `reread`
 * takes that value, fetches the full detail and hands it to a conditional put together with the
 * snapshot and version.
 */
#include "sync/dispatch/posle_zapisi.h"

#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "sync/engine/constants.h"
#include "sync/store/hook_queries.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace q7::sync::posle_zapisi {
namespace json = kernel::json;
using json::Json;

namespace {

// The returned views point into `path`, so its text must outlive them. Outer slashes are dropped
// but inner empty segments stay: "/v1/pages/7/?a=1" gives v1, pages, 7, while "/v1//7" gives v1,
// an empty segment and 7.
std::vector<std::string_view> segments(std::string_view path) {
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because `isxdigit` is undefined for negative values, which a plain char
    // above 127 may be.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Meta fields never reach the node copy through an edit.
bool is_meta_field(std::string_view key) {
  // The suffix test is case-sensitive and covers every key ending in "At", createdAt and updatedAt
  // among them.
  return key == "version" || key == "createdBy" || key == "updatedBy" || key == "created_by" ||
         key == "updated_by" || key.ends_with("At");
}

// The merge is shallow: a nested object replaces the old one whole, and a null is stored as null
// rather than removing the key.
void merge_into(Json& target, const Json& source) {
  for (const auto& [key, value] : source.items()) target[key] = value;
}

}  // namespace

// Only PUT and PATCH name a target, and `draft` is true only for a PATCH of a page's draftContent.
std::optional<WriteTarget> op_target_from_path(std::string_view method, std::string_view path) {
  const bool put = method == "PUT";
  const bool patch = method == "PATCH";
  if (!put && !patch) return std::nullopt;
  const auto s = segments(path);
  auto target = [](std::string_view type, std::string_view id, bool draft) {
    return WriteTarget{std::string(type), std::string(id), draft};
  };
  if (s.size() == 3 && s[0] == "v1") {
    if (s[1] == "attachments") return target("ATTACHMENT", s[2], false);
    if (s[1] == "folders") return target("FOLDER", s[2], false);
    // "ui" is a fixed word of the API in this place, not a page id; for forms the UUID test keeps
    // such words out.
    if (s[1] == "pages" && s[2] != "ui") return target("PAGE", s[2], false);
    if (s[1] == "forms" && is_uuid(s[2])) return target("FORM", s[2], false);
  }
  if (s.size() == 4 && s[0] == "v1" && s[1] == "project" && s[2] == "task" && s[3] != "bulk" && s[3] != "list") {
    return target("PROJECTTASK", s[3], false);
  }
  if (patch && s.size() == 4 && s[0] == "v1" && s[1] == "pages" && s[3] == "draftContent") {
    return target("PAGE", s[2], true);
  }
  return std::nullopt;
}

// Attachments and folders have no detail path, which also means no cached detail and no reread for
// them.
std::optional<std::string> detail_path(std::string_view entity_type, std::string_view id) {
  std::string_view prefix;
  if (entity_type == "PROJECTTASK") {
    prefix = "/v1/project/task/";
  } else if (entity_type == "PAGE") {
    prefix = "/v1/pages/";
  } else if (entity_type == "FORM") {
    prefix = "/v1/forms/";
  } else {
    return std::nullopt;
  }
  return fmt::format("{}{}", prefix, id);
}

// An empty body, broken JSON, an array and a bare value all give nothing, so callers handle a
// single failure case.
std::optional<Json> body_object(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The result only says whether a reread should follow. A folder edit, for example, may update the
// stored server data and still return nothing.
std::optional<AfterWrite> after_online_write(store::Store& store, const kernel::RequestCtx& ctx,
                                             std::string_view method, std::string_view uri,
                                             std::string_view request_body, std::string_view answer_body) {
  if (store.read_only()) return std::nullopt;
  auto target = op_target_from_path(method, uri);
  if (!target) return std::nullopt;
  const std::string& type = target->entity_type;
  const std::string& id = target->id;

  // An unusable body counts as an empty object. The id is dropped so that merging the request
  // cannot replace the id of the local copy.
  Json req = body_object(request_body).value_or(Json::object());
  req.erase("id");

  (void)store.put_served_own(ctx.window, type, id, req);

  std::optional<store::Entity> entity;
  // The lookup goes by id alone, so an entity of another type is ignored; the types are compared
  // without regard to ASCII case.
  if (auto found = store::find_any(store, id);
      found && *found && kernel::text::iequals_ascii((*found)->entity_type, type)) {
    entity = std::move(**found);
  }

  const auto path = detail_path(type, id);
  std::optional<Json> cached;
  if (path) {
    if (auto d = store.detail(type, id); d && *d && !(*d)->is_null()) cached = std::move(**d);
  }
  if (!cached && !entity) return std::nullopt;

  // A failed check counts as unsent. While changes for this id are waiting, neither the detail nor
  // the server data is touched, though the request has been recorded above.
  if (auto unsent = store.has_unsent(id); !unsent || *unsent) return std::nullopt;

  std::optional<Json> resp = body_object(answer_body);
  if (resp) {
    // An answer is merged only if it carries the same id; a wrapper object or another entity would
    // put foreign fields into the detail.
    auto answered_id = json::get_str(*resp, "id");
    if (!answered_id || *answered_id != id) resp.reset();
  }

  const std::optional<std::int64_t> version = entity ? entity->version : std::nullopt;
  if (cached && cached->is_object()) {
    Json d = *cached;
    // For a draft the answer goes in first and the sent draft last. With draftContent X in the
    // request and content Y in the answer, the detail ends with X in both content and
    // draftContent.
    if (target->draft) {
      if (resp) merge_into(d, *resp);
      if (const Json* draft = json::find(req, "draftContent")) {
        d["content"] = *draft;
        d["draftContent"] = *draft;
        d["hasDraft"] = true;
      }
      if (const Json* plain = json::find(req, "draftPlain")) {
        d["plainText"] = *plain;
        d["draftPlain"] = *plain;
      }
    } else {
      // For a plain edit the answer has the last word: a title sent as "A" and answered as "B" is
      // kept as "B".
      merge_into(d, req);
      if (resp) merge_into(d, *resp);
    }
    (void)store.put_detail(type, id, version, d);
  }

  // Drafts stay out of the server data. Only the request's own fields go in: {"name": "A",
  // "updatedAt": 5} leaves {"name": "A"}.
  if (!target->draft && entity && !req.empty()) {
    Json patch = Json::object();
    for (const auto& [key, value] : req.items()) {
      if (!is_meta_field(key)) patch[key] = value;
    }
    (void)store.merge_server_data(entity->entity_type, id, patch);
    (void)store::apply_comment_edit(store, entity->entity_type, id, patch);
  }

  if (!path) return std::nullopt;
  std::optional<std::string> snapshot;
  // Read back from the store rather than taken from the merged value, so the snapshot is the text
  // of what is really stored. It stays empty if there is no detail or the read fails.
  if (auto d = store.detail(type, id); d && *d) snapshot = json::dump(**d);
  return AfterWrite{version, id, std::move(snapshot), type};
}

// The arguments are taken by value because the coroutine outlives the call that starts it. A
// failure is only logged at debug level, and the merged detail stays as it was.
kernel::Task<void> reread(std::shared_ptr<store::Store> store, std::shared_ptr<node::HttpRemote> remote,
                          AfterWrite after) {
  const auto path = detail_path(after.entity_type, after.id);
  if (!path) co_return;
  auto answer = co_await remote->get_json(*path);
  if (!answer) {
    log::debug(engine::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", after.id}, {"error", answer.error().message()}});
    co_return;
  }
  // An empty or non-object answer must not replace the stored detail.
  if (!*answer || !(*answer)->is_object()) co_return;
  // The job owns the store pointer and its data across threads. The snapshot and version go with
  // the new detail so the store can tell whether its copy is still the one the reread began from.
  auto put_job = [store, after, detail = std::move(**answer)]() {
    return store->put_detail_if(after.entity_type, after.id, after.snapshot, after.version, detail);
  };
  auto stored = co_await kernel::blocking(std::move(put_job));
  if (!stored) {
    log::debug(engine::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", after.id}, {"error", stored.error().message()}});
  }
}

}  // namespace q7::sync::posle_zapisi
