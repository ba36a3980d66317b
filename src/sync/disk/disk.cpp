// Opening an account's data, the role check in front of every local change, and the contents of
// attachments.
#include "sync/disk/disk.h"

#include "kernel/fs.h"
#include "kernel/optional_view.h"
#include "sync/disk/decimal.h"
#include "sync/store/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace q7::sync::disk {
namespace {

namespace db = kernel::db;
using kernel::json::Json;
using store::Result;

// Opens the database and the blob store of one account folder as a pair, and puts a role check in
// front of the local changes it queues. A change first gets its workspace resolved, then passes
// check_at, then enters the queue. New content takes the same route, except that its bytes are
// stored as a blob before queueing and the operation names that blob by hash. Content lookups go
// the other way: from the attachment's content row to the blob's hash, then to the file on disk.
constexpr std::string_view kAccounts = "accounts";
constexpr std::string_view kDatabase = "sync.db";
constexpr std::string_view kBlobs = "blobs";
// The store's page: the least a write of it takes on the disk.
constexpr std::uint64_t kStorePage = 4096;

constexpr std::string_view kRoleRefuses = "роль не позволяет это действие";
constexpr std::string_view kNoAccess = "нет доступа";
constexpr std::string_view kAccessClosed = "доступ закрыт";

}  // namespace

// With key "a.b/c" the result ends in accounts/a_b_c: a separator inside the key cannot add a
// folder level.
std::filesystem::path Disk::account_dir(const std::filesystem::path& base, std::string_view key) {
  return base / kAccounts / blobs::safe_name(key);
}

// Drops the reason of a failed reading and keeps only the fact that there is no number. It is also
// the store's default probe in open_with.
std::optional<std::uint64_t> Disk::free_space_probe(const std::filesystem::path& folder) {
  auto free = kernel::fs::free_space(folder);
  if (!free) return std::nullopt;
  return *free;
}

Result<Disk> Disk::open(const std::filesystem::path& folder, blobs::BlobOptions blob_options) {
  return open_with(folder, false, std::move(blob_options));
}

Result<Disk> Disk::open_checked(const std::filesystem::path& folder, blobs::BlobOptions blob_options) {
  return open_with(folder, true, std::move(blob_options));
}

Result<Disk> Disk::open_with(const std::filesystem::path& folder, bool checked,
                             blobs::BlobOptions blob_options) {
  // The folder has to exist first, because both the database file and the blob folder are opened
  // inside it.
  if (auto made = kernel::fs::ensure_dir(folder, 0777); !made)
    return std::unexpected(Error::from_fs(made.error()));
  // The store and the blobs share the folder's volume: a blob store told its room by its caller
  // measures the store's room the same way.
  store::FreeSpaceProbe probe = &Disk::free_space_probe;
  // Copied rather than moved: blob_options is handed on whole to the blob store below, which still
  // needs its probe.
  if (blob_options.free_space) probe = blob_options.free_space;
  auto store = store::Store::open(folder / kDatabase, store::OpenOptions{.free_space = std::move(probe), .checked = checked});
  if (!store) return std::unexpected(std::move(store.error()));
  // On failure the store just opened is let go here, which closes it.
  auto blobs = blobs::BlobStore::open(folder / kBlobs, std::move(blob_options));
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return Disk(std::move(*store), std::move(*blobs));
}

// --- Roles ----------------------------------------------------------------------------------------

Result<std::optional<perm::Role>> Disk::role_at(std::optional<std::string_view> entity_id,
                                                std::optional<std::string_view> workspace_id) {
  // Starts as a success holding no role, so a call with neither id answers "none" without a query.
  // When both ids are given the entity decides, and the workspace is only passed along to its
  // lookup.
  Result<std::optional<std::string>> text = std::optional<std::string>{};
  if (entity_id) {
    text = store_->entities().role_for(*entity_id, workspace_id);
  } else if (workspace_id) {
    text = store_->entities().role(*workspace_id);
  }
  if (!text) return std::unexpected(std::move(text.error()));
  // No role on record is a valid answer and is kept apart from a failed read: check_at goes on to
  // other tests for the first and stops at the second.
  if (!*text) return std::optional<perm::Role>{};
  return perm::Role::parse(**text);
}

Result<void> Disk::check_at(std::optional<std::string_view> entity_id,
                            std::optional<std::string_view> workspace_id, perm::Action action) {
  auto role = role_at(entity_id, workspace_id);
  if (!role) return std::unexpected(std::move(role.error()));
  // A known role settles the question either way. The tests below run only when none is known.
  if (*role) {
    if (!perm::allows(**role, action)) return std::unexpected(Error(error::Forbidden{kRoleRefuses}));
    return {};
  }
  // Without a role the action no longer matters: the entity passes if it is stored here and its
  // access was not reported lost. The two refusals carry different texts, so the user can tell an
  // unknown entity from a closed one.
  if (entity_id) {
    // A read that fails is neither a refusal nor a permission: the caller answers with the store's error.
    auto stored = store_->entities().entity_stored(*entity_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(Error(error::Forbidden{kNoAccess}));
    auto lost = store_->conflicts().access_lost(*entity_id);
    if (!lost) return std::unexpected(std::move(lost.error()));
    if (*lost) return std::unexpected(Error(error::Forbidden{kAccessClosed}));
    return {};
  }
  // A workspace named alone has no stored entity to vouch for it, so an unknown role there means
  // refusal.
  if (workspace_id) return std::unexpected(Error(error::Forbidden{kNoAccess}));
  return {};
}

// --- Changes --------------------------------------------------------------------------------------

Result<store::Enqueued> Disk::change(store::Change change) {
  // The null pointer becomes an empty std::function, which change_with reads as having no
  // follow-up step.
  return change_with(std::move(change), nullptr);
}

Result<store::Enqueued> Disk::change_with(store::Change change,
                                          const std::function<Result<void>(store::Tx&)>& then) {
  const auto action = perm::action_for(change.entity_type, change.operation);
  // A creation is checked where it is made, at its parent; everything else at the entity itself.
  std::optional<std::string> at;
  if (change.operation == store::Operation::Create) {
    // A creation without data, or whose data names no parent, leaves this empty, and the check
    // then rests on the workspace alone.
    if (change.data) at = store::parent_of(*change.data);
  } else {
    at = change.entity_id;
  }
  // A copy for the role check only: a workspace found in the stored entity below is not written
  // back into the queued change.
  std::optional<std::string> workspace = change.workspace_id;
  if (!workspace) {
    auto stored = store_->entities().entity(change.entity_type, change.entity_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) workspace = (*stored)->workspace_id;
  }
  if (auto ok = check_at(kernel::optional_view(at), kernel::optional_view(workspace), action); !ok)
    return std::unexpected(std::move(ok.error()));
  if (!then) return store_->queue().enqueue(std::move(change));
  return store_->with_tx([&](store::Tx& tx) -> Result<store::Enqueued> {
    // The transaction variant is needed here so that the queued row and the work of `then` share
    // one commit.
    auto queued = store_->queue().enqueue_tx(tx, std::move(change));
    if (!queued) return queued;
    // Returning the error from inside the transaction is what undoes the row queued just above.
    if (auto done = then(tx); !done) return std::unexpected(std::move(done.error()));
    return queued;
  });
}

Error Disk::with_sizes(Error e, std::uint64_t need) const {
  const auto* full = e.get<error::DiskFull>();
  // Both sizes at zero mark an error that came without them. If either is set, the error already
  // has its measurements and they are kept.
  if (full == nullptr || full->need != 0 || full->free != 0) return e;
  // A read-only store's refusal already says what the store is; the room measured now has nothing to
  // do with it (freed space does not make the store writable before it is opened again).
  if (store_->read_only()) return e;
  const std::uint64_t free = blobs_.free_space();
  // A need of 100 bytes with 2000 free is reported as 4096 needed and 2000 free. The largest
  // 64-bit value stands for a reading that failed, and is shown as 0 rather than as a huge amount
  // of room.
  return Error(error::DiskFull{std::max(need, kStorePage),
                               free == std::numeric_limits<std::uint64_t>::max() ? 0 : free});
}

Result<std::optional<std::string>> Disk::workspace_of(std::string_view entity_id) {
  return store_->entities().workspace_of(entity_id);
}

// --- Contents -------------------------------------------------------------------------------------

Result<bool> Disk::has_content(std::string_view attachment_id) {
  auto row = store_->caches().content(attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // The order of the tests guards each dereference, and a row whose file is gone counts as no
  // content.
  return *row && (*row)->blob && blobs_.has(*(*row)->blob);
}

Result<std::optional<std::filesystem::path>> Disk::content_path(std::string_view attachment_id) {
  auto row = store_->caches().content(attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row, a row without a blob and a missing file all answer none; only a failed read of
  // the row is an error.
  if (!*row || !(*row)->blob || !blobs_.has(*(*row)->blob)) return std::optional<std::filesystem::path>{};
  // The row found (under the node's id when a replaced local id was asked for) is marked used; that
  // only steers clean-up, so a failure must not keep the file from opening.
  (void)store_->caches().touch_content((*row)->attachment_id);
  return blobs_.path(*(*row)->blob);
}

Result<std::optional<std::filesystem::path>> Disk::stored_content_path(std::string_view attachment_id) {
  auto row = store_->caches().content(attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !(*row)->blob || !blobs_.has(*(*row)->blob)) return std::optional<std::filesystem::path>{};
  return blobs_.path(*(*row)->blob);
}

Result<std::optional<std::int64_t>> Disk::content_base(std::string_view attachment_id) {
  auto row = store_->caches().content(attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  // Content changed here is based on what its queued upload says, so the queue is asked before the
  // row's version key.
  if ((*row)->local) {
    auto ops = store_->queue().ops();
    if (!ops) return std::unexpected(std::move(ops.error()));
    // Searched from the back, so with two queued contents based on 5 and then 7 the answer is 7.
    auto newest = std::find_if(ops->rbegin(), ops->rend(), [&](const store::Op& op) {
      return op.operation == store::Operation::Content && op.entity_id == attachment_id;
    });
    if (newest != ops->rend()) return newest->base_version;
  }
  // Also reached for local content that has no queued upload left. A key of "12" gives 12, while
  // "latest" gives none rather than an error.
  if (!(*row)->version_key) return std::optional<std::int64_t>{};
  return parse_decimal_i64(*(*row)->version_key);
}

Result<store::Enqueued> Disk::save_content(std::string_view entity_type, std::string_view attachment_id,
                                           const std::filesystem::path& file,
                                           std::optional<std::int64_t> base) {
  return save_hashed_content(entity_type, attachment_id, file, std::nullopt, base);
}

Result<store::Enqueued> Disk::save_hashed_content(std::string_view entity_type, std::string_view attachment_id,
                                                  const std::filesystem::path& file,
                                                  std::optional<blobs::Blob> hashed,
                                                  std::optional<std::int64_t> base) {
  // Read only for the workspace, which lets the role check fall back on it when the entity has no
  // role of its own.
  auto stored = store_->entities().entity(entity_type, attachment_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto workspace = *stored ? (*stored)->workspace_id : std::nullopt;
  // Checked before the file is stored, so a refused edit leaves no blob behind and does not move
  // the caller's file.
  if (auto ok = check_at(attachment_id, kernel::optional_view(workspace), perm::Action::Edit); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto blob = hashed ? blobs_.put_hashed_file(file, std::move(*hashed)) : blobs_.put_file(file);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // `blob` stays alive through this call, which keeps its pin until the operation naming it is
  // queued; a clean-up running meanwhile would otherwise see an unreferenced file.
  return queue_content_blob(entity_type, attachment_id, *blob, base, std::nullopt);
}

Result<store::Enqueued> Disk::queue_content_blob(std::string_view entity_type, std::string_view attachment_id,
                                                 const blobs::Blob& blob, std::optional<std::int64_t> base,
                                                 std::optional<std::string_view> file_name) {
  auto stored = store_->entities().entity(entity_type, attachment_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (base) {
    // A content upload that finished meanwhile moved the node past the base the caller knew.
    auto pushed = store_->meta(fmt::format("content_pushed:{}", attachment_id));
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    if (*pushed) {
      // The later version wins: base 5 with "7" recorded becomes 7, and with "4" it stays 5. A
      // recorded text that is not a number is ignored.
      if (auto value = parse_decimal_i64(**pushed)) base = std::max(*base, *value);
    }
  } else if (*stored) {
    // Without a base from the caller the stored entity's version is taken; if the entity is not
    // stored either, the change is queued with no base.
    base = (*stored)->version;
  }
  Json data = {{"size", blob.size}, {"sha256", blob.sha256}};
  if (file_name) data["fileName"] = *file_name;
  // A local id that the node has since replaced is turned into the current one, so the operation
  // is queued under the id now in use.
  auto id = store_->entities().resolve_id(attachment_id);
  if (!id) return std::unexpected(std::move(id.error()));

  store::Change change;
  change.operation = store::Operation::Content;
  change.entity_type = entity_type;
  change.entity_id = std::move(*id);
  change.data = std::move(data);
  change.base_version = base;
  change.blob = blob.sha256;
  if (*stored) change.workspace_id = (*stored)->workspace_id;
  return store_->queue().enqueue(std::move(change));
}

Result<std::uint64_t> Disk::gc() {
  // Pruned before the live list is read, so the list is built from the conflicts that remain and
  // not from those about to go.
  if (auto pruned = store_->conflicts().prune_conflicts(); !pruned) return std::unexpected(std::move(pruned.error()));
  auto live = store_->caches().live_blobs();
  // Stopping here matters: collecting against a missing or partial list would delete files that
  // rows still name.
  if (!live) return std::unexpected(std::move(live.error()));
  return blobs_.gc(*live);
}

}  // namespace q7::sync::disk
