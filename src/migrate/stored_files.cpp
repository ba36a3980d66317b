#include "migrate/stored_files.h"

#include "migrate/constants.h"
#include "sync/disk/disk.h"

namespace q7::migrate {

namespace json = kernel::json;

std::optional<std::int64_t> data_version(const json::Json& data) {
  const json::Json* v = json::find(data, "version");
  return v ? json::as_i64(*v) : std::nullopt;
}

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
    if (const json::Json* data = snapshot.entity(kAttachmentType, f.attachment_id)) {
      if (auto v = data_version(*data)) version_key = std::to_string(*v);
    }
    if (auto put = store.put_content_tx(tx, f.attachment_id, version_key, f.blob.sha256,
                                        static_cast<std::int64_t>(f.blob.size), local);
        !put) {
      return put;
    }
  }
  return {};
}

}  // namespace q7::migrate
