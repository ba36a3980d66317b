// Offline edits of existing items: the replay of a recorded write (pages, forms, flows, tasks: the
// interface's own request queued with the copy the window saw before it), the entity edits of
// attachments and folders (field update, deletion, new name, move, duplicate), the deletion of any
// workspace item, the restore from the trash, favorites of a local account and the bulk change of
// tasks, and the attachment upload of a multipart body. Each handler queues what must reach the node
// in the same transaction as the local writes that follow it, so a failing request leaves nothing
// queued and may be sent again.
//
// All of them are blocking (the write dispatcher runs on the blocking pool).
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/api/routes.h"
#include "sync/api/handle.h"
#include "sync/items/recorded.h"
#include "sync/store/store.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::api {

// --- Recorded writes ------------------------------------------------------------------------------

// PUT, PATCH or DELETE of a page, form, flow or task: queued as the request itself (with the before
// copy), applied to the cached detail and the row, answered as the node would with "offline" true.
store::Result<kernel::HttpResponse> replay(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                           std::string_view entity_type, std::string_view id,
                                           std::string_view method, const kernel::Target& target, std::string_view body);

using items::draft_fields;
using items::recorded_path;
using items::recorded_path_only;

// --- Attachments and folders ----------------------------------------------------------------------

store::Result<kernel::HttpResponse> update_entity(disk::Disk& disk, std::string_view entity_type, std::string_view id,
                                                  std::string_view body);
store::Result<kernel::HttpResponse> delete_entity(disk::Disk& disk, std::string_view entity_type, std::string_view id);
store::Result<kernel::HttpResponse> rename_attachment(disk::Disk& disk, std::string_view id, const kernel::Target& target);
store::Result<kernel::HttpResponse> move_attachment(disk::Disk& disk, std::string_view id, std::string_view body);
store::Result<kernel::HttpResponse> duplicate_attachment(disk::Disk& disk, std::string_view id,
                                                         const kernel::Target& request);
// 503 "CONTENT_UNAVAILABLE": the file's content is not on this computer.
kernel::HttpResponse content_unavailable();

// --- Items, trash, favorites, tasks in bulk -------------------------------------------------------

store::Result<kernel::HttpResponse> delete_item(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                                std::string_view id, std::string_view method, const kernel::Target& target,
                                                std::string_view body);
store::Result<kernel::HttpResponse> restore_item(disk::Disk& disk, std::string_view id, std::string_view method,
                                                 const kernel::Target& target);
store::Result<kernel::HttpResponse> favorite_add(disk::Disk& disk, std::string_view body);
store::Result<kernel::HttpResponse> favorite_remove(disk::Disk& disk, std::string_view id);
// "update" or "delete" of every task of the body's "taskIds": every id is checked first, then all are
// recorded in one transaction, or none.
store::Result<kernel::HttpResponse> task_bulk(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                              std::string_view kind, std::string_view body);

// --- Uploads --------------------------------------------------------------------------------------

// POST /v1/attachments: the multipart body's first complete file part stored and made an attachment.
store::Result<kernel::HttpResponse> upload_multipart(disk::Disk& disk, const kernel::Target& target,
                                                     const kernel::Headers& headers, std::string_view body);
// A stored blob and the upload's parameters (query first, then the form fields) as a new attachment.
store::Result<kernel::HttpResponse> upload_blob(disk::Disk& disk, const kernel::Target& target,
                                                const api::TextFields& fields, const api::ReceivedFile& file);
// Offset of the first occurrence of a non-empty needle.
std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle);

// The parts of a multipart body: the form fields and the first file part that a delimiter closes.
struct MultipartFile {
  std::string file_name;
  std::string content_type;
  std::string_view bytes;
};
struct Multipart {
  api::TextFields fields;
  std::optional<MultipartFile> file;
};
// BadRequest "multipart без boundary" without a boundary parameter.
store::Result<Multipart> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace q7::sync::api
