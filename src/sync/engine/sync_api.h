// What the account's sync service asks of the sync API and the offline items when its hooks answer a
// window: local answers for reads and writes, the replay of a recorded write, an uploaded file turned
// into an attachment, merged node answers, and the error and file replies. The service holds one
// shared implementation, handed in when it starts (the API layer sits above the engine, so the
// engine only knows this interface).
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/sync.h"
#include "kernel/task.h"
#include "sync/blobs/blob_store.h"
#include "sync/disk/disk.h"
#include "sync/engine/status.h"
#include "sync/error/error.h"
#include "sync/store/records.h"
#include "sync/store/store.h"

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::engine {

// The state the sync API's answers work on: the account's data, the engine's kick and its status.
struct SyncHandle {
  disk::Disk disk;
  std::shared_ptr<kernel::Notify> kick;
  kernel::WatchReceiver<Status> status;
};

// A file received from a window, stored in the blob store.
struct ReceivedFile {
  blobs::Blob blob;
  std::string file_name;
  std::string content_type;
};

// Text fields of an upload by name (a later field replaces an earlier one).
using TextFields = std::map<std::string, std::string>;

class SyncApi {
 public:
  template <class T>
  using Result = std::expected<T, Error>;

  virtual ~SyncApi() = default;

  // Blocking; the caller runs them on the blocking pool inside the store's read scope, whose reads
  // go to the reader connection. None when the read is not answered locally.
  virtual std::optional<kernel::HttpResponse> offline_read(const SyncHandle& h, const store::ReadScope& scope,
                                                           const kernel::RequestCtx& ctx, std::string_view method,
                                                           std::string_view uri,
                                                           const kernel::Headers& headers) = 0;
  // Reads of entities created here and not yet on the node.
  virtual std::optional<kernel::HttpResponse> created_read(const SyncHandle& h, const store::ReadScope& scope,
                                                           const kernel::RequestCtx& ctx, std::string_view method,
                                                           std::string_view uri,
                                                           const kernel::Headers& headers) = 0;
  // Records the write as entity changes and queued operations and kicks the engine; none when the
  // write is not taken locally.
  virtual kernel::Task<std::optional<kernel::HttpResponse>> offline_write(
      const SyncHandle& h, const kernel::RequestCtx& ctx, std::string_view method, std::string_view uri,
      const kernel::Headers& headers, std::string body) = 0;
  // Blocking: the received file as a new queued attachment, answered as its JSON.
  virtual Result<kernel::HttpResponse> upload_blob(const SyncHandle& h, std::string_view uri,
                                                   const TextFields& fields, const ReceivedFile& file) = 0;
  // Blocking: a window's write applied locally as a recorded write that the queue sends later.
  virtual Result<kernel::HttpResponse> replay(const SyncHandle& h, const kernel::RequestCtx& ctx,
                                              std::string_view entity_type, std::string_view id,
                                              std::string_view method, std::string_view uri,
                                              std::string_view body) = 0;
  // Blocking: a node's read answer with the local unsent changes merged in; none to keep it as it
  // is. The request's window keys the answer recorded as served.
  virtual std::optional<std::string> amend_read(const SyncHandle& h, const kernel::RequestCtx& ctx,
                                                std::string_view uri, std::string_view body) = 0;
  // Blocking: the entity type of a parent id when known, else "WORKSPACE".
  virtual std::string resolve_parent_type(const SyncHandle& h, std::string_view parent_id) = 0;

  // Replies.
  virtual kernel::HttpResponse err(const Error& e) = 0;
  virtual kernel::HttpResponse offline_err(const SyncHandle& h, const Error& e) = 0;
  // Blocking: the stored file as the window's download of the entity.
  virtual Result<kernel::HttpResponse> file_response(const std::filesystem::path& path,
                                                     const store::Entity& entity) = 0;
  virtual kernel::HttpResponse local_json(const kernel::json::Json& value) = 0;
  // The entity's JSON with its millisecond dates written as ISO-8601 text.
  virtual kernel::json::Json dates_iso(const store::Entity& entity) = 0;
};

}  // namespace q7::sync::engine
