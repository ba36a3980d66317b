/*
 * Answers API requests from the local store and records writes as queued changes. A read turns its
 * path into an entity type and id, then tries the cached detail before the stored entity. An edit
 * looks its entity up first, because the queued change carries that entity's version as its base,
 * and then answers with the entity's data after date conversion. The store and the queue are both
 * reached through the disk in the handle. Where a method returns an optional, an empty one means
 * there is no answer here, which is distinct from an error.
 */
#include "sync/engine/store_api.h"
#include "kernel/text.h"

#include "kernel/runtime.h"
#include "sync/api/dates.h"
#include "sync/api/query.h"
#include "sync/api/replies.h"
#include "sync/engine/posle_zapisi.h"
#include "sync/store/hook_queries.h"

#include <fmt/format.h>

#include <sys/stat.h>

namespace q7::sync::engine {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// The entity a detail read names: "/v1/{pages|forms|folders|attachments}/{id}", "/v1/project/task/{id}".
std::optional<std::pair<std::string, std::string>> read_target(std::string_view uri) {
  // The query goes first, so "/v1/pages/42?x=1" yields the id "42" and a slash inside the query
  // can't add segments.
  if (auto q = uri.find('?'); q != std::string_view::npos) uri = uri.substr(0, q);
  std::vector<std::string> s;
  std::string_view rest = uri;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // For "v1/pages/42" the slashes are found at 2 and 8, giving "v1", "pages" and "42". A doubled
  // inner slash leaves an empty segment, so "v1/pages//42" has four and matches nothing below.
  for (std::size_t start = 0; !rest.empty();) {
    const auto slash = rest.find('/', start);
    s.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The exact count keeps out both the bare list "/v1/pages" and deeper paths such as
  // "/v1/pages/42/x".
  if (s.size() == 3 && s[0] == "v1") {
    if (s[1] == "pages") return std::pair{std::string("PAGE"), s[2]};
    if (s[1] == "forms") return std::pair{std::string("FORM"), s[2]};
    if (s[1] == "folders") return std::pair{std::string("FOLDER"), s[2]};
    if (s[1] == "attachments") return std::pair{std::string("ATTACHMENT"), s[2]};
  }
  if (s.size() == 4 && s[0] == "v1" && s[1] == "project" && s[2] == "task") {
    return std::pair{std::string("PROJECTTASK"), s[3]};
  }
  return std::nullopt;
}

}  // namespace

HttpResponse err(const Error& e) { return api::err(e); }

HttpResponse offline_err(const SyncHandle& h, const Error& e) { return api::offline_err(h.disk, e); }

std::expected<HttpResponse, Error> file_response(const std::filesystem::path& path, const store::Entity& entity) {
  return api::file_response(path, &entity.data);
}

// Works on a copy, so the stored entity keeps its integers. Only top-level keys are looked at: an
// integer "updatedAt" is converted, while a null or string one, or one inside a nested object,
// stays as it is.
Json dates_iso(const store::Entity& entity) {
  Json out = entity.data;
  if (!out.is_object()) return out;
  for (auto& [key, value] : out.items()) {
    if (std::string_view(key).ends_with("At") && json::is_integer(value)) value = api::date_value(value);
  }
  return out;
}

HttpResponse StoreApi::local_json(const Json& value) {
  return api::local_json(value);
}

std::optional<HttpResponse> StoreApi::offline_read(const SyncHandle& h, const store::ReadScope&,
                                                   const kernel::RequestCtx&, std::string_view method,
                                                   std::string_view uri, const kernel::Headers&) {
  if (method != "GET") return std::nullopt;
  auto target = read_target(uri);
  if (!target) return std::nullopt;
  auto store = h.disk.store();
  // The three tests are a read that worked, an entry that exists and a value that is an object.
  // Failing any of them falls through to the entity, so a cache error counts as a miss.
  if (auto detail = store->caches().detail(target->first, target->second); detail && *detail && (*detail)->is_object()) {
    return api::local_json(**detail);
  }
  auto entity = store->entities().entity(target->first, target->second);
  if (!entity || !*entity || (*entity)->deleted) return std::nullopt;
  return api::local_json(dates_iso(**entity));
}

std::optional<HttpResponse> StoreApi::created_read(const SyncHandle&, const store::ReadScope&,
                                                   const kernel::RequestCtx&, std::string_view, std::string_view,
                                                   const kernel::Headers&) {
  return std::nullopt;
}

kernel::Task<std::optional<HttpResponse>> StoreApi::offline_write(const SyncHandle& h, const kernel::RequestCtx&,
                                                                  std::string_view method, std::string_view uri,
                                                                  const kernel::Headers&, std::string body) {
  auto target = posle_zapisi::op_target_from_path(method, kernel::Target(uri));
  if (!target || target->draft) co_return std::nullopt;
  auto patch = posle_zapisi::body_object(body);
  if (!patch) co_return std::nullopt;
  // The job owns copies of all it uses, since it is handed to kernel::blocking and must not lean
  // on the caller's views. Its result has three outcomes: empty for an unknown or deleted entity,
  // an error from the store or the queue, or the JSON to answer with.
  auto job = [disk = h.disk, type = target->entity_type, id = target->id,
              patch = std::move(*patch)]() mutable -> std::optional<std::expected<Json, Error>> {
    auto entity = disk.store()->entities().entity(type, id);
    // A failed read answers with the store's error rather than passing the write on as unknown.
    if (!entity) return std::expected<Json, Error>(std::unexpect, std::move(entity.error()));
    if (!*entity || (*entity)->deleted) return std::nullopt;
    store::Change change;
    change.operation = store::Operation::Update;
    change.entity_type = (*entity)->entity_type;
    change.entity_id = (*entity)->id;
    // Copied, not moved: the patch is needed again below if the read-back fails.
    change.data = patch;
    change.base_version = (*entity)->version;
    if (auto queued = disk.change(std::move(change)); !queued) {
      return std::expected<Json, Error>(std::unexpect, std::move(queued.error()));
    }
    auto after = disk.store()->entities().entity(type, id);
    // The change is already queued: a failed read-back must not report the write as failed (a retry would
    // queue it twice), so the answer echoes what was written.
    if (!after || !*after) return std::expected<Json, Error>(patch);
    return std::expected<Json, Error>(engine::dates_iso(**after));
  };
  auto done = co_await kernel::blocking(std::move(job));
  // The outer optional has to be tested before the inner result is touched.
  if (!done) co_return std::nullopt;
  if (!*done) co_return err(done->error());
  // Reached only once the change is queued, so whoever waits on the kick has something to pick up.
  h.kick->notify_one();
  co_return api::local_json(**done);
}

engine::SyncApi::Result<HttpResponse> StoreApi::upload_blob(const SyncHandle& h, std::string_view,
                                                    const engine::TextFields& fields,
                                                    const engine::ReceivedFile& file) {
  disk::Disk disk = h.disk;
  auto parent = fields.find("parentId");
  if (parent == fields.end() || parent->second.empty()) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  auto workspace = disk.workspace_of(parent->second);
  // Checked against the parent, in the same workspace the attachment is created in, and before
  // anything is created.
  auto allowed = disk.check_at(parent->second, workspace, perm::action_for("ATTACHMENT", store::Operation::Create));
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  std::string parent_type;
  // An empty parentType counts as absent. A given one is upper-cased, so "page" becomes "PAGE",
  // the spelling used for entity types here.
  if (auto given = fields.find("parentType"); given != fields.end() && !given->second.empty()) {
    parent_type = given->second;
    for (char& c : parent_type) c = kernel::text::ascii_upper(c);
  } else {
    parent_type = resolve_parent_type(h, parent->second);
  }
  auto made = disk.create_file_blob(parent->second, parent_type, file.file_name, file.content_type, file.blob, workspace);
  if (!made) return std::unexpected(std::move(made.error()));
  auto entity = disk.store()->entities().entity("ATTACHMENT", made->attachment_id);
  // The attachment exists by now, so a failed read-back still answers with success, as an object
  // holding just the id.
  Json answer = entity && *entity ? dates_iso(**entity) : Json::object();
  if (answer.is_object()) answer["id"] = made->attachment_id;
  return api::local_json(answer);
}

// Queues the request itself, as method, path and body, instead of a field patch. The entity must
// be in the store, since its version becomes the base.
engine::SyncApi::Result<HttpResponse> StoreApi::replay(const SyncHandle& h, const kernel::RequestCtx&,
                                               std::string_view entity_type, std::string_view id,
                                               std::string_view method, std::string_view uri, std::string_view body) {
  disk::Disk disk = h.disk;
  auto entity = disk.store()->entities().entity(entity_type, id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  if (!*entity) return std::unexpected(Error(error::NotFound{fmt::format("{} {}", entity_type, id)}));
  auto parsed = json::parse(body);
  store::Change change;
  change.operation = store::Operation::Http;
  change.entity_type = std::string(entity_type);
  change.entity_id = std::string(id);
  change.data = Json{{"method", std::string(method)}, {"path", std::string(uri)},
                     {"body", parsed ? *parsed : Json(std::string(body))}};
  change.base_version = (*entity)->version;
  if (auto queued = disk.change(std::move(change)); !queued) return std::unexpected(std::move(queued.error()));
  // The entity was read before queueing, so the body's top-level keys are laid over it: stored
  // {"title":"A","done":false} with body {"done":true} answers {"title":"A","done":true}. Body
  // values go in as sent, after the date conversion.
  Json answer = dates_iso(**entity);
  if (answer.is_object() && parsed && parsed->is_object()) {
    for (const auto& [k, v] : parsed->items()) answer[k] = v;
  }
  return api::local_json(answer);
}

std::optional<std::string> StoreApi::amend_read(const SyncHandle&, const kernel::RequestCtx&, std::string_view,
                                                std::string_view) {
  return std::nullopt;
}

// A failed lookup and an unknown id both give "WORKSPACE", so the caller gets a type either way.
std::string StoreApi::resolve_parent_type(const SyncHandle& h, std::string_view parent_id) {
  if (auto found = store::find_any(*h.disk.store(), parent_id); found && *found) return (*found)->entity_type;
  return "WORKSPACE";
}

}  // namespace q7::sync::engine
