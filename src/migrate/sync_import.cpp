/*
 * Converts queued operations and files to the form the sync disk imports and hands them over in a
 * single import call. The input is the earlier product's records in sync_import and another
 * store's queue in move_queue. Both then work out from the store's counts how many operations were
 * accepted, keeping upload files out of that number.
 */
#include "migrate/sync_import.h"

#include "kernel/http.h"
#include "kernel/text.h"
#include "migrate/constants.h"
#include "sync/perm/field_rights.h"

#include <algorithm>
#include <set>

namespace q7::migrate::sync_import {

namespace disk = sync::disk;
using kernel::json::Json;

namespace {

// Only a refusal of kind Forbidden gets the prefix, so callers can tell a foreign owner from other
// failures by the text alone.
std::string store_error_text(const sync::error::Error& e) {
  if (e.kind() == sync::error::Kind::Forbidden) return std::string(kForeignOwner) + ": " + e.message();
  return e.message();
}

}  // namespace

std::optional<std::int64_t> legacy_base_version(std::optional<std::string_view> operation,
                                                std::optional<std::int64_t> version) {
  if (!operation) return version;
  const std::string op = kernel::text::ascii_upper(*operation);
  if (op == "CREATE") return std::nullopt;
  if (op == "UPDATE" || op == "DELETE") {
    if (!version) return std::nullopt;
    // The recorded version is taken as the one after the edit: 5 gives base 4 and 2 gives 1, while
    // 1, 0 and negative values give 0. Comparing before subtracting also keeps the smallest 64-bit
    // value from overflowing.
    return *version >= 2 ? *version - 1 : 0;
  }
  return version;
}

disk::LegacyOp to_sync_op(const LegacyOp& op) {
  disk::LegacyOp out;
  out.id = op.id;
  out.entity_type = op.entity_type ? kernel::text::ascii_upper(*op.entity_type) : std::string();
  out.entity_id = op.entity_id.value_or("");
  out.operation = op.operation ? kernel::text::ascii_upper(*op.operation) : std::string();
  if (op.data) {
    auto parsed = kernel::json::parse(*op.data);
    // Text that does not parse as JSON is carried on as a JSON string of the raw text, so a
    // damaged payload does not lose the operation.
    Json payload = parsed ? std::move(*parsed) : Json(*op.data);
    sync::perm::field_rights::strip_legacy(op.operation.value_or(""), payload);
    out.data = std::move(payload);
  }
  out.base_version = legacy_base_version(op.operation, op.version);
  out.device_id = op.device_id;
  out.seq = op.seq.value_or(0);
  return out;
}

std::optional<std::string> unusable(const LegacyOp& op) {
  if (!op.operation) return std::string("operation: пусто");
  // The text is put in upper case exactly as to_sync_op does it, so "update" is judged here in the
  // form the store will receive.
  auto kind = sync::store::Operation::parse(kernel::text::ascii_upper(*op.operation));
  if (!kind) return kind.error().message();
  return std::nullopt;
}

disk::LegacyFile to_sync_file(const LegacyFile& file) {
  return disk::LegacyFile{file.attachment_id, file.path, file.version, file.workspace_id,
                          file.role == LegacyFileRole::PendingUpload};
}

std::expected<Accepted, std::string> sync_import(const disk::Disk& target, const std::vector<LegacyOp>& ops,
                                                 const std::vector<LegacyFile>& files) {
  std::vector<disk::LegacyOp> converted;
  converted.reserve(ops.size());
  std::set<std::string> authors;
  for (const auto& op : ops) {
    converted.push_back(to_sync_op(op));
    // Operations without a user are not counted: one named author beside unnamed rows still takes
    // the owner-checked import below, while no author or several take the unchecked one.
    if (op.user_id) authors.insert(*op.user_id);
  }
  std::vector<disk::LegacyFile> sync_files;
  sync_files.reserve(files.size());
  std::uint64_t uploads = 0;
  for (const auto& f : files) {
    sync_files.push_back(to_sync_file(f));
    if (sync_files.back().upload) ++uploads;
  }
  disk::Disk d = target;
  auto counts = authors.size() == 1
                    ? d.import_legacy_owned(*authors.begin(), std::move(converted), sync_files, kAttachmentType)
                    : d.import_legacy(std::move(converted), sync_files, kAttachmentType);
  if (!counts) return std::unexpected(store_error_text(counts.error()));
  if (authors.size() == 1) {
    // The one author owns the store from now on, so a staging store is handed only to that user.
    auto owner = d.store()->meta("user_id");
    if (!owner) return std::unexpected(owner.error().message());
    // An owner already recorded stays untouched. This runs after the import has succeeded, so an
    // error here is returned although the operations were accepted; a repeated import then finds
    // them already queued.
    if (!*owner) {
      const std::string author(kernel::text::trim_white(*authors.begin()));
      if (auto ok = d.store()->set_meta("user_id", author); !ok) return std::unexpected(ok.error().message());
    }
  }
  // The store's totals are taken to include one operation for each upload. With 5 queued, 2
  // already queued and 3 uploads the result is 4 operations; the comparison keeps the unsigned
  // subtraction from wrapping below zero.
  const std::uint64_t taken = counts->queued + counts->already_queued;
  return Accepted{taken > uploads ? taken - uploads : 0, counts->files};
}

std::expected<Accepted, std::string> move_queue(const disk::Disk& from, const disk::Disk& to,
                                                std::string_view owner) {
  using sync::store::Operation;
  using sync::store::OpState;
  auto ops = from.store()->queue().ops({OpState::Pending, OpState::Failed});
  if (!ops) return std::unexpected(ops.error().message());
  std::vector<disk::LegacyOp> legacy;
  std::vector<disk::LegacyFile> files;
  for (auto& op : *ops) {
    // A queued content travels as an upload file with its blob's path, not as an operation. One
    // without a blob falls through and is moved like the other operations.
    if (op.operation == Operation::Content && op.blob) {
      files.push_back(disk::LegacyFile{
          op.entity_id, from.blobs().path(*op.blob),
          op.base_version ? std::optional<std::string>(std::to_string(*op.base_version)) : std::nullopt,
          op.workspace_id, true});
      continue;
    }
    legacy.push_back(disk::LegacyOp{op.base_version, op.op_id, op.entity_type, op.entity_id,
                                    std::string(op.operation.text()), op.workspace_id, op.device_id,
                                    std::move(op.data), op.seq});
  }
  // Counted before the vector is moved into the import, after which its size can no longer be
  // relied on.
  const std::uint64_t made = legacy.size();
  auto contents = from.store()->caches().downloaded_contents();
  if (!contents) return std::unexpected(contents.error().message());
  for (auto& row : *contents) {
    // A content row can outlive its blob; such a row is skipped, since its path would lead to no
    // file.
    if (!row.blob || !from.blobs().has(*row.blob)) continue;
    files.push_back(disk::LegacyFile{row.attachment_id, from.blobs().path(*row.blob), row.version_key, std::nullopt,
                                     false});
  }
  disk::Disk target = to;
  auto counts = target.import_legacy_owned(owner, std::move(legacy), files, kAttachmentType);
  if (!counts) return std::unexpected(store_error_text(counts.error()));
  // The cap keeps uploads out of the operation count: 3 operations and 2 uploads reported together
  // as 5 give 3.
  return Accepted{std::min(counts->queued + counts->already_queued, made), counts->files};
}

}  // namespace q7::migrate::sync_import
