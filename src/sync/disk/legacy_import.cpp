// Taking in the earlier product's unsent operations and attachment files. Files are stored first (a
// blob keeps its pin until the rows naming it are committed, so no collection in between takes it);
// then every operation and file is recorded in one transaction, so a bad operation leaves the store
// as it was. Operation ids and the ids of file uploads are stable: importing again queues nothing twice.
#include "kernel/http.h"
#include "kernel/text.h"
#include "sync/disk/decimal.h"
#include "sync/disk/disk.h"
#include "sync/store/queue.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <algorithm>

namespace q7::sync::disk {
namespace {

using kernel::json::Json;
using store::Result;
using store::Tx;

constexpr std::string_view kRefuseOwner = "перенос принадлежит другой учётной записи";
// Characters of the blob's hash in the op id of a file upload.
constexpr std::size_t kUploadHashChars = 16;

void count(ImportCounts& counts, const store::Enqueued& answer) {
  if (answer.kind == store::Enqueued::Kind::Duplicate) {
    ++counts.already_queued;
  } else {
    ++counts.queued;
  }
}

Result<void> import_op(Tx& tx, const store::Store& store, LegacyOp& op, ImportCounts& counts) {
  auto operation = store::Operation::parse(op.operation);
  if (!operation) return std::unexpected(std::move(operation.error()));
  store::Change change;
  change.operation = *operation;
  change.entity_type = std::move(op.entity_type);
  change.entity_id = std::move(op.entity_id);
  change.data = std::move(op.data);
  change.base_version = op.base_version;
  change.workspace_id = std::move(op.workspace_id);
  change.op_id = std::move(op.id);
  auto answer = store.queue().enqueue_tx(tx, std::move(change));
  if (!answer) return std::unexpected(std::move(answer.error()));
  count(counts, *answer);
  if (answer->kind != store::Enqueued::Kind::New || !op.device_id) return {};
  // The device mark also keeps later local edits from being folded into the earlier product's work.
  auto device = kernel::text::trim_white(*op.device_id);
  if (device.empty()) return {};
  return store.queue().set_op_device_tx(tx, answer->seq, device);
}

Result<void> import_file(Tx& tx, const store::Store& store, const LegacyFile& file, const blobs::Blob& blob,
                         std::string_view entity_type, ImportCounts& counts) {
  if (!file.upload) {
    // A copy of the node's content: it serves as the attachment's downloaded content.
    return store.caches().put_content_tx(tx, file.attachment_id, file.version, blob.sha256,
                             static_cast<std::int64_t>(blob.size), false);
  }
  auto stored = store.entities().entity_tx(tx, entity_type, file.attachment_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<std::int64_t> base = file.version ? parse_decimal_i64(*file.version) : std::nullopt;
  if (!base && *stored) base = (*stored)->version;

  store::Change change;
  change.operation = store::Operation::Content;
  change.entity_type = entity_type;
  change.entity_id = file.attachment_id;
  change.data = Json{{"size", blob.size}, {"sha256", blob.sha256}};
  change.base_version = base;
  change.blob = blob.sha256;
  change.workspace_id = file.workspace_id;
  change.op_id =
      fmt::format("legacy-upload-{}-{}", file.attachment_id, blob.sha256.substr(0, kUploadHashChars));
  auto answer = store.queue().enqueue_tx(tx, std::move(change));
  if (!answer) return std::unexpected(std::move(answer.error()));
  count(counts, *answer);
  return {};
}

}  // namespace

Result<ImportCounts> Disk::import_legacy(std::vector<LegacyOp> ops, const std::vector<LegacyFile>& files,
                                         std::string_view file_entity_type) {
  ImportCounts counts;
  std::vector<blobs::Blob> stored;
  stored.reserve(files.size());
  for (const auto& file : files) {
    auto blob = blobs_.put_file(file.path);
    if (!blob) return std::unexpected(std::move(blob.error()));
    ++counts.files;
    counts.bytes += blob->size;
    stored.push_back(std::move(*blob));
  }
  std::stable_sort(ops.begin(), ops.end(),
                   [](const LegacyOp& a, const LegacyOp& b) { return a.seq < b.seq; });

  const store::Store& store = *store_;
  return store_->with_tx([&](Tx& tx) -> Result<ImportCounts> {
    ImportCounts done = counts;
    for (auto& op : ops) {
      if (auto ok = import_op(tx, store, op, done); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (auto ok = import_file(tx, store, files[i], stored[i], file_entity_type, done); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    return done;
  });
}

Result<ImportCounts> Disk::import_legacy_owned(std::string_view owner, std::vector<LegacyOp> ops,
                                               const std::vector<LegacyFile>& files,
                                               std::string_view file_entity_type) {
  auto user = store_->meta("user_id");
  if (!user) return std::unexpected(std::move(user.error()));
  if (*user && !kernel::text::iequals_ascii(**user, kernel::text::trim_white(owner))) {
    return std::unexpected(Error(error::Forbidden{kRefuseOwner}));
  }
  return import_legacy(std::move(ops), files, file_entity_type);
}

}  // namespace q7::sync::disk
