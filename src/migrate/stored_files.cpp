/*
 * Records files already copied into the blob store as attachment contents and turns snapshot
 * records into the store's entity rows. Both file functions take the same list: make_durable
 * flushes it outside any transaction and has to succeed before the transaction filled by
 * put_contents_tx commits.
 */
#include "migrate/stored_files.h"

#include "migrate/constants.h"
#include "sync/disk/disk.h"

namespace q7::migrate {

namespace json = kernel::json;

Result<void> make_durable(const ::q7::sync::disk::Disk& disk, const std::vector<StoredFile>& files) {
  std::vector<::q7::sync::blobs::Blob> blobs;
  blobs.reserve(files.size());
  for (const StoredFile& f : files) blobs.push_back(f.blob);
  if (auto flushed = disk.blobs().flush(blobs); !flushed) {
    return std::unexpected(MigrateError::rejected(flushed.error().message()));
  }
  return {};
}

::q7::sync::store::Result<void> put_contents_tx(const ::q7::sync::store::Store& store, ::q7::sync::store::Tx& tx,
                                                const local_db::LocalSnapshot& snapshot,
                                                const std::vector<StoredFile>& files, bool local) {
  for (const StoredFile& f : files) {
    std::optional<std::string> version_key;
    // An attachment that the snapshot lacks, or that has no version there, is still recorded, just
    // without a version key. Version 7 gives the key "7".
    if (const local_db::Record* entity = snapshot.entity(kAttachmentType, f.attachment_id)) {
      if (entity->version) version_key = std::to_string(*entity->version);
    }
    if (auto put = store.caches().put_content_tx(tx, f.attachment_id, version_key, f.blob.sha256,
                                        static_cast<std::int64_t>(f.blob.size), local);
        !put) {
      // Rows put for earlier files are still in the transaction at this point, so the caller must
      // not commit it after an error.
      return put;
    }
  }
  return {};
}

::q7::sync::store::EntityText entity_text(const local_db::Record& e) {
  return {.entity_type = e.type,
          .id = e.id,
          .workspace_id = e.type == "WORKSPACE" ? std::optional<std::string_view>(e.id) : e.workspace_id(),
          .parent_id = e.parent_id(),
          .name_lc = e.name_lc(),
          .version = e.version,
          .data = e.json,
          .deleted = e.deleted};
}

}  // namespace q7::migrate
