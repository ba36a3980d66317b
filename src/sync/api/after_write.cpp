#include "sync/api/after_write.h"

#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "sync/api/constants.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace q7::sync::after_write {
namespace json = kernel::json;
using json::Json;

namespace {

// Meta fields never reach the node copy through an edit.
bool is_meta_field(std::string_view key) {
  return key == "version" || key == "createdBy" || key == "updatedBy" || key == "created_by" ||
         key == "updated_by" || key.ends_with("At");
}

void merge_into(Json& target, const Json& source) {
  for (const auto& [key, value] : source.items()) target[key] = value;
}

}  // namespace

std::optional<Json> body_object(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<AfterWrite> after_online_write(store::Store& store, const kernel::RequestCtx& ctx,
                                             std::string_view method, const kernel::Target& request,
                                             std::string_view request_body, std::string_view answer_body) {
  if (store.read_only()) return std::nullopt;
  auto target = op_target_from_path(method, request);
  if (!target) return std::nullopt;
  const std::string& type = target->entity_type;
  const std::string& id = target->id;

  Json req = body_object(request_body).value_or(Json::object());
  req.erase("id");

  (void)store.caches().put_served_own(ctx.window, type, id, req);

  std::optional<store::Entity> entity;
  if (auto found = store.entities().live_any(id);
      found && *found && kernel::text::iequals_ascii((*found)->entity_type, type)) {
    entity = std::move(**found);
  }

  const auto path = detail_path(type, id);
  std::optional<Json> cached;
  if (path) {
    if (auto d = store.caches().detail(type, id); d && *d && !(*d)->is_null()) cached = std::move(**d);
  }
  if (!cached && !entity) return std::nullopt;

  if (auto unsent = store.queue().has_unsent(id); !unsent || *unsent) return std::nullopt;

  std::optional<Json> resp = body_object(answer_body);
  if (resp) {
    auto answered_id = json::get_str(*resp, "id");
    if (!answered_id || *answered_id != id) resp.reset();
  }

  const std::optional<std::int64_t> version = entity ? entity->version : std::nullopt;
  if (cached && cached->is_object()) {
    Json d = *cached;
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
      merge_into(d, req);
      if (resp) merge_into(d, *resp);
    }
    (void)store.caches().put_detail(type, id, version, d);
  }

  if (!target->draft && entity && !req.empty()) {
    Json patch = Json::object();
    for (const auto& [key, value] : req.items()) {
      if (!is_meta_field(key)) patch[key] = value;
    }
    (void)store.entities().merge_server_data(entity->entity_type, id, patch);
    (void)store.entities().apply_comment_edit(entity->entity_type, id, patch);
  }

  if (!path) return std::nullopt;
  // The stored text as it is, the node's own or written above: the re-read compares it byte for byte
  // with what is stored then, never with this program's writing of it.
  auto snapshot = store.caches().detail_stored(type, id);
  if (!snapshot) {
    log::debug(api::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", id}, {"error", snapshot.error().message()}});
    return std::nullopt;
  }
  return AfterWrite{version, id, std::move(*snapshot), type};
}

kernel::Task<void> reread(std::shared_ptr<store::Store> store, std::shared_ptr<node::HttpRemote> remote,
                          AfterWrite after) {
  const auto path = detail_path(after.entity_type, after.id);
  if (!path) co_return;
  auto answer = co_await remote->get_json(*path);
  if (!answer) {
    log::debug(api::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", after.id}, {"error", answer.error().message()}});
    co_return;
  }
  if (!*answer || !(*answer)->is_object()) co_return;
  auto put_job = [store, after, detail = std::move(**answer)]() {
    return store->caches().put_detail_if(after.entity_type, after.id, after.snapshot, after.version, detail);
  };
  auto stored = co_await kernel::blocking(std::move(put_job));
  if (!stored) {
    log::debug(api::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", after.id}, {"error", stored.error().message()}});
  }
}

}  // namespace q7::sync::after_write
