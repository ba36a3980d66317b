// Attachments made on this computer. The node gives the author of a new item an owner role and an
// edit permission; made offline, the item gets both here, queued with it, so that its author may go
// on changing it before the node has ever seen it.
#include "kernel/optional_view.h"
#include "kernel/text.h"
#include "sync/disk/disk.h"
#include "sync/disk/content_types.h"
#include "sync/store/store.h"
#include "sync/store/queue.h"

namespace q7::sync::disk {
namespace {

using kernel::json::Json;
using store::Result;
using store::Tx;

constexpr std::string_view kAttachment = "ATTACHMENT";

// Fills in what the Create and Content entries of a new file have in common. `blob` is left for
// the caller to set, and without a workspace the change keeps its default `workspace_id`.
store::Change new_change(store::Operation operation, std::string_view entity_type, std::string_view id,
                         Json data, std::optional<std::string_view> workspace_id) {
  store::Change change;
  change.operation = operation;
  change.entity_type = entity_type;
  change.entity_id = id;
  change.data = std::move(data);
  if (workspace_id) change.workspace_id = std::string(*workspace_id);
  return change;
}

}  // namespace

Result<NewFile> Disk::create_file(std::string_view parent_id, std::string_view parent_type,
                                  std::string_view file_name, std::optional<std::string_view> content_type,
                                  const std::filesystem::path& file) {
  // A failed lookup ends the call, while a parent without a workspace goes on with none and is
  // left to the access check.
  auto workspace_read = workspace_of(parent_id);
  if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
  const std::optional<std::string> workspace = std::move(*workspace_read);
  // The view points into `workspace`, so that string has to stay alive and unchanged until the
  // last call below returns.
  const auto workspace_view = kernel::optional_view(workspace);
  // Checked before the file is put into the blob store, so a refused creation stores no bytes.
  if (auto ok = check_at(parent_id, workspace_view, perm::Action::Create); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto blob = blobs_.put_file(file);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return create_file_blob(parent_id, parent_type, file_name, content_type, *blob, workspace_view);
}

// Makes no access check of its own: `create_file` does it first, and any other caller has to do
// the same.
Result<NewFile> Disk::create_file_blob(std::string_view parent_id, std::string_view parent_type,
                                       std::string_view file_name,
                                       std::optional<std::string_view> content_type, const blobs::Blob& blob,
                                       std::optional<std::string_view> workspace_id) {
  // One id ties together the Create entry, the owner role and the Content entry.
  const std::string id = store::new_local_id();
  const std::int64_t now = store::now_ms();
  // `now` is read once, so createdAt, updatedAt and the owner role carry the same moment.
  Json attachment = {{"id", id},
                     {"originalFileName", file_name},
                     {"fileName", file_name},
                     {"contentType", content_type ? *content_type : content_type_for(file_name)},
                     {"fileSize", blob.size},
                     {"parentId", parent_id},
                     {"parentType", kernel::text::to_upper(parent_type)},
                     {"createdAt", now},
                     {"updatedAt", now}};
  Json content = {{"size", blob.size}, {"sha256", blob.sha256}, {"fileName", file_name}};

  const store::Store& store = *store_;
  // The two queue entries and the owner role share one transaction. The lambda moves `attachment`
  // and `content` out, so it can do its work only once.
  return store_->with_tx([&](Tx& tx) -> Result<NewFile> {
    auto created = store.queue().enqueue_tx(
        tx,
        new_change(store::Operation::Create, kAttachment, id, std::move(attachment), workspace_id));
    if (!created) return std::unexpected(std::move(created.error()));
    if (auto owned = store.entities().owner_role_tx(tx, id, workspace_id, now); !owned) {
      return std::unexpected(std::move(owned.error()));
    }
    auto change = new_change(store::Operation::Content, kAttachment, id, std::move(content), workspace_id);
    // The entry names its blob by hash in its own field, besides the sha256 inside its data.
    change.blob = blob.sha256;
    if (auto queued = store.queue().enqueue_tx(tx, std::move(change)); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
    // When the queue reports the Create as cancelled, the new id comes back with an empty op_id,
    // so a caller must not take op_id as always filled.
    const bool cancelled = created->kind == store::Enqueued::Kind::Cancelled;
    return NewFile{id, cancelled ? std::string() : created->op_id};
  });
}

}  // namespace q7::sync::disk
