/*
 * Edits stored entities on this device and answers from the local copy, marking its replies as
 * offline. Rename and move check their input and the rows involved, reduce the request to a small
 * patch and hand it to the general update, which queues the change and answers with the row read
 * in the same transaction. Duplication instead creates a new attachment over content already held
 * here. Each check comes before the change, so a refused request queues nothing.
 */
#include "kernel/router.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/api/browse_constants.h"
#include "sync/api/edits.h"
#include "sync/items/parent_types.h"
#include "sync/perm/perm.h"
#include "sync/store/store.h"

#include <fmt/format.h>

namespace q7::sync::api {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// Text made only of whitespace gives an empty string, so callers test for blank input with empty()
// alone; " a b\n" becomes "a b".
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

Error not_found(std::string what) { return Error(error::NotFound{std::move(what)}); }

// The row's data with ISO dates and "offline" true.
Json offline_view(const store::Entity& entity) {
  Json out = reply::dates_iso(entity.data);
  // Data that is not an object is returned without the mark rather than indexed by key.
  if (out.is_object()) out["offline"] = true;
  return out;
}

// A failed read stays the store's error, while an absent row and a deleted one both become
// NotFound. Callers may therefore use the returned entity without looking at its deleted flag.
store::Result<store::Entity> live_attachment(store::Store& store, std::string_view id) {
  auto row = store.entities().entity("ATTACHMENT", id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->deleted) return std::unexpected(not_found(fmt::format("файл {} не найден в копии", id)));
  return std::move(**row);
}

store::Result<void> target_exists(store::Store& store, std::string_view target) {
  auto found = reply::find_any(store, target);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(not_found(fmt::format("папка {} не найдена в копии", target)));
  return {};
}

}  // namespace

// Callers return this as a successful result holding a 503, not as an Error.
HttpResponse content_unavailable() {
  return kernel::json_response(503, json::dump(Json{{"code", kContentUnavailable},
                                                   {"message", kContentNotCopiedText},
                                                   {"offline", true},
                                                   {"success", false}}));
}

// The id and type come from the arguments: an "id" in the body is dropped, and "updatedAt" is
// overwritten with the local clock.
store::Result<HttpResponse> update_entity(disk::Disk& disk, std::string_view entity_type, std::string_view id,
                                          std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  object->erase("id");
  if (entity_type == "ATTACHMENT") {
    // For attachments "name" wins over "originalFileName" and both stay in the change:
    // {"name":"b.txt","originalFileName":"a.txt"} is queued with "b.txt" under both.
    if (const Json* name = json::find(*object, "name")) (*object)["originalFileName"] = *name;
  }
  (*object)["updatedAt"] = reply::iso_ms(store::now_ms());

  store::Change change;
  change.operation = store::Operation::Update;
  change.entity_type = std::string(entity_type);
  change.entity_id = std::string(id);
  change.data = std::move(*object);
  // The row is read in the transaction that queues the change: an answer that cannot be given leaves
  // nothing queued.
  std::optional<store::Entity> after;
  auto queued = disk.change_with(std::move(change), [&](store::Tx& tx) -> store::Result<void> {
    auto row = disk.store()->entities().entity_tx(tx, entity_type, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(not_found(std::string(id)));
    // Moved out so the row outlives the transaction. The callback's other paths return errors, so
    // once the change has succeeded the row is set and can be dereferenced.
    after = std::move(**row);
    return {};
  });
  if (!queued) return std::unexpected(std::move(queued.error()));
  return reply::local_json(offline_view(*after));
}

// No row is looked up here, and the answer carries no entity, only the success mark.
store::Result<HttpResponse> delete_entity(disk::Disk& disk, std::string_view entity_type, std::string_view id) {
  store::Change change;
  change.operation = store::Operation::Delete;
  change.entity_type = std::string(entity_type);
  change.entity_id = std::string(id);
  if (auto queued = disk.change(std::move(change)); !queued) return std::unexpected(std::move(queued.error()));
  return reply::local_json(Json{{"offline", true}, {"success", true}});
}

store::Result<HttpResponse> rename_attachment(disk::Disk& disk, std::string_view id, const kernel::Target& target) {
  const auto given = target.param("newName");
  const std::string name = given ? trimmed(*given) : std::string();
  if (name.empty()) return std::unexpected(Error(error::BadRequest{"нет newName"}));
  // The update below checks only that a row exists, so a deleted attachment has to be refused
  // here.
  if (auto live = live_attachment(*disk.store(), id); !live) return std::unexpected(std::move(live.error()));
  return update_entity(disk, "ATTACHMENT", id, json::dump(Json{{"originalFileName", name}}));
}

store::Result<HttpResponse> move_attachment(disk::Disk& disk, std::string_view id, std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  auto parent = json::get_str(*object, "parentId");
  if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  auto store = disk.store();
  if (auto live = live_attachment(*store, id); !live) return std::unexpected(std::move(live.error()));
  if (auto found = target_exists(*store, *parent); !found) return std::unexpected(std::move(found.error()));
  const std::string parent_type = items::resolve_parent_type(*store, *parent, json::find(*object, "parentType"));
  auto workspace_read = reply::workspace_of(disk, *parent);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  const std::optional<std::string> workspace = std::move(*workspace_read);
  // Moving into a folder needs the right to create an attachment there, checked against the
  // destination's workspace and not the source's.
  if (auto ok = disk.check_at(*parent, workspace, perm::action_for("ATTACHMENT", store::Operation::Create)); !ok)
    return std::unexpected(std::move(ok.error()));
  // Only these members and "order" are taken from the body; anything else sent with a move is
  // ignored.
  Json patch{{"parentId", std::string(*parent)}, {"parentType", parent_type}};
  // A null "order" counts as absent, so it does not overwrite the stored one.
  if (const Json* order = json::find(*object, "order"); order && !order->is_null()) patch["order"] = *order;
  return update_entity(disk, "ATTACHMENT", id, json::dump(patch));
}

store::Result<HttpResponse> duplicate_attachment(disk::Disk& disk, std::string_view id, const kernel::Target& request) {
  auto store = disk.store();
  auto source = live_attachment(*store, id);
  if (!source) return std::unexpected(std::move(source.error()));

  std::string target;
  // A missing or blank parentId puts the duplicate beside its source; a source without a parent
  // then makes the request a BadRequest.
  if (auto given = request.param("parentId"); given && !trimmed(*given).empty()) {
    target = *given;
  } else if (source->parent_id) {
    target = *source->parent_id;
  } else {
    return std::unexpected(Error(error::BadRequest{"у файла нет папки"}));
  }
  if (auto found = target_exists(*store, target); !found) return std::unexpected(std::move(found.error()));
  // Kept outside the if because the resolver receives a pointer to it; without a parentType it
  // receives null.
  std::optional<Json> given_type;
  if (auto t = request.param("parentType")) given_type = Json(*t);
  const std::string parent_type =
      items::resolve_parent_type(*store, target, given_type ? &*given_type : nullptr);

  auto content = store->caches().content(source->id);
  if (!content) return std::unexpected(std::move(content.error()));
  // The order matters: each test guards the dereference in the next. A recorded hash is not
  // enough, the blob itself must be held too.
  if (!*content || !(*content)->blob || !disk.blobs().has(*(*content)->blob)) return content_unavailable();

  blobs::Blob blob;
  blob.sha256 = *(*content)->blob;
  // The size recorded with the content is preferred, then the row's "fileSize". Negative values
  // are skipped because the unsigned cast would turn -1 into 18446744073709551615; with neither
  // usable, the size keeps its default.
  if ((*content)->size && *(*content)->size >= 0) {
    blob.size = static_cast<std::uint64_t>(*(*content)->size);
  } else if (auto size = json::get_i64(source->data, "fileSize"); size && *size >= 0) {
    blob.size = static_cast<std::uint64_t>(*size);
  }
  std::string file_name = "file";
  // The first key holding a string wins, so "originalFileName" hides the other two; "file" remains
  // when none does.
  for (auto key : {"originalFileName", "fileName", "name"}) {
    if (auto text = json::get_str(source->data, key)) {
      file_name = std::string(*text);
      break;
    }
  }
  std::optional<std::string> content_type;
  if (auto text = json::get_str(source->data, "contentType")) content_type = std::string(*text);

  auto workspace_read = disk.workspace_of(target);

  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));

  const std::optional<std::string> workspace = std::move(*workspace_read);
  if (auto ok = disk.check_at(target, workspace, perm::action_for("ATTACHMENT", store::Operation::Create)); !ok)
    return std::unexpected(std::move(ok.error()));
  // The new attachment refers to the content by its hash and size; the bytes are not read here.
  auto made = disk.create_file_blob(target, parent_type, file_name, content_type, blob, workspace);
  if (!made) return std::unexpected(std::move(made.error()));
  // Read back so that the answer shows the row as stored, under its new id.
  auto row = store->entities().entity("ATTACHMENT", made->attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(not_found(made->attachment_id));

  return kernel::json_response(201, json::dump(offline_view(**row)));
}

}  // namespace q7::sync::api
