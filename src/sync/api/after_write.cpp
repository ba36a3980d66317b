#include "sync/api/after_write.h"

#include "kernel/digest.h"
#include "kernel/json_check.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "sync/api/constants.h"
#include "sync/items/recorded.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <utility>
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

  // The cached detail and the node's answer stay texts: a long document's detail would take ten to
  // twenty times its text as a document. The answer's members are laid over the detail's as they lie.
  const auto path = detail_path(type, id);
  std::optional<std::string> cached;
  if (path) {
    if (auto d = store.caches().detail_text(type, id); d && *d) cached = std::move(**d);
  }
  if (!cached && !entity) return std::nullopt;

  if (auto unsent = store.queue().has_unsent(id); !unsent || *unsent) return std::nullopt;

  const std::optional<std::int64_t> version = entity ? entity->version : std::nullopt;
  if (cached) {
    // The answer counts when it is an object of this entity.
    std::optional<std::vector<json::MemberText>> resp;
    if (auto members = json::object_member_texts(answer_body); members && *members) {
      const json::MemberText* answered_id = nullptr;
      for (const auto& m : **members) {
        if (m.name == "id") answered_id = &m;
      }
      if (answered_id) {
        auto answered = json::parse(answered_id->value);
        if (answered && answered->is_string() && answered->get_ref<const std::string&>() == id) {
          resp = std::move(**members);
        }
      }
    }
    // The window's members as dump() writes them.
    std::vector<std::pair<std::string, std::string>> own;
    for (auto& [name, value] : items::edit_members(target->draft, req)) own.emplace_back(std::move(name), json::dump(value));
    // In the order they are put over the detail: for a draft the answer's, then the window's draft
    // members; otherwise the window's write, then the answer.
    std::vector<json::MemberText> over;
    if (target->draft && resp) over = std::move(*resp);
    for (const auto& [name, text] : own) over.push_back(json::MemberText{name, text});
    if (!target->draft && resp) {
      for (auto& m : *resp) over.push_back(std::move(m));
    }
    if (auto d = json::compact_object(*cached, over); d && *d) {
      cached.reset();
      (void)store.caches().put_detail_text(type, id, version, **d);
    }
  }
  cached.reset();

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
  // (by its digest: a long text is not kept meanwhile) with what is stored then, never with this
  // program's writing of it.
  auto snapshot = store.caches().detail_stored(type, id);
  if (!snapshot) {
    log::debug(api::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", id}, {"error", snapshot.error().message()}});
    return std::nullopt;
  }
  std::optional<std::string> digest;
  if (*snapshot) digest = kernel::sha256_hex(**snapshot);
  return AfterWrite{version, id, std::move(digest), type};
}

kernel::Task<void> reread(std::shared_ptr<store::Store> store, std::shared_ptr<node::HttpRemote> remote,
                          AfterWrite after) {
  const auto path = detail_path(after.entity_type, after.id);
  if (!path) co_return;
  auto answer = co_await remote->get_text(*path);
  if (!answer) {
    log::debug(api::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", after.id}, {"error", answer.error().message()}});
    co_return;
  }
  if (!*answer || (*answer)->kind != json::Kind::Object) co_return;
  // Kept in dump()'s bytes, as every detail this program writes from a window's read; written without
  // building the document.
  auto put_job = [store, after, text = std::move((*answer)->text)]() mutable -> q7::sync::store::Result<bool> {
    auto detail = json::compact(text);
    if (!detail) return false;
    text = std::string();
    return store->caches().put_detail_text_if(after.entity_type, after.id, after.snapshot, after.version, *detail);
  };
  auto stored = co_await kernel::blocking(std::move(put_job));
  if (!stored) {
    log::debug(api::kServiceLogTarget, "подробности после своей записи не перечитаны",
               {{"id", after.id}, {"error", stored.error().message()}});
  }
}

}  // namespace q7::sync::after_write
