// Attachments made on this computer. The node gives the author of a new item an owner role and an
// edit permission; made offline, the item gets both here, queued with it, so that its author may go
// on changing it before the node has ever seen it.
#include "kernel/text.h"
#include "sync/disk/disk.h"
#include "sync/files/files.h"
#include "sync/queue/queue.h"
#include "sync/store/lift.h"

namespace q7::sync {
namespace {

using kernel::json::Json;
using store::Result;
using store::Tx;

constexpr std::string_view kAttachment = "ATTACHMENT";
constexpr std::string_view kRole = "ROLE";
constexpr std::string_view kPermission = "PERMISSION";

constexpr std::string_view kAccountUser = "SELECT value FROM meta WHERE key='user_id'";
// Changes the stored row only, not the queued operation, and finds nothing to change until that
// row exists.
constexpr std::string_view kHangUnder = "UPDATE entities SET parent_id=?3 WHERE entity_type=?1 AND id=?2";

// The members the node gives both access rows of a new item.
Json access_row(std::string_view id, std::string_view item_id, std::string_view user_id, std::int64_t at_ms) {
  // Both dates start from the same `at_ms`, and `deletedAt` is 0 while the row is live. The access
  // is given to a user, so `groupId` stays null.
  return Json{{"id", id},          {"workspaceItemId", item_id}, {"userId", user_id}, {"groupId", nullptr},
              {"version", 0},      {"deleted", false},           {"deletedAt", 0},    {"createdAt", at_ms},
              {"updatedAt", at_ms}};
}

// Leaves `blob` unset; a Content change has to fill it in afterwards. Without a workspace the
// change's own `workspace_id` is left as it was constructed.
queue::Change new_change(store::Operation operation, std::string_view entity_type, std::string_view id,
                         Json data, std::optional<std::string_view> workspace_id) {
  queue::Change change;
  change.operation = operation;
  change.entity_type = entity_type;
  change.entity_id = id;
  change.data = std::move(data);
  if (workspace_id) change.workspace_id = std::string(*workspace_id);
  return change;
}

}  // namespace

// Reads the user first, then queues the role and the permission, and records the local role last,
// once both are queued. The first failure is returned at once to the caller's transaction.
Result<void> owner_role_tx(Tx& tx, const store::Store& store, std::string_view item_id,
                           std::optional<std::string_view> workspace_id, std::int64_t at_ms) {
  auto stored = store::detail::lift_optional(tx.conn().query_one<std::optional<std::string>>(kAccountUser));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // There are two kinds of absence here: no meta row at all, and a row whose value is NULL.
  // Neither is an error, so the item is still created.
  if (!*stored || !**stored) return {};
  const std::string user_id(kernel::text::trim_white(***stored));
  // Without a known user there is nobody to own the item: it stays without access rows.
  if (user_id.empty()) return {};

  Json role = access_row(store::new_local_id(), item_id, user_id, at_ms);
  role["roleType"] = kOwnerRole;
  Json permission = access_row(store::new_local_id(), item_id, user_id, at_ms);
  permission["accessRight"] = "EDIT";
  permission["accessType"] = "PRIVATE";
  permission["methodChain"] = Json::array({"NONE"});

  // Each access row is queued as a creation of its own and hangs under the new item.
  auto queue_under_item = [&](std::string_view type, Json data) -> Result<void> {
    // The id is copied out because `data` is moved into the change just below, while the update
    // after it still needs the id.
    const std::string id = data["id"].get<std::string>();
    auto queued = queue::enqueue_tx(
        tx, store, new_change(store::Operation::Create, type, id, std::move(data), workspace_id));
    if (!queued) return std::unexpected(std::move(queued.error()));
    // The access row's data names its item as `workspaceItemId` and has no `parentId`, so the
    // parent is written on the stored row, after enqueue_tx.
    return store::detail::lift_changed(tx.conn().execute(kHangUnder, type, id, item_id));
  };
  if (auto ok = queue_under_item(kRole, std::move(role)); !ok) return ok;
  if (auto ok = queue_under_item(kPermission, std::move(permission)); !ok) return ok;
  return store.set_role(tx, item_id, kOwnerRole);
}

Result<NewFile> Disk::create_file(std::string_view parent_id, std::string_view parent_type,
                                  std::string_view file_name, std::optional<std::string_view> content_type,
                                  const std::filesystem::path& file) {
  // The view points into `workspace`, which has to live until create_file_blob returns.
  const auto workspace = workspace_of(parent_id);
  const auto workspace_view = workspace ? std::optional<std::string_view>(*workspace) : std::nullopt;
  // Checked before the file is put into the blob store, so a refused creation stores no blob.
  if (auto ok = check_at(parent_id, workspace_view, perm::Action::Create); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto blob = blobs_.put_file(file);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return create_file_blob(parent_id, parent_type, file_name, content_type, *blob, workspace_view);
}

// Expects the blob to be stored already and the right to create to be checked, as create_file
// does. The new attachment becomes two changes under one id: Create carries its description,
// Content its bytes by hash.
Result<NewFile> Disk::create_file_blob(std::string_view parent_id, std::string_view parent_type,
                                       std::string_view file_name,
                                       std::optional<std::string_view> content_type, const blobs::Blob& blob,
                                       std::optional<std::string_view> workspace_id) {
  const std::string id = store::new_local_id();
  // One clock reading serves the attachment and its access rows, so their dates agree.
  const std::int64_t now = store::now_ms();
  // A content type that is passed in is kept as given, even an empty one; only an absent one is
  // worked out from the name, where "Scan.PDF" is looked up as "pdf". A parent type of "folder" is
  // stored as "FOLDER".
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
  return store_->with_tx([&](Tx& tx) -> Result<NewFile> {
    auto created = queue::enqueue_tx(
        tx, store,
        new_change(store::Operation::Create, kAttachment, id, std::move(attachment), workspace_id));
    if (!created) return std::unexpected(std::move(created.error()));
    // The order of the queue calls is the item, its role, its permission, then its content: four
    // changes with a known user, two without. Everything after the first refers to the id that the
    // first one creates.
    if (auto owned = owner_role_tx(tx, store, id, workspace_id, now); !owned) {
      return std::unexpected(std::move(owned.error()));
    }
    auto change = new_change(store::Operation::Content, kAttachment, id, std::move(content), workspace_id);
    // The hash is given twice: in the data as `sha256` and here, where the change itself names its
    // blob.
    change.blob = blob.sha256;
    if (auto queued = queue::enqueue_tx(tx, store, std::move(change)); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
    // The operation id returned is that of the creation, not of the content. When enqueue_tx
    // reports the creation as cancelled, the id is empty, so callers must take an empty id as no
    // operation to follow.
    const bool cancelled = created->kind == queue::Enqueued::Kind::Cancelled;
    return NewFile{id, cancelled ? std::string() : created->op_id};
  });
}

}  // namespace q7::sync
