// The state the sync API's answers work on, and what a window's upload hands it. The account's sync
// service builds the handle from what it owns (the Disk, the engine's kick and its status); the sync
// API reads and writes through it and wakes the engine after a queued write.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/coro_sync.h"
#include "sync/blobs/blob_store.h"
#include "sync/disk/disk.h"
#include "sync/engine/status.h"
#include "sync/error/error.h"
#include "sync/store/records.h"
#include "sync/store/store.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::api {

struct SyncHandle {
  disk::Disk disk;
  std::shared_ptr<kernel::Notify> kick;
  kernel::WatchReceiver<engine::Status> status;
};

// A file received from a window, stored in the blob store.
struct ReceivedFile {
  blobs::Blob blob;
  std::string file_name;
  std::string content_type;
};

// Text fields of an upload by name (a later field replaces an earlier one).
using TextFields = std::map<std::string, std::string>;

}  // namespace q7::sync::api
