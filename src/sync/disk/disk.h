// One account's local data: the account database (`sync.db`) and the blob store (`blobs`) in one
// account folder. The rest of the program opens an account's data through `Disk` and makes its local
// changes through it: every change passes the role check before it is queued. It also:
//  - names account folders (`account_dir`) and opens both stores together;
//  - finds an entity's workspace, and where an attachment's content lies and which version it is
//    based on;
//  - stores changed and new files and queues them (a new attachment comes with the owner role and
//    permission the node would give its author);
//  - keeps the serverless account's local workspace and user;
//  - takes in the earlier product's unsent operations and files;
//  - runs the periodic clean-up of old conflicts and unreferenced blob files.
// A `Disk` is a cheap handle: copies share the store. Every operation is blocking; run it on the
// blocking pool. Several tasks may use one `Disk` at once.
#pragma once
#include "kernel/json.h"
#include "sync/blobs/blob_store.h"
#include "sync/perm/perm.h"
#include "sync/store/queue_types.h"
#include "sync/store/store.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::disk {

// One unsent operation of the earlier product, as the migration hands it over.
struct LegacyOp {
  std::optional<std::int64_t> base_version;
  // The earlier operation's id; it becomes the op id, so a second import finds it already queued.
  std::optional<std::string> id;
  std::string entity_type;
  std::string entity_id;
  // "CREATE", "UPDATE", "DELETE", "CONTENT" or "HTTP", exactly; anything else fails the import.
  std::string operation;
  std::optional<std::string> workspace_id;
  std::optional<std::string> device_id;
  std::optional<kernel::json::Json> data;
  // Order in the earlier queue.
  std::int64_t seq = 0;
};

// One attachment file of the earlier product, already copied where the migration keeps it.
struct LegacyFile {
  std::string attachment_id;
  std::filesystem::path path;
  std::optional<std::string> version;
  std::optional<std::string> workspace_id;
  // True: still has to reach the node; false: a copy of the node's content.
  bool upload = false;
};

// What an import did. Operations (file uploads included) are either queued or found queued already.
struct ImportCounts {
  std::uint64_t queued = 0;
  std::uint64_t already_queued = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
};

// A new attachment and the op id of its creation (empty when the creation was cancelled).
struct NewFile {
  std::string attachment_id;
  std::string op_id;
};

class Disk {
 public:
  template <class T>
  using Result = store::Result<T>;

  // `<base>/accounts/<key>` with every character of the key other than ASCII letters, digits and "-"
  // made "_", so no key leaves the accounts folder. Nothing is created.
  static std::filesystem::path account_dir(const std::filesystem::path& base, std::string_view key);

  // Creates the folder and opens `sync.db` (with every fallback of the store) and `blobs` in it.
  // `open_checked` also runs the integrity check on an existing database and salvages it when it fails.
  static Result<Disk> open(const std::filesystem::path& folder, blobs::BlobOptions blob_options = {});
  static Result<Disk> open_checked(const std::filesystem::path& folder, blobs::BlobOptions blob_options = {});
  // Free bytes of a folder's volume for unprivileged users; none when they cannot be read.
  static std::optional<std::uint64_t> free_space_probe(const std::filesystem::path& folder);

  const std::shared_ptr<store::Store>& store() const { return store_; }
  const blobs::BlobStore& blobs() const { return blobs_; }

  // --- Roles ------------------------------------------------------------------------------------

  // The role at an entity (its own or its nearest ancestor's, else the workspace's), or at a workspace.
  Result<std::optional<perm::Role>> role_at(std::optional<std::string_view> entity_id,
                                            std::optional<std::string_view> workspace_id);
  // Forbidden when the known role refuses the action; without a known role, when the entity is not
  // stored here or its access was reported lost, or when only a workspace is named.
  Result<void> check_at(std::optional<std::string_view> entity_id,
                        std::optional<std::string_view> workspace_id, perm::Action action);

  // --- Changes and contents ---------------------------------------------------------------------

  // Checks the role (a creation at its parent, anything else at the entity), then queues the change.
  Result<store::Enqueued> change(store::Change change);
  // The same, with `then` run in the transaction that queues the change: both are written or neither,
  // so a request that fails after queueing can be sent again without being recorded twice.
  Result<store::Enqueued> change_with(store::Change change,
                                      const std::function<Result<void>(store::Tx&)>& then);
  // The workspace an entity belongs to, found through its parents; none when the walk ends without one.
  Result<std::optional<std::string>> workspace_of(std::string_view entity_id);
  // The attachment's content row names a blob whose file exists.
  Result<bool> has_content(std::string_view attachment_id);
  // Where the attachment's content lies (marking it used), none when not stored.
  Result<std::optional<std::filesystem::path>> content_path(std::string_view attachment_id);
  // The same without marking it used: for a save compared with the copy it replaces. Marking is a
  // durable commit, and on this path it waited on the write-back of the file just saved.
  Result<std::optional<std::filesystem::path>> stored_content_path(std::string_view attachment_id);
  // The node version the stored content is based on.
  Result<std::optional<std::int64_t>> content_base(std::string_view attachment_id);
  // Checks the right to edit, stores the changed file and queues it as the attachment's new content.
  Result<store::Enqueued> save_content(std::string_view entity_type, std::string_view attachment_id,
                                       const std::filesystem::path& file, std::optional<std::int64_t> base);
  // The same for a flushed file hashed while it was written (`hashed`: its digest and length), which
  // is moved into the blob store rather than read again; none: as `save_content`.
  Result<store::Enqueued> save_hashed_content(std::string_view entity_type, std::string_view attachment_id,
                                              const std::filesystem::path& file, std::optional<blobs::Blob> hashed,
                                              std::optional<std::int64_t> base);
  // Queues a stored blob as the attachment's new content (no role check of its own).
  Result<store::Enqueued> queue_content_blob(std::string_view entity_type, std::string_view attachment_id,
                                             const blobs::Blob& blob, std::optional<std::int64_t> base,
                                             std::optional<std::string_view> file_name);
  // Prunes old resolved conflicts and deletes unreferenced blob files; returns the bytes freed.
  Result<std::uint64_t> gc();
  // A full-disk error as the user is shown it: SQLite and the file system say only that the disk is
  // full, so one that came without its sizes gets them here, `need` (at least one page of the store,
  // its smallest write) and the free bytes measured now (0 when they cannot be read). Every other
  // error, a full-disk error that has its sizes, and every error of a read-only store come back as
  // they are.
  Error with_sizes(Error e, std::uint64_t need) const;

  // --- Whole entities made here -----------------------------------------------------------------

  // Checks the right to create under the parent, stores the file and creates the attachment.
  Result<NewFile> create_file(std::string_view parent_id, std::string_view parent_type,
                              std::string_view file_name, std::optional<std::string_view> content_type,
                              const std::filesystem::path& file);
  // Creates an attachment over a stored blob, with its owner role and permission and its content, in
  // one transaction (no role check of its own: callers check first).
  Result<NewFile> create_file_blob(std::string_view parent_id, std::string_view parent_type,
                                   std::string_view file_name, std::optional<std::string_view> content_type,
                                   const blobs::Blob& blob, std::optional<std::string_view> workspace_id);
  // The serverless workspace with its system folders and owner role; returns the "_system.myDisk"
  // folder's id. Repeated calls reuse what exists and only refresh the workspace's name.
  Result<std::string> ensure_local_workspace(std::string_view workspace_id, std::string_view name);
  Result<void> ensure_local_user(std::string_view user_id, std::string_view name,
                                 std::optional<std::string_view> email);

  // --- The earlier product's queue and files ----------------------------------------------------

  // Stores every file first, then queues the operations (by seq) and records the files in one
  // transaction: all or nothing. Running it again on the same data queues nothing twice.
  Result<ImportCounts> import_legacy(std::vector<LegacyOp> ops, const std::vector<LegacyFile>& files,
                                     std::string_view file_entity_type);
  // The same, refused when the store already belongs to another user than `owner`.
  Result<ImportCounts> import_legacy_owned(std::string_view owner, std::vector<LegacyOp> ops,
                                           const std::vector<LegacyFile>& files,
                                           std::string_view file_entity_type);

 private:
  Disk(std::shared_ptr<store::Store> store, blobs::BlobStore blobs)
      : store_(std::move(store)), blobs_(std::move(blobs)) {}
  static Result<Disk> open_with(const std::filesystem::path& folder, bool checked,
                                blobs::BlobOptions blob_options);

  std::shared_ptr<store::Store> store_;
  blobs::BlobStore blobs_;
};

}  // namespace q7::sync::disk
